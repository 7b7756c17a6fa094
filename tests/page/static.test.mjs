// The page's files and policy: the asset count, the picture tables against the generator's sets,
// the lint rules that keep script out of strings, and a probe that the policy refuses what it must.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { ESLint } from 'eslint';
import { ROOT, CSP_LINE } from './harness.mjs';
import { ORIGIN } from './mock_host.mjs';
import { session, skip, sleep } from './session.mjs';
import * as F from './fixtures.mjs';

const WEB = join(ROOT, 'web');

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? walk(full) : [full];
  });
}

// The tables as app.js declares them, read by evaluating only their declarations.
function pageTables() {
  const source = readFileSync(join(WEB, 'app.js'), 'utf8');
  const start = source.indexOf('const EMOJI = [');
  const end = source.indexOf('// ---- Page state');
  const body = source.slice(start, end);
  return new Function(`${body}; return { EMOJI, REACTIONS, QUICK, SAFETY, STICKERS, INTERESTS, HUES, EMOJI_SETS };`)();
}

describe('files and tables', () => {
  test('the web folder holds the 272 files the host embeds', () => {
    const files = walk(WEB).map((f) => f.slice(WEB.length));
    assert.equal(files.length, 272);
    for (const f of ['/index.html', '/app.js', '/radar.js', '/chats.js', '/profile.js', '/groups.js', '/media.js', '/games.js', '/board.js', '/badges.js', '/extras.js', '/app.css', '/media.css', '/games.css', '/board.css', '/extras.css', '/fonts/intertight.woff2']) {
      assert.ok(files.includes(f), f);
    }
  });

  test('the picture tables equal tools/assets/sets.json and every picture exists', () => {
    const sets = JSON.parse(readFileSync(join(ROOT, 'tools', 'assets', 'sets.json'), 'utf8'));
    const page = pageTables();
    for (const name of ['EMOJI', 'REACTIONS', 'QUICK', 'SAFETY']) assert.deepEqual(page[name], sets[name], name);
    assert.deepEqual(page.STICKERS, sets.STICKERS.map(({ pose, emoji, label }) => ({ pose, emoji, label })));
    assert.deepEqual(page.INTERESTS, sets.INTERESTS.map(({ code, label, picture }) => ({ code, label, picture })));
    const exists = (p) => existsSync(join(WEB, p));
    page.EMOJI.forEach((_, i) => assert.ok(exists(`assets/emoji/${i}.webp`)));
    page.REACTIONS.forEach((_, i) => assert.ok(exists(`assets/reaction/${i}.webp`)));
    page.SAFETY.forEach((_, i) => assert.ok(exists(`assets/safety/${i}.webp`)));
    for (const s of page.STICKERS) assert.ok(exists(`assets/sticker/${s.pose}.webp`) && exists(`assets/sticker/${s.pose}_still.webp`), s.pose);
    for (const it of page.INTERESTS) assert.equal(exists(`assets/interest/${it.code}.webp`), it.picture, it.code);
    assert.deepEqual(page.EMOJI_SETS.map(([n, l]) => [n, l.length]), [['Smileys', 93], ['Gestures', 39], ['Hearts', 36], ['Animals', 67], ['Food', 54], ['Things', 47]]);
    // The eye in a speech bubble is one emoji: its parts joined by U+200D.
    const hearts = page.EMOJI_SETS[2][1];
    assert.ok(hearts.includes('\u{1F441}\u{FE0F}\u{200D}\u{1F5E8}\u{FE0F}'));
    assert.equal(new Set(page.EMOJI_SETS.flatMap(([, l]) => l)).size, 336);
  });
});

describe('lint', () => {
  test('no eval, implied eval, Function constructor or javascript: address in the page or the bridge', async () => {
    const eslint = new ESLint({
      cwd: ROOT,
      overrideConfigFile: true,
      overrideConfig: [
        {
          files: ['**/*.js'],
          languageOptions: {
            ecmaVersion: 2022,
            sourceType: 'script',
            globals: { window: 'readonly', document: 'readonly', location: 'readonly', setTimeout: 'readonly', setInterval: 'readonly', fetch: 'readonly', console: 'readonly' },
          },
          rules: { 'no-eval': 'error', 'no-implied-eval': 'error', 'no-new-func': 'error', 'no-script-url': 'error' },
        },
      ],
    });
    const results = await eslint.lintFiles(['web/*.js', 'app/src/shell/bridge.js']);
    assert.equal(results.length, 11);
    const problems = results.flatMap((r) => r.messages.map((m) => `${r.filePath}:${m.line} ${m.ruleId || ''} ${m.message}`));
    assert.deepEqual(problems, []);
    // The rules are live: a probe trips each one.
    const probe = await eslint.lintText("eval('1'); setTimeout('x()', 1); new Function('a'); location.href = 'javascript:void 0';", { filePath: join(ROOT, 'web', 'probe.js') });
    assert.deepEqual(probe[0].messages.map((m) => m.ruleId).sort(), ['no-eval', 'no-implied-eval', 'no-new-func', 'no-script-url']);
  });
});

// The names a declaration at the top of a script puts into the page's shared global scope.
function topNames(program) {
  const names = [];
  const bind = (p) => {
    if (!p) return;
    if (p.type === 'Identifier') names.push(p.name);
    else if (p.type === 'ObjectPattern') p.properties.forEach((q) => bind(q.type === 'RestElement' ? q.argument : q.value));
    else if (p.type === 'ArrayPattern') p.elements.forEach(bind);
    else if (p.type === 'RestElement') bind(p.argument);
    else if (p.type === 'AssignmentPattern') bind(p.left);
  };
  for (const node of program.body) {
    if (node.type === 'VariableDeclaration') node.declarations.forEach((d) => bind(d.id));
    else if ((node.type === 'FunctionDeclaration' || node.type === 'ClassDeclaration') && node.id) names.push(node.id.name);
  }
  return names;
}

describe('scripts', () => {
  test('index.html loads every page script, the shell first and the core screens before the features, and no two scripts declare one name', async () => {
    const html = readFileSync(join(WEB, 'index.html'), 'utf8');
    const loaded = [...html.matchAll(/<script src="([^"]+)" defer><\/script>/g)].map((m) => m[1]);
    assert.deepEqual(loaded, ['app.js', 'radar.js', 'chats.js', 'profile.js', 'groups.js', 'media.js', 'games.js', 'board.js', 'badges.js', 'extras.js']);
    assert.deepEqual([...loaded].sort(), readdirSync(WEB).filter((f) => f.endsWith('.js')).sort());
    // Classic scripts share one global scope: a second `const` of a name stops its whole file,
    // and a second `function` silently replaces the first.
    const owners = new Map();
    const eslint = new ESLint({
      cwd: ROOT,
      overrideConfigFile: true,
      overrideConfig: [
        {
          files: ['**/*.js'],
          languageOptions: { ecmaVersion: 2022, sourceType: 'script' },
          plugins: {
            page: {
              rules: {
                'top-names': {
                  create: (context) => ({
                    Program: (node) => {
                      const file = context.filename.slice(WEB.length + 1);
                      for (const name of topNames(node)) owners.set(name, [...(owners.get(name) || []), file]);
                    },
                  }),
                },
              },
            },
          },
          rules: { 'page/top-names': 'error' },
        },
      ],
    });
    const results = await eslint.lintFiles(loaded.map((f) => join('web', f)));
    assert.deepEqual(results.flatMap((r) => r.messages.map((m) => `${r.filePath}:${m.line} ${m.message}`)), []);
    assert.ok(owners.get('render').length === 1 && owners.has('drawRadar') && owners.has('gamesDraw'), 'the names were collected');
    const shared = [...owners].filter(([, files]) => files.length > 1).map(([name, files]) => `${name}: ${files.join(', ')}`);
    assert.deepEqual(shared, []);
  });
});

describe('content security policy', { skip }, () => {
  test('an inline script, eval and an image from 127.0.0.2 are each refused and recorded', async (t) => {
    const s = await session(t, F.world());
    // eval must be tried by a page script: code run through the test driver is not the page's.
    await s.page.route(ORIGIN + '/probe-eval.js', (route) =>
      route.fulfill({ status: 200, headers: { 'content-type': 'text/javascript' }, body: 'try { eval("1"); window.__evalRan = true; } catch (e) { window.__evalRan = false; }' }),
    );
    await s.page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.__inline = 1;';
      document.body.appendChild(script);
      const probe = document.createElement('script');
      probe.src = '/probe-eval.js';
      document.body.appendChild(probe);
      const img = new Image();
      img.src = 'http://127.0.0.2:4410/x.png';
      document.body.appendChild(img);
    });
    await s.page.waitForFunction(() => window.__evalRan !== undefined);
    const result = await s.page.evaluate(() => ({ inline: window.__inline === 1, evalRan: window.__evalRan }));
    assert.deepEqual(result, { inline: false, evalRan: false });
    let events = [];
    for (let i = 0; i < 50 && events.length < 3; i++) {
      await sleep(20);
      events = await s.page.evaluate(() => window.__csp);
    }
    const directives = events.map((e) => e.directive).sort();
    assert.deepEqual(directives, ['img-src', 'script-src-elem', 'script-src'].sort());
    assert.ok(events.some((e) => e.blocked.startsWith('http://127.0.0.2')));
    // Chromium words the refusal either way, depending on its version.
    const refusals = s.log.console.filter((l) => CSP_LINE.test(l.text));
    assert.ok(refusals.some((l) => l.text.includes('inline script')), 'inline script on the console');
    assert.ok(refusals.some((l) => l.text.includes('127.0.0.2')), 'image on the console');
  });
});
