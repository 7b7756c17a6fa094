// The bridge client (app/src/shell/bridge.js) as the page sees it: over a stubbed WebKit message
// handler, and over the loopback host's routes.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';
import { BRIDGE, ORIGIN } from './mock_host.mjs';
import { session, skip, sleep } from './session.mjs';
import * as F from './fixtures.mjs';

// A WebKit handler that answers by command name, as the window host would (JSON text or a
// rejection with the bare error text), plus the host's misbehaviours.
const STUB = `
  window.__posted = [];
  window.webkit = { messageHandlers: { korvane: { postMessage(m) {
    window.__posted.push(m);
    switch (m.cmd) {
      case 'about': return Promise.resolve('{"version":"0.1.0","os":"linux"}');
      case 'send': return Promise.reject('Files can be up to 4 MB over Bluetooth');
      case 'edit': return Promise.reject(new Error('Message not found'));
      case 'chat': return Promise.resolve('{"id":');
      case 'wave': return Promise.reject(undefined);
      case 'open_chat': return Promise.resolve(null);
      default: return Promise.resolve(JSON.stringify({ dialog: m.dialog || null, options: m.options || null }));
    }
  } } } };
`;

async function stubbedPage(t) {
  const { context, page, log } = await openPage();
  t.after(() => context.close());
  await page.route(ORIGIN + '/**', (route) => route.fulfill({ status: 200, headers: { 'content-type': 'text/html' }, body: '<!doctype html><title>t</title>' }));
  await page.addInitScript(STUB);
  await page.addInitScript({ path: BRIDGE });
  await page.goto(ORIGIN + '/');
  return { page, log };
}

// Runs invoke in the page and reports how it settled: the value, or the rejection's type and text.
const settle = (page, cmd, args) =>
  page.evaluate(
    ([c, a]) =>
      window.__KORVANE__.invoke(c, a).then(
        (value) => ({ value }),
        (err) => ({ type: typeof err, error: String(err) }),
      ),
    [cmd, args],
  );

describe('bridge over the WebKit handler', { skip }, () => {
  test('answers, refusals as bare text, unreadable replies and lost answers', async (t) => {
    const { page, log } = await stubbedPage(t);
    const cases = [
      ['about', {}, { value: { version: '0.1.0', os: 'linux' } }],
      ['open_chat', { id: null }, { value: null }],
      ['send', { convo: 'x' }, { type: 'string', error: 'Files can be up to 4 MB over Bluetooth' }],
      ['edit', {}, { type: 'string', error: 'Message not found' }],
      ['chat', { id: 'x' }, { type: 'string', error: 'Korvane sent a reply the page could not read' }],
      ['wave', {}, { type: 'string', error: 'Korvane is not responding' }],
    ];
    for (const [cmd, args, want] of cases) assert.deepEqual(await settle(page, cmd, args), want, cmd);
    assert.deepEqual(await page.evaluate(() => window.__posted[2]), { cmd: 'send', args: { convo: 'x' } });
    assert.deepEqual(log.errors, []);
  });

  test('events, media addresses and dialogs', async (t) => {
    const { page } = await stubbedPage(t);
    const got = await page.evaluate(async () => {
      const K = window.__KORVANE__;
      const seen = [];
      const stop = await K.event.listen('changed', (e) => seen.push(e));
      await K.event.listen('drag-drop', () => {
        throw new Error('a failing listener does not stop the others');
      });
      K.__emit('changed');
      K.__emit('drag-drop', { paths: ['/tmp/a'] });
      stop();
      K.__emit('changed');
      const dialog = await K.dialog.open({ multiple: false });
      return { seen, media: K.mediaAddress('abc12345'), dialog, frozen: Object.isFrozen(K), posted: window.__posted.at(-1) };
    });
    assert.deepEqual(got.seen, [{ event: 'changed', payload: null }]);
    assert.equal(got.media, 'kormedia://localhost/abc12345');
    assert.deepEqual(got.dialog, { dialog: 'open', options: { multiple: false } });
    assert.deepEqual(got.posted, { dialog: 'open', options: { multiple: false } });
    assert.ok(got.frozen);
  });
});

describe('bridge over the loopback routes', { skip }, () => {
  test('the page works over HTTP under the loopback policy; refusals, bad replies and lost connections', async (t) => {
    const w = F.world();
    const s = await session(t, w, { mode: 'http' });
    assert.ok(await s.page.$('.radar'));
    s.host.on('send', () => {
      throw 'Only people you\'ve accepted can be found';
    });
    assert.deepEqual(await settle(s.page, 'send', {}), { type: 'string', error: "Only people you've accepted can be found" });
    await s.page.route(ORIGIN + '/_shell/invoke/wave', (route) => route.fulfill({ status: 200, body: 'not json' }));
    assert.deepEqual(await settle(s.page, 'wave', {}), { type: 'string', error: 'Korvane sent a reply the page could not read' });
    await s.page.route(ORIGIN + '/_shell/invoke/react', (route) => route.abort('connectionreset'));
    assert.deepEqual(await settle(s.page, 'react', {}), { type: 'string', error: 'Korvane is not responding' });
    assert.equal(await s.page.evaluate(() => window.__KORVANE__.mediaAddress('abc12345')), '/kormedia/abc12345');
    // A refused core action from a click is shown and logged, never an unhandled rejection.
    await s.click('.people [data-act="wave"][data-id="1111111111111111"]');
    await sleep(100);
    assert.equal(await s.page.textContent('#toast'), 'Korvane sent a reply the page could not read');
    assert.ok(s.log.console.some((l) => l.text.includes('wave refused')));
    await s.check();
  });

  test('when the event stream comes back, changed is emitted once per reconnection', async (t) => {
    const w = F.world();
    const s = await session(t, w, { mode: 'http', sseRetry: 200 });
    const connects = s.host.events.length;
    const snaps = s.host.callsOf('snapshot').length;
    while (s.host.events.length < connects + 2) await sleep(20);
    await sleep(100);
    assert.ok(s.host.callsOf('snapshot').length > snaps, 'a refresh followed the reconnection');
    assert.ok(s.host.events.every((ticket) => ticket === s.host.ticket), `every stream with the page's ticket: ${s.host.events}`);
    await s.check();
  });
});

// A page on a loopback origin with the bridge only, whose /_shell routes are recorded: the token
// header each request carried and the body of each focus report.
async function loopbackPage(t, initScripts = []) {
  const { context, page } = await openPage();
  t.after(() => context.close());
  const seen = [];
  await page.route(ORIGIN + '/**', (route) => {
    const request = route.request();
    const url = new URL(request.url());
    if (!url.pathname.startsWith('/_shell/')) {
      return route.fulfill({ status: 200, headers: { 'content-type': 'text/html' }, body: '<!doctype html><title>t</title>' });
    }
    const token = request.headers()['x-korvane-token'] || null;
    seen.push({ path: url.pathname, token, body: request.postData() });
    if (url.pathname === '/_shell/focus') return route.fulfill({ status: 204, body: '' });
    if (url.pathname === '/_shell/events/ticket' && token === TOKEN) return route.fulfill(ticketAnswer(TICKET));
    return route.fulfill({ status: 200, headers: { 'content-type': 'application/json' }, body: 'null' });
  });
  for (const script of initScripts) await page.addInitScript(script);
  await page.addInitScript({ path: BRIDGE });
  return { page, seen };
}

const TOKEN = 'ab'.repeat(32);
const TICKET = 'cd'.repeat(32);
const ticketAnswer = (ticket) => ({ status: 200, headers: { 'content-type': 'application/json' }, body: JSON.stringify(ticket) });
const focusReports = (seen) => seen.filter((r) => r.path === '/_shell/focus').map((r) => JSON.parse(r.body).focused);
async function until(check, tries = 200) {
  for (let i = 0; i < tries && !(await check()); i++) await sleep(10);
  return check();
}

// The bridge's waits before it asks again, recorded and cut to nothing, so a test sees the
// back-off without waiting it out.
const RECORD_WAITS = `
  window.__waits = [];
  const later = window.setTimeout;
  window.setTimeout = (f, ms, ...rest) => {
    window.__waits.push(ms);
    return later(f, 0, ...rest);
  };
`;

// Waits that start short and double up to a bound of a few seconds.
function assertBackOff(waits, what) {
  if (waits.length === 0) return;
  assert.ok(waits[0] > 0 && waits[0] <= 1000, `${what}: first wait ${waits[0]}`);
  for (let i = 1; i < waits.length; i++) {
    assert.ok(waits[i] === waits[i - 1] * 2 || (waits[i] === waits[i - 1] && waits[i] >= 2000), `${what}: waits ${waits}`);
    assert.ok(waits[i] <= 10000, `${what}: waits ${waits}`);
  }
}

describe('the loopback session and focus', { skip }, () => {
  test('the token: from the fragment into the header of every call, kept over a reload, gone from the address', async (t) => {
    const { page, seen } = await loopbackPage(t);
    await page.goto(ORIGIN + '/#k=' + TOKEN);
    assert.equal(page.url(), ORIGIN + '/', 'the token stayed in the address');
    await page.evaluate(() => window.__KORVANE__.invoke('about', {}));
    await page.reload();
    await page.evaluate(() => window.__KORVANE__.invoke('snapshot', {}));
    const calls = seen.filter((r) => r.path.startsWith('/_shell/invoke/'));
    assert.deepEqual(calls.map((r) => [r.path, r.token]), [['/_shell/invoke/about', TOKEN], ['/_shell/invoke/snapshot', TOKEN]]);
    assert.ok(await until(() => focusReports(seen).length === 2), 'a focus report at each load');
    assert.ok(seen.filter((r) => r.path === '/_shell/focus').every((r) => r.token === TOKEN));
    // Nothing of the token in what the page's scripts can read but the bridge itself.
    assert.equal(await page.evaluate(() => document.cookie), '');
  });

  test('without the printed address no token is sent (the host refuses the call)', async (t) => {
    const { page, seen } = await loopbackPage(t);
    await page.goto(ORIGIN + '/');
    await page.evaluate(() => window.__KORVANE__.invoke('about', {}));
    assert.deepEqual(seen.filter((r) => r.path === '/_shell/invoke/about').map((r) => r.token), [null]);
  });

  for (const focused of [true, false]) {
    test(`the focus is reported at load (${focused ? 'focused' : 'blurred'}) and on every change`, async (t) => {
      // The page's focus as the test sets it.
      const { page, seen } = await loopbackPage(t, [`window.__focused = ${focused}; Document.prototype.hasFocus = () => window.__focused;`]);
      await page.goto(ORIGIN + '/#k=' + TOKEN);
      assert.ok(await until(() => focusReports(seen).length === 1));
      assert.deepEqual(focusReports(seen), [focused]);
      await page.evaluate(() => {
        window.__focused = !window.__focused;
        window.dispatchEvent(new Event(window.__focused ? 'focus' : 'blur'));
      });
      assert.ok(await until(() => focusReports(seen).length === 2));
      // The same again is no change: nothing more is sent.
      await page.evaluate(() => window.dispatchEvent(new Event(window.__focused ? 'focus' : 'blur')));
      await sleep(100);
      assert.deepEqual(focusReports(seen), [focused, !focused]);
    });
  }

  test('inside the window the page reports no focus: the window host knows its own', async (t) => {
    const { page, seen } = await loopbackPage(t, [STUB]);
    await page.goto(ORIGIN + '/');
    await page.evaluate(() => window.__KORVANE__.invoke('about', {}));
    await sleep(100);
    assert.deepEqual(seen, []);
  });
});

describe('files and the event stream over the loopback routes', { skip }, () => {
  test('pick hands a file to the host as its bytes, with its name and the token; every failure is a text', async (t) => {
    const { page } = await loopbackPage(t);
    const picks = [];
    let answer = (route) => route.fulfill({ status: 200, headers: { 'content-type': 'application/json' }, body: `"h${picks.length}"` });
    await page.route(ORIGIN + '/_shell/pick/**', (route) => {
      const request = route.request();
      const url = new URL(request.url());
      const headers = request.headers();
      picks.push({ path: url.pathname, name: url.searchParams.get('name'), body: request.postData(), type: headers['content-type'], token: headers['x-korvane-token'] || null });
      return answer(route);
    });
    await page.goto(ORIGIN + '/#k=' + TOKEN);
    const pick = (kind, make) =>
      page.evaluate(
        ([k, m]) =>
          window.__KORVANE__.pick(k, new Function(`return ${m}`)()).then(
            (value) => ({ value }),
            (err) => ({ type: typeof err, error: String(err) }),
          ),
        [kind, make],
      );
    assert.deepEqual(await pick('photo', "new File(['pixels'], 'a b+c&d.png', { type: 'image/png' })"), { value: 'h1' });
    assert.deepEqual(await pick('anything else', "new File(['words'], 'notes.txt')"), { value: 'h2' });
    assert.deepEqual(picks, [
      { path: '/_shell/pick/photo', name: 'a b+c&d.png', body: 'pixels', type: 'application/octet-stream', token: TOKEN },
      { path: '/_shell/pick/file', name: 'notes.txt', body: 'words', type: 'application/octet-stream', token: TOKEN },
    ]);
    const cases = [
      { what: 'refused past the limit', answer: (route) => route.fulfill({ status: 413, body: 'Files can be up to 4 MB over Bluetooth' }), make: "new File(['x'], 'big.bin')", error: 'Files can be up to 4 MB over Bluetooth' },
      { what: 'refused without a text', answer: (route) => route.fulfill({ status: 404, body: '' }), make: "new File(['x'], 'x.bin')", error: 'Korvane is not responding (404)' },
      { what: 'the host gone', answer: (route) => route.abort('connectionrefused'), make: "new File(['x'], 'x.bin')", error: 'Korvane is not responding' },
      { what: 'not a file', answer: (route) => route.abort(), make: "'/etc/passwd'", error: 'Could not read that file' },
      { what: 'a file the browser can no longer read', answer: (route) => route.abort('failed'), make: "new (class extends Blob { slice() { return { arrayBuffer: () => Promise.reject(new Error('gone')) }; } })(['x'])", error: 'Could not read that file' },
    ];
    for (const c of cases) {
      answer = c.answer;
      assert.deepEqual(await pick('file', c.make), { type: 'string', error: c.error }, c.what);
    }
  });

  test('the stream opens only with a ticket: a ticket call that failed is made again, waiting longer each time', async (t) => {
    const refused = (route) => route.fulfill({ status: 404, body: 'no such route' });
    const gone = (route) => route.abort('connectionrefused');
    const notATicket = (route) => route.fulfill(ticketAnswer('../x'));
    const notJson = (route) => route.fulfill({ status: 200, headers: { 'content-type': 'application/json' }, body: 'cd' });
    const cases = [
      { what: 'a ticket at once', failures: [] },
      { what: 'refused once', failures: [refused] },
      { what: 'the host gone a few times', failures: [gone, gone, gone] },
      { what: 'answers that are no ticket', failures: [notATicket, notJson] },
      { what: 'long enough to reach the longest wait', failures: Array(8).fill(gone) },
    ];
    for (const c of cases) {
      const { page } = await loopbackPage(t, [RECORD_WAITS]);
      const tokens = [];
      await page.route(ORIGIN + '/_shell/events/ticket', (route) => {
        tokens.push(route.request().headers()['x-korvane-token'] || null);
        const fail = c.failures[tokens.length - 1];
        return fail ? fail(route) : route.fulfill(ticketAnswer(TICKET));
      });
      const opened = [];
      await page.route(/\/_shell\/events(\?|$)/, (route) => {
        opened.push(new URL(route.request().url()).search);
        return route.fulfill({ status: 200, headers: { 'content-type': 'text/event-stream' }, body: ': hello\nretry: 60000\n\n' });
      });
      await page.goto(ORIGIN + '/#k=' + TOKEN);
      await page.evaluate(() => window.__KORVANE__.event.listen('changed', () => {}));
      assert.ok(await until(() => opened.length >= 1, 1000), c.what);
      await page.evaluate(() => window.__KORVANE__.event.listen('drag-drop', () => {}));
      assert.deepEqual(opened, ['?t=' + TICKET], `${c.what}: one stream, with the ticket`);
      assert.deepEqual(tokens, Array(c.failures.length + 1).fill(TOKEN), `${c.what}: asked until a ticket came, always with the token`);
      const waits = await page.evaluate(() => window.__waits);
      assert.equal(waits.length, c.failures.length, c.what);
      assertBackOff(waits, c.what);
      await page.close();
    }
  });

  test('a stream the browser gives up starts again from the ticket, never without one', async (t) => {
    const { page } = await loopbackPage(t, [RECORD_WAITS]);
    // The ticket: the host gone, given; after the stream was given up, gone again, then given.
    const ticketPlan = ['gone', 'give', 'gone', 'give'];
    let tickets = 0;
    await page.route(ORIGIN + '/_shell/events/ticket', (route) => {
      const how = ticketPlan[tickets++] || 'give';
      return how === 'gone' ? route.abort('connectionrefused') : route.fulfill(ticketAnswer(TICKET));
    });
    // The stream: served (it ends at once and the browser connects again by itself), refused (the
    // browser gives it up), served again.
    const streamPlan = ['serve', 'refuse', 'serve'];
    const opened = [];
    await page.route(/\/_shell\/events(\?|$)/, (route) => {
      const how = streamPlan[opened.length] || 'serve';
      opened.push(new URL(route.request().url()).search);
      if (how === 'refuse') return route.fulfill({ status: 403, headers: { 'content-type': 'text/plain' }, body: 'refused' });
      return route.fulfill({ status: 200, headers: { 'content-type': 'text/event-stream' }, body: `: hello\nretry: ${opened.length === 1 ? 50 : 60000}\n\n` });
    });
    await page.goto(ORIGIN + '/#k=' + TOKEN);
    await page.evaluate(() => {
      window.__heard = [];
      const T = window.__KORVANE__;
      T.event.listen('changed', () => window.__heard.push('changed'));
      T.event.listen('connection', (e) => window.__heard.push(e.payload.up ? 'up' : 'lost'));
    });
    assert.ok(await until(async () => (await page.evaluate(() => window.__heard.length)) >= 4, 1000));
    assert.deepEqual(await page.evaluate(() => window.__heard), ['lost', 'up', 'changed', 'lost']);
    assert.deepEqual(opened, Array(3).fill('?t=' + TICKET), 'every stream with the ticket');
    assert.equal(tickets, 4, 'the ticket asked again after it failed, and after the stream was given up');
    // Once a stream has opened, the waits start short again.
    const waits = await page.evaluate(() => window.__waits);
    assert.deepEqual(waits, [waits[0], waits[0], waits[0] * 2]);
    assertBackOff(waits.slice(1), 'after a given-up stream');
  });

  test('the stream lost says so once per loss, also to a listener that comes later; back, it says so before changed', async (t) => {
    const { page } = await loopbackPage(t);
    // Each connection of the stream in turn: served (it ends at once, a loss), refused twice, then
    // served again.
    const plan = ['serve', 'refuse', 'refuse', 'serve'];
    let connects = 0;
    await page.route(/\/_shell\/events(\?|$)/, (route) => {
      const how = plan[connects++] || 'refuse';
      if (how === 'refuse') return route.abort('connectionrefused');
      return route.fulfill({ status: 200, headers: { 'content-type': 'text/event-stream' }, body: ': hello\nretry: 100\n\n' });
    });
    await page.goto(ORIGIN + '/#k=' + TOKEN);
    await page.evaluate(() => {
      window.__heard = [];
      const T = window.__KORVANE__;
      T.event.listen('changed', () => window.__heard.push('changed'));
      T.event.listen('connection', (e) => window.__heard.push(e.payload.up ? 'up' : 'lost'));
    });
    assert.ok(await until(() => connects >= 5), 'the stream kept trying');
    assert.ok(await until(async () => (await page.evaluate(() => window.__heard.length)) >= 4));
    await sleep(300);
    assert.deepEqual(await page.evaluate(() => window.__heard), ['lost', 'up', 'changed', 'lost']);
    // A listener that comes while the stream is lost (a page script that starts late) hears so.
    const late = await page.evaluate(
      () =>
        new Promise((resolve) => {
          window.__KORVANE__.event.listen('connection', (e) => resolve(e.payload));
          setTimeout(() => resolve('nothing'), 2000);
        }),
    );
    assert.deepEqual(late, { up: false });
  });

  test('inside the window there is no pick and no connection event: the window gives paths and has no stream', async (t) => {
    const { page, seen } = await loopbackPage(t, [STUB]);
    await page.goto(ORIGIN + '/');
    const heard = await page.evaluate(async () => {
      const T = window.__KORVANE__;
      const out = [];
      await T.event.listen('connection', () => out.push('connection'));
      await T.event.listen('changed', () => out.push('changed'));
      return { pick: typeof T.pick, out };
    });
    await sleep(200);
    assert.deepEqual(heard, { pick: 'undefined', out: [] });
    assert.deepEqual(seen, []);
  });
});
