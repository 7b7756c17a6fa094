// The page shell: refresh cycle, writing #main, rail, keyboard, menus, hooks, theme and layout.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { session, skip, waitIdle, sleep } from './session.mjs';
import * as F from './fixtures.mjs';
import { ORIGIN } from './mock_host.mjs';
import { screenshot } from './harness.mjs';

describe('refresh cycle', { skip }, () => {
  test('ten changed events during a held snapshot lead to exactly one more refresh', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    const held = s.host.hold('snapshot');
    await s.host.emit('changed');
    while (held.count < 1) await sleep(5);
    for (let i = 0; i < 10; i++) await s.host.emit('changed');
    const before = s.host.callsOf('snapshot').length;
    held.release();
    await waitIdle(s.page);
    await sleep(100);
    assert.equal(s.host.callsOf('snapshot').length - before, 1, 'one further refresh after the held one');
    assert.equal(held.count, 2);
    await s.check();
  });

  test('an unchanged snapshot keeps the nodes of #main and the scroll offset', async (t) => {
    const w = F.world();
    w.snapshot.nearby = F.crowd(15);
    // The narrow window, where the radar page is one column that scrolls (in two columns it
    // fits the window's height and only its list scrolls).
    const s = await session(t, w, { viewport: { width: 760, height: 560 } });
    await s.page.waitForFunction(() => [...document.images].every((i) => i.complete));
    const offset = await s.page.evaluate(() => {
      document.querySelector('.page').scrollTop = 60;
      window.__mark = document.querySelector('.radar');
      return document.querySelector('.page').scrollTop;
    });
    assert.ok(offset > 0);
    await s.changed();
    const kept = await s.page.evaluate(() => [window.__mark === document.querySelector('.radar'), document.querySelector('.page').scrollTop]);
    assert.deepEqual(kept, [true, offset]);
    // The message list too: unchanged rows stay the same elements.
    await s.click('[data-act="tab"][data-tab="chats"]');
    await s.click('.chat-row[data-id="1111111111111111"]');
    await s.page.waitForSelector('#m-a0000001');
    await s.page.evaluate(() => (window.__row = document.getElementById('m-a0000003')));
    w.chats['1111111111111111'].messages.push(F.message({ id: 'a0000009', body: 'new one', ts: Date.now() }));
    await s.changed();
    assert.ok(await s.page.evaluate(() => window.__row === document.getElementById('m-a0000003')));
    assert.ok(await s.page.$('#m-a0000009'));
    await s.check();
  });

  test('a failed first refresh keeps the page hidden, starts the timer, and the next one shows it', async (t) => {
    const w = F.world();
    let fail = true;
    const { openPage } = await import('./harness.mjs');
    const { MockHost, serveWorld } = await import('./mock_host.mjs');
    const { context, page, log } = await openPage();
    t.after(() => context.close());
    await page.clock.install({ time: Date.now() });
    const host = new MockHost(page);
    serveWorld(host, w);
    host.on('snapshot', () => {
      if (fail) throw 'The store is busy';
      return w.snapshot;
    });
    await host.install();
    await host.goto();
    while (host.callsOf('snapshot').length < 1) await sleep(5);
    await sleep(50);
    assert.ok(await page.evaluate(() => document.getElementById('app').classList.contains('loading')));
    fail = false;
    await page.clock.runFor(15000);
    await page.waitForFunction(() => !document.getElementById('app').classList.contains('loading'));
    assert.ok(log.console.some((l) => l.text.includes('The store is busy')), 'the failure is logged');
    assert.deepEqual(log.errors, []);
  });

  test('a chat answer for a chat the user has left does not replace the open one', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    await s.click('[data-act="tab"][data-tab="chats"]');
    await s.click('.chat-row[data-id="1111111111111111"]');
    await s.page.waitForSelector('#m-a0000001');
    // Hold the refresh's chat answer for Mira, switch to the group meanwhile.
    const held = s.host.hold('chat');
    await s.host.emit('changed');
    while (held.count < 1) await sleep(5);
    held.restore();
    await s.page.click('.chat-row[data-id="g:00000000000000aa"]');
    await s.page.waitForSelector('#m-b0000001');
    held.release();
    await waitIdle(s.page);
    assert.ok(await s.page.$('#m-b0000001'), 'the group stays drawn');
    assert.equal(await s.page.$('.empty h3'), null, 'no "Pick a chat"');
    await s.check();
  });
});

describe('rail', { skip }, () => {
  const cases = [
    { name: 'counts and reach', snap: {}, expect: { chats: '3', here: '4', games: null, line: '3 in reach', radio: 'Looking for people nearby', dot: true } },
    { name: 'ghost mode', snap: { me: { ...F.snapshot().me, visible: false } }, expect: { line: 'Ghost mode' } },
    { name: 'on the air', snap: { mesh_count: 0, radio: 'Bluetooth is off' }, expect: { line: 'On the air', radio: 'Bluetooth is off', dot: false } },
    { name: 'starting', snap: { radio: '' }, expect: { radio: 'Starting Bluetooth…', dot: false } },
    { name: 'games waiting, no room entry', snap: { chats: [F.chatEntry({ unread: 5, archived: true })], ext: { games: { waiting: 2 } } }, expect: { chats: '5', here: null, games: '2' } },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const w = F.world();
      Object.assign(w.snapshot, c.snap);
      const s = await session(t, w);
      const got = await s.page.evaluate(() => {
        const count = (tab) => {
          const el = document.querySelector(`.nav-btn[data-tab="${tab}"] .count`);
          return el ? el.textContent : null;
        };
        return {
          chats: count('chats'),
          here: count('here'),
          games: count('games'),
          line: document.querySelector('.radio-text b').textContent,
          radio: document.querySelector('.radio-text span').textContent,
          dot: document.querySelector('.radio-card .dot').classList.contains('on'),
        };
      });
      for (const [k, v] of Object.entries(c.expect)) assert.equal(got[k], v, k);
      await s.check();
    });
  }
});

describe('the room on screen', { skip }, () => {
  test('room posts arriving while the Room is on screen leave the Here count at 0; elsewhere they count', async (t) => {
    const w = F.world();
    const room = () => w.snapshot.chats.find((c) => c.id === F.ROOM);
    const s = await session(t, w);
    // As the program does: opening the room marks its posts read.
    s.host.on('open_chat', (args) => {
      if (args.id === F.ROOM) room().unread = 0;
      return null;
    });
    const hereCount = () =>
      s.page.evaluate(() => {
        const el = document.querySelector('.nav-btn[data-tab="here"] .count');
        return el ? el.textContent : null;
      });
    const roomReads = () => s.host.callsOf('open_chat').filter((a) => a.id === F.ROOM).length;
    assert.equal(await hereCount(), '4');
    await s.click('[data-act="tab"][data-tab="here"]');
    await s.changed();
    assert.equal(await hereCount(), null);
    // Every Here count the rail shows from now on, however briefly.
    await s.page.evaluate(() => {
      window.__counts = [];
      new MutationObserver(() => {
        const el = document.querySelector('.nav-btn[data-tab="here"] .count');
        if (el) window.__counts.push(el.textContent);
      }).observe(document.getElementById('rail'), { subtree: true, childList: true, characterData: true });
    });
    const now = Date.now();
    for (let n = 1; n <= 3; n++) {
      const reads = roomReads();
      w.chats[F.ROOM].messages.push(F.message({ id: `c100000${n}`, convo: F.ROOM, kind: 'room', sender: '3333333333333333', body: `post ${n}`, ts: now + n }));
      room().unread = n;
      await s.changed();
      await s.settle();
      assert.equal(await hereCount(), null, `post ${n}`);
      assert.equal(roomReads(), reads + 1, `post ${n} is read`);
      assert.ok(await s.page.$(`#m-c100000${n}`), `post ${n} is on screen`);
    }
    await s.changed();
    assert.deepEqual(await s.page.evaluate(() => window.__counts), [], 'no Here count while the Room is on screen');

    // The board on screen, or a hidden page: posts count, and are not marked read.
    const shown = [
      ['the board', () => s.click('[data-act="here-tab"][data-v="board"]'), () => s.click('[data-act="here-tab"][data-v="room"]')],
      [
        'a hidden page',
        () => s.page.evaluate(() => {
          Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
          document.dispatchEvent(new Event('visibilitychange'));
        }),
        () => s.page.evaluate(() => {
          Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
          document.dispatchEvent(new Event('visibilitychange'));
        }),
      ],
      ['the radar', () => s.click('[data-act="tab"][data-tab="radar"]'), () => s.click('[data-act="tab"][data-tab="here"]')],
    ];
    for (const [where, leave, back] of shown) {
      await leave();
      await s.settle();
      const reads = roomReads();
      room().unread = 2;
      await s.changed();
      await s.settle();
      assert.equal(await hereCount(), '2', where);
      assert.equal(roomReads(), reads, `${where}: nothing marked read`);
      await back();
      await s.settle();
      await s.changed();
      assert.equal(await hereCount(), null, `back from ${where}`);
      assert.equal(room().unread, 0, `back from ${where}: read`);
    }
    await s.check();
  });
});

describe('the program gone', { skip }, () => {
  const railText = (page) =>
    page.evaluate(() => ({
      line: document.querySelector('.radio-text b').textContent,
      radio: document.querySelector('.radio-text span').textContent,
      dot: document.querySelector('.radio-card .dot').classList.contains('on'),
    }));

  test('the stream lost and a send unanswered: the text stays, the sentence shows, the page says it stopped and how to start it', async (t) => {
    const w = F.world();
    // The mocked event stream ends at once: from the start the page has no stream, and the call it
    // made to find out found the program there.
    const s = await session(t, w, { mode: 'http' });
    await waitIdle(s.page);
    await s.click('[data-act="tab"][data-tab="chats"]');
    await s.page.evaluate((id) => openChat(id), '1111111111111111');
    await s.page.waitForSelector('#msgs .msg');
    assert.equal(await s.page.$('#gone'), null);
    assert.deepEqual(await railText(s.page), { line: '3 in reach', radio: 'Looking for people nearby', dot: true });
    assert.ok(await s.page.$('.convo-head .live'), 'Mira is shown in reach');

    // The program stops: no call is answered any more.
    await s.page.route(ORIGIN + '/_shell/invoke/**', (route) => route.abort('connectionrefused'));
    await s.page.fill('#compose', 'are you still there?');
    await s.page.keyboard.press('Enter');
    await s.page.waitForSelector('#gone');
    assert.equal(await s.page.inputValue('#compose'), 'are you still there?');
    assert.equal(await s.page.textContent('#toast'), 'Korvane is not responding');
    assert.equal(await s.page.textContent('#gone b'), 'Korvane has stopped');
    assert.equal(await s.page.textContent('#gone span'), 'Nothing is sent or received until it runs again. Start Korvane, then open the address it prints.');
    assert.equal(await s.page.getAttribute('#gone', 'role'), 'alert');
    assert.deepEqual(await railText(s.page), { line: 'Korvane has stopped', radio: 'Start it, then open the address it prints', dot: false });
    assert.equal(await s.page.$('.live'), null, 'nobody is shown in reach');
    assert.equal(await s.page.$('.convo-head .green'), null);
    await screenshot(s.page, 'program-stopped');
    // In a narrow window the rail shows no text: the notice stays whole inside the window.
    await s.page.setViewportSize({ width: 760, height: 560 });
    const bar = await s.page.$eval('#gone', (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, cut: el.scrollWidth > el.clientWidth };
    });
    assert.ok(bar.left >= 0 && bar.right <= 760 && bar.top >= 0 && !bar.cut, JSON.stringify(bar));
    await screenshot(s.page, 'program-stopped-narrow');
    await s.page.setViewportSize({ width: 1120, height: 760 });

    // Back: the bridge says so, and the snapshot after it draws the page as before.
    await s.page.unroute(ORIGIN + '/_shell/invoke/**');
    await s.host.emit('connection', { up: true });
    await s.changed();
    await s.page.waitForSelector('#gone', { state: 'detached' });
    assert.deepEqual(await railText(s.page), { line: '3 in reach', radio: 'Looking for people nearby', dot: true });
    assert.equal(await s.page.inputValue('#compose'), 'are you still there?');
    await s.check();
  });

  // What the page holds and what it shows: the tab it thinks it is on, the rail's marked tab, the
  // screen drawn and the conversation in its header.
  const shown = (page) =>
    page.evaluate(() => {
      const screen = document.querySelector('#main > *');
      return {
        tab: ui.tab,
        rail: document.querySelector('.nav-btn.on')?.dataset.tab ?? null,
        screen: screen.classList.contains('chats-screen') ? 'chats' : screen.classList.contains('radar-page') ? 'radar' : screen.classList.contains('here-screen') ? 'here' : screen.querySelector('.page-inner') ? 'page' : screen.className,
        header: document.querySelector('.convo-head .name-btn')?.textContent ?? null,
      };
    });

  test('stopped: each tab button either switches to what the page last knew or says why it cannot', async (t) => {
    const s = await session(t, F.world(), { mode: 'http' });
    await waitIdle(s.page);
    await s.click('[data-act="tab"][data-tab="chats"]');
    await s.page.evaluate((id) => openChat(id), '1111111111111111');
    await s.page.waitForSelector('#msgs .msg');
    await s.page.route(ORIGIN + '/_shell/invoke/**', (route) => route.abort('connectionrefused'));
    await s.click('[data-act="tab"][data-tab="radar"]');
    await s.page.waitForSelector('#gone');
    const steps = [
      // [tab clicked, what the page then shows, the toast]
      ['chats', { tab: 'chats', rail: 'chats', screen: 'chats', header: 'Mira' }, 'Korvane is not responding'],
      ['radar', { tab: 'radar', rail: 'radar', screen: 'radar', header: null }, null],
      // The room was never fetched: the page stays where it was and says why.
      ['here', { tab: 'radar', rail: 'radar', screen: 'radar', header: null }, 'Korvane is not responding'],
      ['profile', { tab: 'profile', rail: null, screen: 'page', header: null }, null],
      ['chats', { tab: 'chats', rail: 'chats', screen: 'chats', header: 'Mira' }, 'Korvane is not responding'],
    ];
    for (const [tab, want, said] of steps) {
      await s.page.evaluate(() => {
        const el = document.getElementById('toast');
        el.hidden = true;
        el.textContent = '';
      });
      // Profile is reached through the avatar's menu; its tab call is the same.
      if (tab === 'profile') await s.page.evaluate(() => goTab('profile').catch(() => {}));
      else await s.click(`[data-act="tab"][data-tab="${tab}"]`);
      await s.settle();
      assert.deepEqual(await shown(s.page), want, `after ${tab}`);
      assert.equal(await s.page.evaluate(() => (document.getElementById('toast').hidden ? null : document.getElementById('toast').textContent)), said, `the toast after ${tab}`);
    }
    await screenshot(s.page, 'program-stopped-tabs');
    await s.check();
  });

  // Everything the page holds about where the user is, and what the screen shows of it.
  const where = (page) =>
    page.evaluate(() => {
      const screen = document.querySelector('#main > *');
      const sheet = document.getElementById('sheet');
      const said = document.getElementById('toast');
      const h1 = document.querySelector('#main .head h1');
      return {
        tab: ui.tab,
        rail: document.querySelector('.nav-btn.on')?.dataset.tab ?? null,
        screen: screen.classList.contains('chats-screen') ? 'chats' : screen.classList.contains('radar-page') ? 'radar' : screen.classList.contains('here-screen') ? 'here' : screen.querySelector('.page-inner') ? 'page' : screen.className,
        header: document.querySelector('.convo-head .name-btn, .convo-head .head-text b')?.textContent ?? null,
        title: h1 ? h1.firstChild.textContent : null,
        settings: ui.tab === 'settings' ? ui.settings : undefined,
        here: ui.tab === 'here' ? ui.here : undefined,
        hereShown: ui.tab === 'here' ? (document.querySelector('.board-area') ? 'board' : document.querySelector('#msgs') ? 'room' : null) : undefined,
        sheet: sheet.hidden ? null : sheet.querySelector('h2, h3')?.textContent ?? '',
        rows: document.querySelectorAll('#chat-rows .chat-row').length || undefined,
        said: said.hidden ? null : said.textContent,
      };
    });
  const NO = 'Korvane is not responding';
  const SETTINGS_TITLES = { null: 'Settings', privacy: 'Privacy & security', appearance: 'Appearance' };
  // Each control that asks the program for something, pressed while it is stopped: [what is
  // pressed, how, what the page then holds and shows]. Two pages: one that never fetched the
  // people or the room before the program stopped, one that did.
  const STOPPED_CONTROLS = [
    {
      name: 'a page that had only the chat with Mira',
      before: async (s) => {
        await s.click('[data-act="tab"][data-tab="chats"]');
        await s.click('.chat-row[data-id="1111111111111111"]');
      },
      steps: [
        // The sheet draws what the open conversation has of Mira.
        ['the name in the chat header', (s) => s.click('.convo-head .name-btn'), { tab: 'chats', screen: 'chats', header: 'Mira', sheet: 'Mira', said: NO }],
        ['Close', (s) => s.click('[data-act="close-sheet"]'), { tab: 'chats', screen: 'chats', header: 'Mira', sheet: null, said: null }],
        ['the safety code button', (s) => s.click('.convo-head [data-act="person"].icon-btn'), { tab: 'chats', screen: 'chats', sheet: 'Mira', said: NO }],
        ['Close', (s) => s.click('[data-act="close-sheet"]'), { sheet: null }],
        // Nobody was ever listed: no sheet, and the page says why.
        ['New group', (s) => s.click('[data-act="new-group"]'), { tab: 'chats', screen: 'chats', header: 'Mira', sheet: null, said: NO }],
        [
          'a search',
          async (s) => {
            await s.page.fill('#search', 'Mi');
            await s.page.waitForFunction(() => !document.getElementById('toast').hidden);
            await s.settle();
          },
          { tab: 'chats', screen: 'chats', header: 'Mira', rows: 3, said: NO },
        ],
        ['Wave in the header', (s) => s.click('.convo-head [data-act="wave"]'), { tab: 'chats', screen: 'chats', sheet: null, said: NO }],
        ['Settings', (s) => s.page.evaluate(() => goTab('settings').catch(() => {})).then(() => s.settle()), { tab: 'settings', screen: 'page', title: 'Settings', settings: null, said: null }],
        ['Privacy & security', (s) => s.click('[data-act="settings"][data-v="privacy"]'), { tab: 'settings', screen: 'page', title: 'Settings', settings: null, said: NO }],
        ['Appearance', (s) => s.click('[data-act="settings"][data-v="appearance"]'), { tab: 'settings', screen: 'page', title: 'Appearance', settings: 'appearance', said: null }],
        ['Dark', (s) => s.click('[data-act="theme"][data-v="dark"]'), { tab: 'settings', title: 'Appearance', settings: 'appearance', said: NO }],
        ['Back to Settings', (s) => s.click('[data-act="settings"][data-v=""]'), { tab: 'settings', title: 'Settings', settings: null, said: null }],
        ['This laptop › Erase everything', async (s) => {
          await s.click('[data-act="settings"][data-v="about"]');
          await s.click('[data-act="wipe"]');
          await s.click('[data-act="wipe-now"]');
        }, { tab: 'settings', title: 'This laptop', settings: 'about', sheet: null, said: NO }],
      ],
    },
    {
      name: 'a page that had listed the people and shown the room',
      before: async (s) => {
        await s.page.evaluate(() => goTab('settings'));
        await s.click('[data-act="settings"][data-v="privacy"]');
        await s.click('[data-act="tab"][data-tab="here"]');
      },
      steps: [
        ['Board', (s) => s.click('[data-act="here-tab"][data-v="board"]'), { tab: 'here', screen: 'here', here: 'board', hereShown: 'board', said: null }],
        // The room the page last had, and why it may be old.
        ['Room', (s) => s.click('[data-act="here-tab"][data-v="room"]'), { tab: 'here', screen: 'here', here: 'room', hereShown: 'room', header: 'Here', said: NO }],
        ['Chats', (s) => s.click('[data-act="tab"][data-tab="chats"]'), { tab: 'chats', screen: 'chats', header: null, said: null }],
        ['New group', (s) => s.click('[data-act="new-group"]'), { tab: 'chats', screen: 'chats', sheet: 'New group', said: NO }],
        ['Close', (s) => s.click('[data-act="close-sheet"]'), { sheet: null }],
        ['a row\'s More › Pin', async (s) => {
          await s.page.hover('.chat-row[data-id="1111111111111111"]');
          await s.click('.chat-row[data-id="1111111111111111"] [data-act="row-menu"]');
          await s.click('.menu [data-act="flag"][data-flag="pinned"]');
        }, { tab: 'chats', screen: 'chats', sheet: null, said: NO }],
        ['Settings', (s) => s.page.evaluate(() => goTab('settings').catch(() => {})).then(() => s.settle()), { tab: 'settings', title: 'Settings', settings: null, said: null }],
        ['Privacy & security', (s) => s.click('[data-act="settings"][data-v="privacy"]'), { tab: 'settings', screen: 'page', title: 'Privacy & security', settings: 'privacy', said: NO }],
        ['a switch', (s) => s.click('[data-act="toggle"][data-key="typing"]'), { tab: 'settings', title: 'Privacy & security', settings: 'privacy', said: NO }],
      ],
    },
  ];

  for (const c of STOPPED_CONTROLS) {
    test(`stopped, ${c.name}: every control that needs the program draws what the page has or says why, and the page's state is its screen`, async (t) => {
      const s = await session(t, F.world(), { mode: 'http' });
      await waitIdle(s.page);
      await c.before(s);
      await s.page.route(ORIGIN + '/_shell/invoke/**', (route) => route.abort('connectionrefused'));
      await s.page.evaluate(() => call('snapshot').catch(() => {}));
      await s.page.waitForSelector('#gone');
      for (const [label, act, want] of c.steps) {
        await s.page.evaluate(() => {
          const el = document.getElementById('toast');
          el.hidden = true;
          el.textContent = '';
        });
        await act(s);
        await s.settle();
        const now = await where(s.page);
        const picked = Object.fromEntries(Object.keys(want).map((k) => [k, now[k]]));
        assert.deepEqual(picked, want, `after ${label}`);
        // Whatever the step, the page's state is what the screen shows.
        if (now.tab === 'radar' || now.tab === 'chats' || now.tab === 'here' || now.tab === 'games') assert.equal(now.rail, now.tab, `after ${label}: the rail`);
        if (now.tab === 'settings') assert.equal(now.title, SETTINGS_TITLES[now.settings] ?? now.title, `after ${label}: the settings page`);
        if (now.tab === 'here') assert.equal(now.hereShown, now.here, `after ${label}: Room or Board`);
      }
      await screenshot(s.page, `program-stopped-controls-${STOPPED_CONTROLS.indexOf(c) + 1}`);
      await s.check();
    });
  }

  // Every picture under the root: its images and the icons its controls draw from CSS, each
  // loaded as the page loads it now; those that fail, by address.
  const pictures = (page, root) =>
    page.evaluate(async (sel) => {
      const el = document.querySelector(sel);
      if (!el) return { shown: [], failed: ['no ' + sel] };
      const addresses = new Set();
      for (const img of el.querySelectorAll('img')) if (!img.src.startsWith('data:')) addresses.add(img.src);
      for (const ic of el.querySelectorAll('.ic')) {
        const m = /url\(["']?([^"')]+)/.exec(ic.style.getPropertyValue('--ic'));
        if (m) addresses.add(new URL(m[1], location.href).href);
      }
      const load = (src) =>
        new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve(img.naturalWidth > 0);
          img.onerror = () => resolve(false);
          img.src = src;
        });
      const shown = [...addresses].map((a) => new URL(a).pathname);
      const failed = [];
      for (const a of addresses) if (!(await load(a))) failed.push(new URL(a).pathname);
      // The images in the page itself, as drawn.
      for (const img of el.querySelectorAll('img')) {
        if (!img.complete) await new Promise((r) => img.addEventListener('load', r, { once: true }) || img.addEventListener('error', r, { once: true }));
        if (!(img.naturalWidth > 0)) failed.push('drawn ' + new URL(img.src).pathname);
      }
      return { shown, failed };
    }, root);

  test('a page whose program has gone still draws the pictures of the controls it draws anew', async (t) => {
    // A real loopback server: the browser keeps what it may only for a page without routes.
    const s = await session(t, F.world(), { mode: 'http', server: true });
    await waitIdle(s.page);
    // Shown once while the program runs: the board and its sheet, the settings, the conversation.
    await s.click('[data-act="tab"][data-tab="here"]');
    await s.click('[data-act="here-tab"][data-v="board"]');
    await s.click('[data-act="board-new"]');
    assert.deepEqual((await pictures(s.page, '#sheet')).failed, []);
    await s.page.evaluate(() => closeSheet());
    await s.page.evaluate(() => goTab('settings'));
    assert.deepEqual((await pictures(s.page, '#main')).failed, []);
    await s.click('[data-act="tab"][data-tab="chats"]');
    await s.click('.chat-row[data-id="1111111111111111"]');
    assert.deepEqual((await pictures(s.page, '#main')).failed, []);

    await s.host.stop();
    await s.page.evaluate(() => call('snapshot').catch(() => {}));
    await s.page.waitForSelector('#gone');
    const steps = [
      // [what is drawn anew, how, the root drawn, pictures it must show]
      ['the radar', () => s.click('[data-act="tab"][data-tab="radar"]'), '#main', ['/assets/emoji/0.webp']],
      ['the conversation: header buttons and Send', () => s.click('[data-act="tab"][data-tab="chats"]'), '#main', ['/assets/icons/Wave.webp', '/assets/icons/Timer.webp', '/assets/icons/Shield.webp', '/assets/icons/Send.webp']],
      ['the board\'s sheet', () => s.page.evaluate(() => EXT_ACTIONS['board-new']()), '#sheet', []],
      ['settings', () => s.page.evaluate(() => (closeSheet(), goTab('settings').catch(() => {}))), '#main', ['/assets/icons/Sun.webp', '/assets/icons/Chevron.webp']],
      ['the rail', () => s.page.evaluate(() => ((document.getElementById('rail').__html = ''), render())), '#rail', ['/assets/kor/logo.svg', '/assets/icons/Radar.webp']],
    ];
    for (const [what, draw, root, must] of steps) {
      await draw();
      await s.settle();
      const got = await pictures(s.page, root);
      assert.ok(got.shown.length > 0, `${what}: pictures drawn`);
      for (const m of must) assert.ok(got.shown.includes(m), `${what}: ${m} among ${got.shown.join(', ')}`);
      assert.deepEqual(got.failed, [], `${what}: every picture shows`);
    }
    await screenshot(s.page, 'program-stopped-pictures');
    await s.check();
  });

  test('started again under a new key: the bar and the rail both say to open the new address', async (t) => {
    const s = await session(t, F.world(), { mode: 'http' });
    await waitIdle(s.page);
    await s.click('[data-act="tab"][data-tab="chats"]');
    await s.page.evaluate((id) => openChat(id), '1111111111111111');
    await s.page.waitForSelector('#msgs .msg');
    // First stopped, then running again: a new start refuses every call of this page.
    await s.page.route(ORIGIN + '/_shell/invoke/**', (route) => route.abort('connectionrefused'));
    await s.click('[data-act="tab"][data-tab="radar"]');
    await s.page.waitForSelector('#gone');
    assert.equal(await s.page.textContent('#gone b'), 'Korvane has stopped');
    await s.page.unroute(ORIGIN + '/_shell/invoke/**');
    await s.page.route(ORIGIN + '/_shell/invoke/**', (route) =>
      route.fulfill({ status: 403, headers: { 'content-type': 'text/plain' }, body: 'Open Korvane from the address it printed when it started' }),
    );
    await s.click('[data-act="tab"][data-tab="chats"]');
    await s.page.waitForFunction(() => document.querySelector('#gone b')?.textContent === 'Korvane runs again');
    assert.equal(await s.page.textContent('#gone span'), 'It started again with a new key, so this page can no longer reach it. Open the new address it printed.');
    assert.deepEqual(await railText(s.page), { line: 'Korvane runs again', radio: 'Open the new address it printed', dot: false });
    assert.equal(await s.page.$$eval('#gone', (els) => els.length), 1, 'one bar');
    assert.deepEqual(await shown(s.page), { tab: 'chats', rail: 'chats', screen: 'chats', header: 'Mira' });
    await screenshot(s.page, 'program-started-again');
    // A refusal while the stream is up is only a refusal.
    const h = await session(t, F.world());
    h.host.on('send', () => {
      throw 'Open Korvane from the address it printed when it started';
    });
    await h.click('[data-act="tab"][data-tab="here"]');
    await h.page.fill('#compose', 'hello room');
    await h.page.keyboard.press('Enter');
    await h.settle();
    assert.equal(await h.page.$('#gone'), null);
    await s.check();
    await h.check();
  });

  test('not while the stream is up, and not while the program starts again after a wipe', async (t) => {
    // Inside the window there is no stream to lose: an unanswered call is only that.
    const w = F.world();
    const s = await session(t, w);
    s.host.on('send', () => {
      throw 'Korvane is not responding';
    });
    await s.click('[data-act="tab"][data-tab="here"]');
    await s.page.fill('#compose', 'hello room');
    await s.page.keyboard.press('Enter');
    await s.settle();
    assert.equal(await s.page.textContent('#toast'), 'Korvane is not responding');
    assert.equal(await s.page.$('#gone'), null);
    assert.equal((await railText(s.page)).line, '3 in reach');

    // Over HTTP, a wipe ends with the program starting again: the lost stream is expected.
    const h = await session(t, F.world(), { mode: 'http' });
    await waitIdle(h.page);
    h.host.on('wipe', () => new Promise(() => {}));
    await h.page.evaluate(() => {
      call('wipe').catch(() => {});
    });
    await h.page.route(ORIGIN + '/_shell/invoke/**', (route) => route.abort('connectionrefused'));
    await h.host.emit('connection', { up: false });
    await sleep(300);
    assert.equal(await h.page.$('#gone'), null);
    await s.check();
    await h.check();
  });

  test('a wipe that could not begin says why, and the program is watched as before', async (t) => {
    const s = await session(t, F.world(), { mode: 'http' });
    await waitIdle(s.page);
    const refusal = 'Nothing was erased: Korvane could not note the erase on disk (cannot create /d/wipe-pending: No space left on device).';
    s.host.on('wipe', () => {
      throw refusal;
    });
    await s.page.evaluate(() => goTab('settings'));
    await s.click('[data-act="settings"][data-v="about"]');
    await s.click('[data-act="wipe"]');
    await s.click('[data-act="wipe-now"]');
    await s.page.waitForFunction((text) => document.getElementById('toast')?.textContent === text, refusal);
    assert.equal(s.host.callsOf('wipe').length, 1);
    // No restart is coming: a lost stream with a call left unanswered is the program stopped.
    await s.page.route(ORIGIN + '/_shell/invoke/**', (route) => route.abort('connectionrefused'));
    await s.host.emit('connection', { up: false });
    await s.page.waitForSelector('#gone');
    assert.equal(await s.page.textContent('#gone b'), 'Korvane has stopped');
    await s.check();
  });
});

describe('keyboard and menus', { skip }, () => {
  test('Escape closes the sheet first, then the picker, then the reply', async (t) => {
    const s = await session(t, F.world());
    await s.click('[data-act="tab"][data-tab="chats"]');
    await s.click('.chat-row[data-id="1111111111111111"]');
    await s.page.hover('#m-a0000003');
    await s.click('#m-a0000003 [data-act="reply"]');
    await s.page.fill('#compose', 'draft text');
    await s.click('[data-act="stickers"]');
    await s.page.evaluate(() => confirmSheet('T', 'x', 'close-sheet', 'OK'));
    const state = () =>
      s.page.evaluate(() => ({ sheet: !document.getElementById('sheet').hidden, picker: !!document.querySelector('.picker'), reply: ui.reply, text: document.getElementById('compose').value }));
    assert.deepEqual(await state(), { sheet: true, picker: true, reply: 'a0000003', text: 'draft text' });
    await s.page.keyboard.press('Escape');
    assert.deepEqual(await state(), { sheet: false, picker: true, reply: 'a0000003', text: 'draft text' });
    await s.page.keyboard.press('Escape');
    assert.deepEqual(await state(), { sheet: false, picker: false, reply: 'a0000003', text: 'draft text' });
    await s.page.keyboard.press('Escape');
    assert.deepEqual(await state(), { sheet: false, picker: false, reply: null, text: 'draft text' });
    await s.check();
  });

  test('menus open under their button, kept 8 px inside the window, or above it near the bottom', async (t) => {
    const s = await session(t, F.world());
    const place = (rect) =>
      s.page.evaluate((r) => {
        const b = document.createElement('button');
        b.dataset.act = 'x-menu';
        b.style.cssText = `position:fixed;left:${r.left}px;top:${r.top}px;width:${r.width}px;height:${r.height}px`;
        document.body.appendChild(b);
        const m = popMenu(b, [{ label: 'One', act: 'a' }, { label: 'Two', act: 'b' }, { label: 'Three', act: 'c', danger: true }]);
        const got = m.getBoundingClientRect();
        b.remove();
        return { left: got.left, top: got.top, right: got.right, width: got.width, height: got.height, bb: r.top + r.height };
      }, rect);
    const mid = await place({ left: 500, top: 100, width: 40, height: 40 });
    assert.equal(mid.right, 540);
    assert.equal(mid.top, 146);
    const leftEdge = await place({ left: 2, top: 100, width: 20, height: 20 });
    assert.equal(leftEdge.left, 8);
    const bottom = await place({ left: 600, top: 730, width: 40, height: 20 });
    assert.ok(Math.abs(bottom.top - Math.max(8, 730 - bottom.height - 6)) < 1);
    // A click on another "-menu" button replaces the open menu; an item closes it and runs.
    await s.click('[data-act="tab"][data-tab="chats"]');
    await s.page.hover('.chat-row[data-id="1111111111111111"]');
    await s.click('.chat-row[data-id="1111111111111111"] [data-act="row-menu"]');
    await s.page.$eval('.chat-row[data-id="2222222222222222"] [data-act="row-menu"]', (b) => b.click());
    assert.equal(await s.page.locator('.menu').count(), 1);
    assert.ok(await s.page.locator('.menu', { hasText: 'Unpin' }).count());
    await s.click('.menu-item:has-text("Unpin")');
    assert.equal(await s.page.locator('.menu').count(), 0);
    assert.deepEqual(s.host.callsOf('set_flag').at(-1), { id: '2222222222222222', flag: 'pinned', value: false });
    assert.equal(await s.page.textContent('#toast'), 'Unpinned');
    await s.check();
  });
});

describe('hooks', { skip }, () => {
  test('with the feature files served empty, every fallback runs', async (t) => {
    const w = F.world();
    w.chats['1111111111111111'].messages.push(
      F.message({ id: 'f0000001', kind: 'image', body: JSON.stringify({ thumb: 'UklGRg==' }), ts: Date.now() }),
      F.message({ id: 'f0000002', kind: 'voice', body: '{"dur":65000}', ts: Date.now() }),
      F.message({ id: 'f0000003', kind: 'file', body: 'not json', ts: Date.now() }),
    );
    const s = await session(t, w, { emptyFeatures: true });
    await s.click('[data-act="tab"][data-tab="games"]');
    assert.match(await s.page.textContent('#main'), /Games\s*Play with people nearby/);
    await s.click('[data-act="tab"][data-tab="here"]');
    await s.click('[data-act="here-tab"][data-v="board"]');
    assert.equal(await s.page.textContent('.board-list'), '');
    await s.click('[data-act="tab"][data-tab="chats"]');
    await s.click('.chat-row[data-id="1111111111111111"]');
    const cards = await s.page.$$eval('.media-card', (els) => els.map((e) => e.textContent));
    assert.deepEqual(cards, ['PhotoOpen it in Korvane on your phone', 'Voice messageOpen it in Korvane on your phone', 'FileOpen it in Korvane on your phone']);
    await s.click('.convo-head [data-act="chat-menu"]');
    await s.click('.menu-item:has-text("Start a game")');
    assert.equal(await s.page.textContent('#toast'), 'Games are coming next');
    await s.click('.convo-head [data-act="person"].icon-btn');
    await s.page.waitForSelector('.safety');
    await s.check();
  });

  test('a feature file\'s hooks and a wrapped render are used when present', async (t) => {
    const s = await session(t, F.world());
    await s.page.evaluate(() => {
      window.gamesPage = () => (MAIN.html = '<div class="page" id="gp">games here</div>');
      const previous = render;
      render = function () {
        previous();
        document.getElementById('main').dataset.wrapped = '1';
      };
    });
    await s.click('[data-act="tab"][data-tab="games"]');
    assert.equal(await s.page.textContent('#gp'), 'games here');
    assert.equal(await s.page.getAttribute('#main', 'data-wrapped'), '1');
    await s.check();
  });
});

describe('theme and layout', { skip }, () => {
  const cases = [
    { pref: 'light', system: 'dark', want: 'light' },
    { pref: 'dark', system: 'light', want: 'dark' },
    { pref: 'system', system: 'dark', want: 'dark' },
    { pref: 'system', system: 'light', want: 'light' },
    { pref: undefined, system: 'dark', want: 'dark' },
  ];
  for (const c of cases) {
    test(`theme ${c.pref} with a ${c.system} system is ${c.want}`, async (t) => {
      const w = F.world();
      w.snapshot.theme = c.pref;
      const s = await session(t, w, { colorScheme: c.system });
      assert.equal(await s.page.getAttribute('html', 'data-theme'), c.want);
      await s.check();
    });
  }

  test('with "system", the system turning dark turns the page dark without a refresh', async (t) => {
    const s = await session(t, F.world());
    const before = s.host.callsOf('snapshot').length;
    await s.page.emulateMedia({ colorScheme: 'dark' });
    await s.page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    assert.equal(s.host.callsOf('snapshot').length, before);
    await s.check();
  });

  test('760 px wide: icon-only rail and one-column radar', async (t) => {
    const s = await session(t, F.world(), { viewport: { width: 760, height: 560 } });
    const got = await s.page.evaluate(() => ({
      rail: document.getElementById('rail').getBoundingClientRect().width,
      label: getComputedStyle(document.querySelector('.nav-label')).display,
      columns: getComputedStyle(document.querySelector('.radar-grid')).gridTemplateColumns.split(' ').length,
    }));
    assert.deepEqual(got, { rail: 76, label: 'none', columns: 1 });
    await s.check();
  });

  test('reduced motion stops the radar pings', async (t) => {
    for (const [motion, want] of [
      ['reduce', 'none'],
      ['no-preference', 'ping'],
    ]) {
      const s = await session(t, F.world(), { reducedMotion: motion });
      assert.equal(await s.page.$eval('.ping', (e) => getComputedStyle(e).animationName), want);
      await s.check();
    }
  });
});
