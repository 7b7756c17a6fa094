// Extras in the page (extras.js, extras.css) against the mocked host: the distance estimate and
// its smoothing, the find sheet through its states, requests to be found over any screen, the
// person sheet's lines and button, the chat menu item, the profile's count cards, names looked up
// once, the module missing, hostile parts, and axe and screenshots on its screens.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { session, skip, sleep } from '../session.mjs';
import { screenshot } from '../harness.mjs';
import * as F from '../fixtures.mjs';
import * as X from './fixtures_extras.mjs';
import { axeFindings } from './axe_findings.mjs';
import { escapees } from '../boxes.mjs';

const { MIRA, JONAS, SAM } = X;
const NOW = Date.UTC(2026, 11, 13, 12, 0, 0);
const UNAVAILABLE = "This feature isn't available yet.";

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));

// Answers of the extras module, recorded by the mock; a refusal throws its text.
function extrasHandler(refuse = {}) {
  return (args) => {
    if (args.module !== 'extras') throw 'unknown module ' + args.module;
    if (refuse[args.action]) throw refuse[args.action];
    return null;
  };
}

// Opens the find sheet of a person through the person sheet's button.
async function openFind(s, id) {
  await s.page.evaluate((x) => showPerson(x), id);
  await s.click('#sheet .find-btn');
  await s.page.waitForSelector('#sheet .find-sheet');
}

describe('distance', { skip }, () => {
  test('−59 dBm reads ~1 m "Very close", −80 reads ~9 m "Nearby"; smoothing and the trend window', async (t) => {
    const w = X.world({ finds: { [MIRA]: X.live(NOW, { rssi: -59, hops: 1 }) } });
    const s = await session(t, w, { fixedTime: NOW });
    s.host.on('ext', extrasHandler());
    await openFind(s, MIRA);
    assert.deepEqual(s.host.callsOf('ext').at(-1), { module: 'extras', action: 'find-ask', args: { id: MIRA } });
    assert.equal(await text(s.page, '.find-distance'), '~1 m');
    assert.equal(await text(s.page, '.find-words'), 'Very close');
    assert.equal(await text(s.page, '.find-shared'), 'Shared for 10 min');
    assert.equal(await text(s.page, '.find-trend'), 'Hold steady or keep walking');
    // r = 18 + 28 × ln(1 / 0.5) / ln 60 ≈ 22.74 % above the centre.
    assert.equal(await s.page.$eval('.find-them', (e) => e.style.top), '27.26%');
    await screenshot(s.page, 'find-distance');

    // The second sample moves a quarter of the way: −59 → −64.25; two pairs still give trend 0.
    w.snapshot.ext.extras.finds[MIRA].rssi = -80;
    await s.changed();
    assert.deepEqual(await s.page.evaluate((id) => findSignals.get(id).history.map((p) => p[1]), MIRA), [-59, -64.25]);
    assert.equal(await text(s.page, '.find-trend'), 'Hold steady or keep walking');
    assert.equal(await text(s.page, '.find-distance'), '~1 m');
    // A render without a new snapshot smooths nothing.
    await s.page.evaluate(() => render());
    assert.equal(await s.page.evaluate((id) => findSignals.get(id).history.length, MIRA), 2);
    // A third: the newest minus the oldest is below −2.
    await s.changed();
    assert.equal(await text(s.page, '.find-trend'), 'Getting further');
    // Pairs older than 3000 ms leave, all but one.
    await s.page.clock.setFixedTime(NOW + 3001);
    await s.changed();
    assert.equal(await s.page.evaluate((id) => findSignals.get(id).history.length, MIRA), 1);
    assert.equal(await text(s.page, '.find-trend'), 'Hold steady or keep walking');
    await s.page.clock.setFixedTime(NOW + 3002);
    w.snapshot.ext.extras.finds[MIRA].rssi = -40;
    for (let i = 0; i < 2; i++) await s.changed();
    assert.equal(await text(s.page, '.find-trend'), 'Getting closer');

    // Another person whose first sample is −80: 10 ^ (21 / 22) ≈ 9.006 m.
    await s.click('[data-act="find-close"]');
    w.snapshot.ext.extras.finds[JONAS] = X.live(NOW, { rssi: -80, hops: 1 });
    await s.changed();
    await openFind(s, JONAS);
    assert.equal(await text(s.page, '.find-distance'), '~9 m');
    assert.equal(await text(s.page, '.find-words'), 'Nearby');
    await s.check();
  });

  for (const scheme of ['light', 'dark']) {
    test(`the closeness word "Close" reads as a text beside the figure, not as a second Close button, ${scheme}`, async (t) => {
      // −70 dBm: 10 ^ (11 / 22) ≈ 3.2 m, "Close".
      const w = X.world({ finds: { [MIRA]: X.live(NOW, { rssi: -70, hops: 1 }) } });
      const s = await session(t, w, { fixedTime: NOW, colorScheme: scheme });
      s.host.on('ext', extrasHandler());
      await openFind(s, MIRA);
      assert.equal(await text(s.page, '.find-words'), 'Close');
      const look = await s.page.$eval('.find-words', (e) => {
        const cs = getComputedStyle(e);
        return { color: cs.color, weight: Number(cs.fontWeight), ink: getComputedStyle(document.body).color, tag: e.tagName, act: e.closest('[data-act]') ? e.closest('[data-act]').dataset.act : null };
      });
      assert.equal(look.color, look.ink, 'in the text colour, not the action blue');
      assert.ok(look.weight <= 500, `not bold: ${look.weight}`);
      assert.equal(look.act, null, 'takes no click');
      // Only the close button itself is named after closing.
      assert.deepEqual(await s.page.$$eval('#sheet [class*="close"]', (els) => els.map((e) => e.dataset.act || e.className)), []);
      assert.deepEqual(await s.page.$$eval('#sheet [data-act="find-close"]', (els) => els.map((e) => e.getAttribute('aria-label'))), ['Close']);
      await screenshot(s.page, `layout-find-close-${scheme}`);
      await s.check();
    });
  }

  test('closeness words and figures at their edges', async (t) => {
    const s = await session(t, X.world());
    const rows = await s.page.evaluate(() =>
      [-40, -58, -59, -69.5, -78.9, -87.6, -100].map((rssi) => {
        const m = metresFrom(rssi);
        return [rssi, distanceFigure(m), closenessWords(m)];
      }),
    );
    assert.deepEqual(rows, [
      [-40, '< 1 m', 'Right next to you'],
      [-58, '< 1 m', 'Right next to you'],
      [-59, '~1 m', 'Very close'],
      [-69.5, '~3 m', 'Close'],
      [-78.9, '~8 m', 'Nearby'],
      [-87.6, '~19 m', 'Nearby'],
      [-100, '~73 m', 'Far'],
    ]);
    await s.check();
  });
});

describe('the find sheet', { skip }, () => {
  test('its states: none, waiting, declined with a note, asked by them, just allowed, no signal', async (t) => {
    const w = X.world();
    const s = await session(t, w, { fixedTime: NOW });
    s.host.on('ext', extrasHandler());
    const finds = w.snapshot.ext.extras.finds;
    await openFind(s, MIRA);
    assert.equal(await text(s.page, '.find-body'), 'Not finding MiraAsk from their chat.');
    assert.equal(await s.page.$('[data-act="find-stop"]'), null);
    assert.equal(await s.page.$('.find-shared'), null);
    const states = [
      [X.find({ asked: true }), 'Waiting for Mira…They need to allow it on their device.', 'think'],
      [X.find({ asked: true, declined: true, note: 'Meet you later' }), 'Mira said not now“Meet you later”You can ask again later.', 'sad'],
      [X.find({ asked: true, declined: true }), 'Mira said not nowYou can ask again later.', 'sad'],
      [X.find({ incoming: true }), 'Mira wants to find youAllow from the request.', null],
      [X.live(NOW, { rssi: null, hops: 2 }), 'Mira is 2 hops awayDistance shows once your devices are linked directly. Head where people are and keep this open.', null],
      [X.live(NOW, { rssi: null, hops: null }), 'Mira is out of rangeDistance shows once your devices are linked directly. Head where people are and keep this open.', null],
    ];
    for (const [find, body, sticker] of states) {
      finds[MIRA] = find;
      // A request by the person shows its own sheet over an empty screen; here the find sheet is open.
      await s.changed();
      assert.equal(await text(s.page, '.find-body'), body);
      assert.equal(await s.page.$eval('.find-body', (e) => e.querySelector('.find-sticker')?.getAttribute('src') ?? null), sticker && `assets/sticker/${sticker}.webp`);
      assert.ok(await s.page.$('[data-act="find-stop"]'));
    }
    assert.equal(await text(s.page, '.find-shared'), 'Shared for 10 min');

    // Just allowed: "said yes!", drawn again 2600 ms after `accepted_at` with no refresh.
    finds[MIRA] = X.live(NOW, { accepted_at: NOW - 1000, rssi: -59, hops: 1 });
    await s.changed();
    assert.equal(await text(s.page, '.find-body'), 'Mira said yes!Getting your distance…');
    assert.equal(await s.page.$eval('.find-sticker', (e) => e.getAttribute('src')), 'assets/sticker/yes.webp');
    const snapshots = s.host.callsOf('snapshot').length;
    await s.page.clock.setFixedTime(NOW + 1700);
    await s.page.waitForSelector('.find-distance');
    assert.equal(s.host.callsOf('snapshot').length, snapshots);

    // The close button keeps the session; Stop ends it.
    await s.click('[data-act="find-close"]');
    assert.equal(await s.page.$('#sheet .find-sheet'), null);
    assert.equal(await s.page.evaluate(() => ui.findOpen), null);
    assert.equal(s.host.callsOf('ext').filter((a) => a.action === 'find-stop').length, 0);
    await openFind(s, MIRA);
    assert.equal(await text(s.page, '.find-shared'), 'Shared for 10 min');
    await s.click('[data-act="find-stop"]');
    assert.equal(await s.page.$('#sheet .find-sheet'), null);
    assert.deepEqual(s.host.callsOf('ext').at(-1), { module: 'extras', action: 'find-stop', args: { id: MIRA } });
    await s.check();
  });

  test('a refused ask shows its text and opens nothing', async (t) => {
    const s = await session(t, X.world());
    s.host.on('ext', extrasHandler({ 'find-ask': "Only people you've accepted can be found" }));
    await s.page.evaluate((x) => showPerson(x), MIRA);
    await s.click('#sheet .find-btn');
    assert.equal(await text(s.page, '#toast'), "Only people you've accepted can be found");
    assert.equal(await s.page.$('#sheet .find-sheet'), null);
    assert.ok(await s.page.$('#sheet .person-head'));
    await s.check();
  });
});

describe('requests to be found', { skip }, () => {
  test('two requests in order, notes, Not now, Allow opens the find sheet', async (t) => {
    const w = X.world({ finds: { [MIRA]: X.find({ incoming: true }), [JONAS]: X.find({ incoming: true }) } });
    const s = await session(t, w);
    s.host.on('ext', extrasHandler());
    await s.page.waitForSelector('#sheet .find-request');
    assert.equal(await s.page.$eval('#sheet .find-request', (e) => e.dataset.id), MIRA);
    assert.equal(await text(s.page, '.find-request h3'), 'Mira wants to find you');
    assert.match(await text(s.page, '.find-request'), /For 10 minutes your devices show each other's distance\. You can stop any time\.Saying no\? Add a note:/);
    assert.deepEqual(await texts(s.page, '.find-notes .chip'), ['Busy right now', 'Meet you later', 'Not today', "I'll come to you"]);
    assert.deepEqual(await texts(s.page, '.find-request .sheet-buttons button'), ['Not now', 'Allow 10 min']);
    await screenshot(s.page, 'find-request');
    // A chip is chosen, chosen again is unchosen, another is chosen.
    await s.click('.find-notes [data-v="Not today"]');
    assert.deepEqual(await texts(s.page, '.find-notes .chip.on'), ['Not today']);
    await s.click('.find-notes [data-v="Not today"]');
    assert.deepEqual(await texts(s.page, '.find-notes .chip.on'), []);
    await s.click('.find-notes [data-v="Meet you later"]');
    // A refresh keeps the sheet and the chosen note.
    await s.changed();
    assert.deepEqual(await texts(s.page, '.find-notes .chip.on'), ['Meet you later']);
    await s.click('[data-act="find-answer"][data-v="0"]');
    assert.deepEqual(s.host.callsOf('ext').at(-1), { module: 'extras', action: 'find-answer', args: { id: MIRA, allow: false, note: 'Meet you later' } });
    // The second shows at the next render, its note cleared.
    await s.page.evaluate(() => render());
    assert.equal(await s.page.$eval('#sheet .find-request', (e) => e.dataset.id), JONAS);
    assert.deepEqual(await texts(s.page, '.find-notes .chip.on'), []);
    await s.click('[data-act="find-answer"][data-v="1"]');
    assert.deepEqual(s.host.callsOf('ext').at(-1), { module: 'extras', action: 'find-answer', args: { id: JONAS, allow: true, note: '' } });
    assert.equal(await s.page.$eval('#sheet .find-sheet', (e) => e.dataset.id), JONAS);
    await s.check();
  });

  test('a withdrawn request closes; a request never covers another sheet and shows once it closes', async (t) => {
    const w = X.world({ finds: { [MIRA]: X.find({ incoming: true }) } });
    const s = await session(t, w);
    await s.page.waitForSelector('#sheet .find-request');
    delete w.snapshot.ext.extras.finds[MIRA];
    await s.changed();
    assert.equal(await s.page.$('#sheet .find-request'), null);
    assert.equal(await s.page.evaluate(() => sheetIsOpen()), false);

    // A person sheet is open: the request waits behind it, on every screen.
    await s.page.evaluate((x) => showPerson(x), SAM);
    w.snapshot.ext.extras.finds[JONAS] = X.find({ incoming: true });
    await s.changed();
    assert.ok(await s.page.$('#sheet .person-head'));
    assert.equal(await s.page.$('#sheet .find-request'), null);
    await s.page.keyboard.press('Escape');
    await s.changed();
    assert.equal(await s.page.$eval('#sheet .find-request', (e) => e.dataset.id), JONAS);
    // Over the chats screen too.
    await s.page.keyboard.press('Escape');
    await s.page.evaluate(() => goTab('chats'));
    assert.ok(await s.page.$('#sheet .find-request'));
    // Not on the welcome form.
    await s.page.keyboard.press('Escape');
    w.snapshot.onboarded = false;
    await s.changed();
    assert.equal(await s.page.$('#sheet .find-request'), null);
    await s.check();
  });
});

describe('person sheet, chat menu and profile', { skip }, () => {
  test('a long name is cut inside the find button, never past its edges', async (t) => {
    const w = X.world();
    const long = 'Mira of the Brightwater Harbour Authority and the Lighthouse Keepers Guild';
    for (const p of [...w.people, ...w.snapshot.nearby, ...w.snapshot.chats]) if (p.id === MIRA) p.name = long;
    const s = await session(t, w);
    await s.page.evaluate((x) => showPerson(x), MIRA);
    assert.match(await text(s.page, '#sheet .find-btn'), /^Find Mira of the .* nearby$/);
    assert.deepEqual(await escapees(s.page, '#sheet .find-btn'), []);
    assert.ok(await s.page.$eval('#sheet .find-btn', (b) => b.scrollWidth <= b.clientWidth + 0.5), 'the button holds its content');
    await screenshot(s.page, 'layout-find-button-long-name');
    await s.check();
  });

  test('crossed paths from 2, shared interests, the find button for accepted people only', async (t) => {
    const w = X.world({ crossed: { [MIRA]: 1, [JONAS]: 2 } });
    w.snapshot.me.interests = ['music', 'coffee', 'art'];
    w.people[1].interests = ['art', 'coffee'];
    w.people[2].accepted = false;
    w.people[2].interests = [];
    const s = await session(t, w);
    await s.page.evaluate((x) => showPerson(x), MIRA);
    assert.deepEqual(await texts(s.page, '#sheet .find-line'), ['You both like']);
    assert.deepEqual(await texts(s.page, '#sheet .find-box .chip.blue'), ['Coffee', 'Music']);
    assert.equal(await s.page.$$eval('#sheet .find-box .chip img', (e) => e.map((x) => x.getAttribute('src')).join()), 'assets/interest/music.webp');
    assert.equal(await text(s.page, '#sheet .find-btn'), 'Find Mira nearby');
    await s.page.evaluate((x) => showPerson(x), JONAS);
    assert.deepEqual(await texts(s.page, '#sheet .find-line'), ['Crossed paths 2 times this week', 'You both like']);
    await screenshot(s.page, 'find-person');
    // The extras keep the sheet's rhythm: neither touching the chips above nor leaving a double
    // space before the safety code (measured scrolled to the end, where the buttons that stay at
    // the foot of a tall sheet lie in their own place).
    for (const id of [MIRA, JONAS]) {
      await s.page.evaluate((x) => showPerson(x), id);
      const blocks = await s.page.$eval('#sheet .sheet-card', (c) => {
        c.scrollTop = c.scrollHeight;
        return [...c.children].filter((e) => getComputedStyle(e).position !== 'absolute').map((e) => ({ name: e.className, top: e.getBoundingClientRect().top, bottom: e.getBoundingClientRect().bottom }));
      });
      for (let i = 1; i < blocks.length; i++) {
        const gap = blocks[i].top - blocks[i - 1].bottom;
        assert.ok(gap >= 10 && gap <= 24, `${id}: ${gap} px between ${blocks[i - 1].name} and ${blocks[i].name}`);
      }
    }
    // Not accepted: no button; blocked: none either.
    await s.page.evaluate((x) => showPerson(x), SAM);
    assert.equal(await s.page.$('#sheet .find-btn'), null);
    assert.equal(await s.page.$('#sheet .find-box'), null);
    w.people[0].blocked = true;
    await s.page.evaluate((x) => showPerson(x), MIRA);
    assert.equal(await s.page.$('#sheet .find-btn'), null);
    w.people[0].blocked = false;
    // While live: "Finding Mira".
    w.snapshot.ext.extras.finds[MIRA] = X.live(Date.now(), { rssi: null, hops: 1 });
    await s.changed();
    await s.page.evaluate((x) => showPerson(x), MIRA);
    assert.equal(await text(s.page, '#sheet .find-btn'), 'Finding Mira');
    await s.check();
  });

  test('the chat menu offers to find the person second, only in an accepted one-to-one chat', async (t) => {
    const w = X.world();
    w.snapshot.chats.push(F.chatEntry({ id: '4444444444444444', name: 'Asker', request: true }));
    const s = await session(t, w);
    s.host.on('ext', extrasHandler());
    const menuOf = async (id) => {
      await s.page.evaluate((x) => openChat(x), id);
      await s.click('.convo-head [data-act="chat-menu"]');
      const items = await texts(s.page, '.menu-item');
      await s.page.keyboard.press('Escape');
      return items;
    };
    assert.deepEqual(await menuOf(MIRA), ['Start a game', 'Find Mira nearby', 'Pin', 'Archive', 'Clear chat', 'Block']);
    assert.ok(!(await menuOf('g:00000000000000aa')).some((x) => x.startsWith('Find')));
    assert.ok(!(await menuOf('4444444444444444')).some((x) => x.startsWith('Find')));
    await s.page.evaluate((x) => openChat(x), MIRA);
    await s.click('.convo-head [data-act="chat-menu"]');
    await s.click('.menu-item:has-text("Find Mira nearby")');
    assert.deepEqual(s.host.callsOf('ext').at(-1), { module: 'extras', action: 'find-ask', args: { id: MIRA } });
    assert.equal(await s.page.$eval('#sheet .find-sheet', (e) => e.dataset.id), MIRA);
    await s.check();
  });

  test('the count cards: 20 dots at most, singular words', async (t) => {
    const w = X.world({ met: 25, carrying: 3 });
    const s = await session(t, w);
    await s.page.evaluate(() => goTab('profile'));
    assert.equal(await text(s.page, '.count-crossed .find-big'), '25 people');
    assert.equal(await text(s.page, '.count-crossed .muted'), 'crossed paths, kept on this laptop');
    assert.deepEqual(await s.page.$$eval('.find-dots i', (d) => [d.length, d.filter((x) => x.classList.contains('on')).length]), [20, 20]);
    assert.equal(await text(s.page, '.count-carried'), '3messages carried for others');
    // The badge card comes first among the profile's extras.
    assert.deepEqual(await s.page.$$eval('.page-inner > .card', (c) => c.slice(-2).map((x) => x.className)), ['card', 'card badge-card']);
    await screenshot(s.page, 'find-profile');
    Object.assign(w.snapshot.ext.extras, { met: 1, carrying: 1 });
    await s.changed();
    assert.equal(await text(s.page, '.count-crossed .find-big'), '1 person');
    assert.deepEqual(await s.page.$$eval('.find-dots i.on', (d) => d.length), 1);
    assert.equal(await text(s.page, '.count-carried'), '1message carried for others');
    Object.assign(w.snapshot.ext.extras, { met: 0, carrying: 0 });
    await s.changed();
    assert.equal(await text(s.page, '.count-crossed .find-big'), '0 people');
    assert.equal(await text(s.page, '.count-carried'), '0messages carried for others');
    await s.check();
  });

  test('a person neither nearby nor in the chat list is named after one person call', async (t) => {
    const stranger = F.peer({ id: '5555555555555555', name: 'Quinn' });
    const w = X.world({ finds: { [stranger.id]: X.find({ incoming: true }) } });
    w.people.push(stranger);
    const s = await session(t, w);
    await s.page.waitForSelector('#sheet .find-request');
    // "Someone" until the answer, then the name; asked once over many renders.
    await s.page.waitForFunction(() => document.querySelector('.find-request h3').textContent === 'Quinn wants to find you');
    for (let i = 0; i < 3; i++) await s.changed();
    assert.equal(s.host.callsOf('person').filter((a) => a.id === stranger.id).length, 1);
    await s.check();
  });
});

describe('extras module missing', { skip }, () => {
  test('no extras part: empty counts, no request, the find actions toast the refusal', async (t) => {
    const w = F.world();
    delete w.snapshot.ext.extras;
    const s = await session(t, w);
    s.host.on('ext', () => {
      throw UNAVAILABLE;
    });
    await s.page.evaluate(() => goTab('profile'));
    assert.equal(await text(s.page, '.count-crossed .find-big'), '0 people');
    assert.equal(await text(s.page, '.count-carried'), '0messages carried for others');
    await s.page.evaluate((x) => showPerson(x), MIRA);
    await s.click('#sheet .find-btn');
    assert.equal(await text(s.page, '#toast'), UNAVAILABLE);
    assert.equal(await s.page.$('#sheet .find-sheet'), null);
    w.snapshot.ext = { extras: null };
    await s.changed();
    await s.page.evaluate(() => goTab('chats'));
    assert.ok(await s.page.$('.chat-row'));
    await s.check();
  });

  test('extras.js absent: the core screens draw, no find pieces, badges still name people', async (t) => {
    const w = X.world({ finds: { [MIRA]: X.find({ incoming: true }) }, met: 4 });
    w.snapshot.ext.badges = { officials: { [JONAS]: { name: 'Jonas V.', role: 'Tutor', issuer: 'Uni', gender: null, expires: 1900000000 } }, mine: null, lists: [] };
    const s = await session(t, w, { emptyFeatures: ['extras'] });
    assert.equal(await s.page.$('#sheet .find-request'), null);
    assert.equal(await s.page.$eval(`.blip[data-id="${JONAS}"] .tag`, (e) => [e.textContent, e.querySelectorAll('.seal').length].join()), 'Jonas V.,1');
    await s.page.evaluate((x) => showPerson(x), MIRA);
    assert.equal(await s.page.$('#sheet .find-btn'), null);
    await s.page.keyboard.press('Escape');
    await s.page.evaluate((x) => openChat(x), MIRA);
    await s.click('.convo-head [data-act="chat-menu"]');
    assert.deepEqual(await texts(s.page, '.menu-item'), ['Start a game', 'Pin', 'Archive', 'Clear chat', 'Block']);
    await s.page.keyboard.press('Escape');
    await s.page.evaluate(() => goTab('profile'));
    assert.equal(await s.page.$('.find-counts'), null);
    assert.ok(await s.page.$('#f-name'));
    await s.check();
  });
});

describe('hostile badges and extras parts', { skip }, () => {
  const EVIL = '<x-evil></x-evil><img src=x onerror="window.__pwned=1">"\'';
  const parts = [
    ['markup everywhere', {
      badges: { officials: { [MIRA]: { name: EVIL, role: EVIL, issuer: EVIL, gender: EVIL, expires: EVIL }, [EVIL]: { name: EVIL } }, mine: { name: EVIL, role: EVIL, issuer: EVIL, gender: null, expires: -1e20 } },
      extras: { finds: { [MIRA]: { ...X.find({ asked: true, declined: true }), note: EVIL }, [EVIL]: X.find({ incoming: true }), [JONAS]: X.live(Date.now(), { rssi: EVIL, hops: EVIL }) }, crossed: { [MIRA]: EVIL, [JONAS]: 1e9 }, met: EVIL, carrying: -5 },
    }],
    ['wrong types', {
      badges: { officials: [EVIL], mine: EVIL },
      extras: { finds: [1, 2], crossed: 'x', met: null, carrying: { a: 1 } },
    }],
    ['members of the wrong type', {
      badges: { officials: { [MIRA]: { name: 7, role: null }, [JONAS]: null, [SAM]: 'x' }, mine: { name: null } },
      extras: { finds: { [MIRA]: null, [JONAS]: 'x', [SAM]: { live: true, rssi: -60, accepted_at: 'x', until: null } }, crossed: JSON.parse('{"__proto__": 5, "constructor": 3}'), met: '25', carrying: 1.9 },
    }],
  ];
  for (const [name, ext] of parts) {
    test(name, async (t) => {
      const w = F.world();
      w.snapshot.ext = { ...w.snapshot.ext, ...ext };
      const s = await session(t, w);
      s.host.on('ext', () => null);
      const screens = [
        () => s.page.evaluate(() => goTab('radar')),
        () => s.page.evaluate((x) => showPerson(x), MIRA),
        () => s.page.evaluate((x) => showPerson(x), JONAS),
        () => s.page.evaluate(() => goTab('profile')),
        () => s.page.evaluate((x) => openChat(x), MIRA),
        // A request sheet may cover the page: the menu is opened by its function.
        () => s.page.evaluate(() => chatMenu(document.querySelector('.convo-head [data-act="chat-menu"]'), '1111111111111111')),
        async () => {
          await s.page.keyboard.press('Escape');
          await s.page.evaluate(() => {
            ui.findOpen = '1111111111111111';
            drawFindSheet();
          });
        },
        async () => {
          await s.page.evaluate(() => {
            ui.findOpen = '2222222222222222';
            drawFindSheet();
          });
        },
      ];
      for (const open of screens) {
        await open();
        await s.changed();
        assert.equal(await s.page.$('x-evil, [onerror], .evil'), null, name);
      }
      assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
      await sleep(50);
      await s.check();
    });
  }
});

describe('extras: axe and screenshots', { skip }, () => {
  for (const scheme of ['light', 'dark']) {
    test(`find sheet, request, person sheet and profile, ${scheme}`, async (t) => {
      const w = X.world({ finds: { [MIRA]: X.live(NOW, { rssi: -66, hops: 1 }) }, crossed: { [MIRA]: 3 }, met: 7, carrying: 12 });
      w.snapshot.me.interests = ['music'];
      const s = await session(t, w, { colorScheme: scheme, fixedTime: NOW });
      s.host.on('ext', extrasHandler());
      const check = async (screen) => {
        await screenshot(s.page, `extras-${screen}-${scheme}`);
        assert.deepEqual(await axeFindings(s.page, `extras ${screen}/${scheme}`), []);
      };
      await s.page.evaluate((x) => showPerson(x), MIRA);
      await check('person');
      await s.click('#sheet .find-btn');
      await s.page.waitForSelector('.find-distance');
      await check('find');
      await s.click('[data-act="find-close"]');
      w.snapshot.ext.extras.finds[JONAS] = X.find({ incoming: true });
      await s.changed();
      await s.page.waitForSelector('#sheet .find-request');
      await check('request');
      await s.page.keyboard.press('Escape');
      delete w.snapshot.ext.extras.finds[JONAS];
      await s.changed();
      await s.page.evaluate(() => goTab('profile'));
      await s.page.evaluate(() => document.querySelector('.find-counts').scrollIntoView());
      await check('profile');
      await s.page.setViewportSize({ width: 760, height: 760 });
      await screenshot(s.page, `extras-profile-760-${scheme}`);
      await s.check();
    });
  }
});
