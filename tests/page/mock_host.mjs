// A mocked Korvane host for page tests. It serves web/ through page.route with the window's exact
// content security policy, answers commands from per-test handlers (recording every call, able
// to hold a reply), and delivers events through the bridge's __emit.
//
// Two modes, as the two real hosts:
//  - 'webkit' (default): the bridge is a document-start script over a stubbed WebKit message
//    handler, and the page runs under the window's exact policy.
//  - 'http': the page has no injected bridge; index.html loads /_shell/bridge.js first, as the
//    loopback host serves it, and the mock answers the same routes (POST /_shell/invoke/<cmd>,
//    /_shell/events and its ticket, /_shell/pick/<kind>) under the loopback policy.
import { readFileSync, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, extname, normalize } from 'node:path';
import { ROOT } from './harness.mjs';

export const ORIGIN = 'http://127.0.0.1:4410';
export const WEB = join(ROOT, 'web');
// What the loopback host answers for the page's own files (everything but the page itself, which
// is never kept): they are fixed for a build.
export const ASSET_CACHE = 'private, max-age=31536000, immutable';
export const BRIDGE = join(ROOT, 'app', 'src', 'shell', 'bridge.js');

export const WINDOW_CSP =
  "default-src 'self'; img-src 'self' data: kormedia: http://kormedia.localhost; " +
  'media-src kormedia: http://kormedia.localhost; ' +
  "style-src 'self' 'unsafe-inline'; font-src 'self'; script-src 'self'; connect-src ipc: http://ipc.localhost";
export const LOOPBACK_CSP =
  "default-src 'self'; img-src 'self' data: kormedia: http://kormedia.localhost; " +
  "media-src kormedia: http://kormedia.localhost 'self'; " +
  "style-src 'self' 'unsafe-inline'; font-src 'self'; script-src 'self'; connect-src ipc: http://ipc.localhost 'self'; " +
  "frame-ancestors 'none'";

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.webp': 'image/webp',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
};

// The window host's lookup: the path, then path.html, then path/index.html, then index.html.
export function lookup(pathname) {
  let p = decodeURIComponent(pathname);
  if (p.endsWith('/')) p = p.slice(0, -1);
  p = p.replace(/^\//, '') || 'index.html';
  const safe = (rel) => {
    const full = normalize(join(WEB, rel));
    return full.startsWith(WEB + '/') && existsSync(full) && statSync(full).isFile() ? full : null;
  };
  return safe(p) || safe(p + '.html') || safe(p + '/index.html') || join(WEB, 'index.html');
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A stubbed WebKitGTK handler: postMessage resolves with the reply's JSON text, or rejects with
// the bare error text, as the window host answers.
const WEBKIT_STUB = `
  window.webkit = { messageHandlers: { korvane: { postMessage(message) {
    return window.__korvaneHost(JSON.stringify(message)).then((r) => {
      if (r.ok) return r.text;
      throw r.error;
    });
  } } } };
`;

export class MockHost {
  constructor(page, options = {}) {
    this.page = page;
    this.mode = options.mode || 'webkit';
    this.handlers = new Map();
    this.calls = [];
    this.emptyFeatures = options.emptyFeatures || false;
    this.served = [];
    // Each connection of the event stream: the ticket it was opened with, or null.
    this.events = [];
    // Mode 'http': the launch's token, handed to the page in the address as the printed one does.
    this.token = 'a7'.repeat(32);
    this.ticket = '5e'.repeat(32);
    this.sseRetry = options.sseRetry || 600000;
    // server: a real loopback server (listen) in place of the browser's routes.
    this.server = !!options.server;
    this.origin = ORIGIN;
  }

  // handler(args, call) → a value, a promise, or throws an error text (a string) to refuse.
  on(cmd, handler) {
    this.handlers.set(cmd, typeof handler === 'function' ? handler : () => handler);
    return this;
  }

  // Holds the next replies of cmd until release() is called on the returned object.
  hold(cmd) {
    const gate = deferred();
    const inner = this.handlers.get(cmd);
    const held = { count: 0, release: () => gate.resolve() };
    this.handlers.set(cmd, async (args, call) => {
      held.count++;
      await gate.promise;
      return inner ? inner(args, call) : null;
    });
    held.restore = () => this.handlers.set(cmd, inner);
    return held;
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  async answer(cmd, args) {
    const call = { cmd, args, at: this.calls.length };
    this.calls.push(call);
    const handler = this.handlers.get(cmd);
    if (!handler) return null;
    return handler(args, call);
  }

  async install() {
    const page = this.page;
    if (this.mode === 'webkit') {
      await page.exposeBinding('__korvaneHost', async (_source, text) => {
        const message = JSON.parse(text);
        try {
          const value = await this.answer(message.cmd ?? 'dialog:' + message.dialog, message.args ?? message.options);
          return { ok: true, text: JSON.stringify(value === undefined ? null : value) };
        } catch (err) {
          return { ok: false, error: typeof err === 'string' ? err : String(err && err.message) };
        }
      });
      await page.addInitScript(WEBKIT_STUB);
      await page.addInitScript({ path: BRIDGE });
    }
    if (this.server) return this.listen();
    await page.route(ORIGIN + '/**', (route) => this.serve(route));
    // Nothing outside the origin is ever answered.
    await page.route((url) => !url.href.startsWith(ORIGIN), (route) => route.abort());
    return this;
  }

  // A real HTTP server on a free loopback port instead of routes: a page with routes has the
  // browser's cache turned off, and what the page keeps in its cache is what this one shows.
  // stop() ends it, as the program ending ends the loopback host.
  listen() {
    this.sockets = new Set();
    this.http = createServer((request, response) => {
      const chunks = [];
      request.on('data', (c) => chunks.push(c));
      request.on('end', async () => {
        const url = new URL(request.url, this.origin);
        const answer = await this.reply({ method: request.method, url, headers: request.headers, body: Buffer.concat(chunks) });
        response.writeHead(answer.status, answer.headers || {});
        response.end(answer.body ?? '');
      });
    });
    this.http.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
    return new Promise((resolve) => {
      this.http.listen(0, '127.0.0.1', () => {
        this.origin = `http://127.0.0.1:${this.http.address().port}`;
        resolve(this);
      });
    });
  }

  stop() {
    if (!this.http) return Promise.resolve();
    const closed = new Promise((resolve) => this.http.close(() => resolve()));
    for (const socket of this.sockets) socket.destroy();
    return closed;
  }

  async serve(route) {
    const request = route.request();
    const answer = await this.reply({ method: request.method(), url: new URL(request.url()), headers: request.headers(), body: request.postDataBuffer() });
    return route.fulfill(answer);
  }

  // Every answer, as { status, headers, body }: the page's files as the host serves them, or the
  // loopback host's routes in mode 'http'.
  async reply(request) {
    const url = request.url;
    this.served.push(url.pathname);
    if (url.pathname.startsWith('/_shell/')) {
      if (this.mode !== 'http') return { status: 404, body: 'no such route' };
      return this.serveShell(request, url);
    }
    const file = lookup(url.pathname);
    const type = TYPES[extname(file)] || 'application/octet-stream';
    // The page's own files are fixed for a build, so the browser may keep them: a page whose
    // program has gone still draws every picture it has shown before. The page itself is never
    // kept, so that a new build's page is the one opened.
    const headers = { 'content-type': type, 'cache-control': ASSET_CACHE };
    let body = readFileSync(file);
    if (type === 'text/html') {
      headers['cache-control'] = 'no-store';
      headers['content-security-policy'] = this.mode === 'http' ? LOOPBACK_CSP : WINDOW_CSP;
      if (this.mode === 'http') body = Buffer.from(String(body).replace('<head>', '<head>\n<script src="/_shell/bridge.js"></script>'));
    } else if (this.featureServedEmpty(url.pathname)) {
      body = Buffer.alloc(0);
    }
    return { status: 200, headers, body };
  }

  // emptyFeatures: true (every feature file) or a list of names ('badges', 'extras', ...).
  featureServedEmpty(pathname) {
    const m = pathname.match(/^\/(media|games|board|badges|extras)\.(js|css)$/);
    if (!m || !this.emptyFeatures) return false;
    return this.emptyFeatures === true || this.emptyFeatures.includes(m[1]);
  }

  async serveShell(request, url) {
    const text = (status, body) => ({ status, headers: { 'content-type': 'text/plain' }, body });
    const json = (value) => ({ status: 200, headers: { 'content-type': 'application/json' }, body: JSON.stringify(value === undefined ? null : value) });
    if (url.pathname === '/_shell/bridge.js') {
      return { status: 200, headers: { 'content-type': 'text/javascript', 'cache-control': 'no-store' }, body: readFileSync(BRIDGE) };
    }
    // The page's stream ticket, which only a call with the token gets.
    if (url.pathname === '/_shell/events/ticket' && request.method === 'POST') {
      if (request.headers['x-korvane-token'] !== this.token) return text(403, 'Open Korvane from the address it printed when it started');
      return json(this.ticket);
    }
    if (url.pathname === '/_shell/events') {
      // One comment and a long retry: the stream ends at once and the browser waits to reconnect.
      this.events.push(url.searchParams.get('t'));
      return { status: 200, headers: { 'content-type': 'text/event-stream', 'cache-control': 'no-store' }, body: `: hello\nretry: ${this.sseRetry}\n\n` };
    }
    if (url.pathname === '/_shell/focus') return { status: 204, body: '' };
    // A file the page picked in the browser: recorded as 'pick' (kind, name, bytes, headers); a
    // handler may refuse it with a text (413, as the host refuses a file past its limit) or name
    // the handle, else it is "picked-" and a count.
    const pick = url.pathname.match(/^\/_shell\/pick\/(photo|file)$/);
    if (pick && request.method === 'POST') {
      const headers = request.headers;
      const bytes = request.body || Buffer.alloc(0);
      const args = { kind: pick[1], name: url.searchParams.get('name'), size: bytes.length, text: bytes.toString('latin1'), type: headers['content-type'] || null, token: headers['x-korvane-token'] || null };
      try {
        return json(this.handlers.has('pick') ? await this.answer('pick', args) : (this.calls.push({ cmd: 'pick', args }), `picked-${this.callsOf('pick').length}`));
      } catch (err) {
        return text(413, typeof err === 'string' ? err : String(err && err.message));
      }
    }
    const m = url.pathname.match(/^\/_shell\/invoke\/([a-z_]+)$/);
    if (!m || request.method !== 'POST') return { status: 404, body: 'no such route' };
    let args = {};
    try {
      args = JSON.parse((request.body && request.body.toString('utf8')) || '{}');
    } catch {
      return { status: 400, body: 'bad arguments' };
    }
    try {
      return json(await this.answer(m[1], args));
    } catch (err) {
      return text(400, typeof err === 'string' ? err : String(err && err.message));
    }
  }

  // Sends an event to the page as the host would.
  emit(name = 'changed', payload = null) {
    return this.page.evaluate(([n, p]) => window.__KORVANE__.__emit(n, p), [name, payload]);
  }

  // Over HTTP the page is opened as from the printed address: the token in the fragment.
  async goto(path = '/') {
    await this.page.goto(this.origin + path + (this.mode === 'http' && !path.includes('#') ? '#k=' + this.token : ''));
  }
}

// The usual world: snapshot, chat, person, people and about answered from a fixture world that a
// test may change between refreshes.
export function serveWorld(host, world) {
  host.on('about', () => ({ version: '0.1.0', os: 'linux' }));
  host.on('snapshot', () => world.snapshot);
  host.on('chat', (args) => (world.chats[args.id] ? world.chats[args.id] : world.emptyChat(args.id)));
  host.on('person', (args) => world.people.find((p) => p.id === args.id) || null);
  host.on('people', () => world.people);
  host.on('search', () => ({ people: [], messages: [] }));
  for (const cmd of ['open_chat', 'send', 'react', 'edit', 'delete', 'typing', 'wave', 'set_timer', 'set_flag', 'set_pref', 'set_profile', 'block', 'accept', 'clear_chat', 'add_to_group', 'rename_group', 'remove_from_group', 'leave_group']) {
    host.on(cmd, () => null);
  }
  host.on('create_group', () => 'g:00000000000000aa');
  return host;
}

// Opens the page on a world and waits until the first snapshot is drawn.
export async function startPage(page, world, options = {}) {
  const host = new MockHost(page, options);
  serveWorld(host, world);
  await host.install();
  await host.goto();
  await page.waitForFunction(() => !document.getElementById('app').classList.contains('loading'));
  return host;
}
