// Official badges in the page (badges.js, styles in extras.css) against the mocked host: verified
// names and one seal per name whatever the number of redraws, the person sheet's chip, the
// profile's badge card (paste box, code, copy, import notes, removal), the module missing, and
// axe and screenshots on its screens.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { session, skip } from '../session.mjs';
import { screenshot } from '../harness.mjs';
import * as F from '../fixtures.mjs';
import * as B from './fixtures_badges.mjs';
import { axeFindings } from './axe_findings.mjs';
import { SIZES, sizeName, box, boxes, inside, onTop } from '../boxes.mjs';

const MIRA = F.peer().id;
const GROUP = 'g:00000000000000aa';
const UNAVAILABLE = "This feature isn't available yet.";

const seals = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.querySelectorAll('.seal').length));
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

async function openProfile(s) {
  await s.page.evaluate(() => goTab('profile'));
  await s.page.waitForSelector('.badge-card');
}

describe('verified names and seals', { skip }, () => {
  test('every list shows the verified name with one seal, however often the page redraws', async (t) => {
    const w = B.world();
    w.snapshot.ext.badges.officials[MIRA].gender = 'f';
    const s = await session(t, w);
    // Radar: blip tag and the list of people around.
    for (let i = 0; i < 3; i++) await s.changed();
    const blip = await s.page.$eval(`.blip[data-id="${MIRA}"] .tag`, (e) => ({ text: e.textContent, seals: e.querySelectorAll('.seal').length, size: e.querySelector('.seal').width }));
    assert.deepEqual(blip, { text: 'Mira Quell', seals: 1, size: 12 });
    const row = await s.page.$eval(`.person-row:has([data-id="${MIRA}"]) .name-line`, (e) => ({ text: e.textContent, seals: e.querySelectorAll('.seal').length, size: e.querySelector('.seal').width }));
    assert.deepEqual(row, { text: 'Mira Quell', seals: 1, size: 15 });
    // Others keep their names and get no seal.
    assert.deepEqual(await seals(s.page, `.blip:not([data-id="${MIRA}"]) .tag`), [0, 0]);
    assert.equal(await s.page.evaluate((id) => S.nearby.find((p) => p.id === id).gender, MIRA), 'f');

    // Chat list and conversation head, then the group's sender lines.
    await s.page.evaluate((id) => openChat(id), MIRA);
    for (let i = 0; i < 3; i++) await s.changed();
    assert.deepEqual(await seals(s.page, `.chat-row[data-id="${MIRA}"] .row-top`), [1]);
    assert.match(await text(s.page, `.chat-row[data-id="${MIRA}"] .row-text b`), /^Mira Quell/);
    assert.deepEqual(await seals(s.page, '.convo-head .name-line'), [1]);
    assert.equal(await text(s.page, '.convo-head .name-btn'), 'Mira Quell');
    assert.deepEqual(await seals(s.page, `.chat-row:not([data-id="${MIRA}"]) .row-top`), [0, 0]);
    await s.page.evaluate((id) => openChat(id), GROUP);
    await s.changed();
    assert.equal(await text(s.page, '#m-b0000001 .sender'), 'Mira Quell');
    assert.equal(await text(s.page, '#m-b0000002 .sender'), '🐼 Jonas');

    // The badge is revoked: the typed name is back at the next render, with no seal.
    w.snapshot.ext.badges.officials = {};
    await s.changed();
    assert.match(await text(s.page, `.chat-row[data-id="${MIRA}"] .row-text b`), /^Mira$/);
    assert.deepEqual(await seals(s.page, '.chat-row .row-top'), [0, 0, 0]);
    await s.check();
  });

  test('a badge proven while the chat is open shows at the next refresh', async (t) => {
    const w = B.world({ officials: {} });
    const s = await session(t, w);
    await s.page.evaluate((id) => openChat(id), MIRA);
    assert.equal(await text(s.page, '.convo-head .name-btn'), 'Mira');
    w.snapshot.ext.badges.officials[MIRA] = B.badge();
    await s.changed();
    assert.equal(await text(s.page, '.convo-head .name-btn'), 'Mira Quell');
    assert.deepEqual(await seals(s.page, '.convo-head .name-line'), [1]);
    // Quotes and senders of the open view take the verified name from its names map.
    assert.equal(await s.page.evaluate((id) => chatView.names[id], MIRA), 'Mira Quell');
    await s.check();
  });

  test("the person sheet: a chip with role and issuer, the heading the verified name and a large seal", async (t) => {
    const w = B.world();
    const s = await session(t, w);
    await s.click(`.blip[data-id="${MIRA}"]`);
    await s.page.waitForSelector('#sheet .badge-chip');
    assert.equal(await text(s.page, '#sheet .badge-chip'), 'Mayor of Brightwater · verified by Brightwater Council');
    assert.equal(await s.page.$eval('#sheet .badge-chip .seal', (e) => e.width), 18);
    const head = await s.page.$eval('#sheet .person-head h2', (e) => ({ text: e.textContent, seals: [...e.querySelectorAll('.seal')].map((x) => [x.width, x.alt, x.title]) }));
    assert.deepEqual(head, { text: 'Mira Quell', seals: [[22, 'Official', 'Official']] });
    // One name on the whole sheet: the safety text and the find button say the verified one too.
    assert.match(await text(s.page, '#sheet .safety p'), /the ones on Mira Quell's screen/);
    assert.equal(await text(s.page, '#sheet .find-btn'), 'Find Mira Quell nearby');
    // The chip leads the sheet's extras.
    assert.equal(await s.page.$eval('#sheet .badge-chip', (e) => e.previousElementSibling.className), 'chips');
    await screenshot(s.page, 'badge-person');
    await s.page.keyboard.press('Escape');
    await s.click(`.blip[data-id="${'2222222222222222'}"]`);
    assert.equal(await s.page.$('#sheet .badge-chip'), null);
    await s.check();
  });
});

describe('seals beside long names', { skip }, () => {
  // The seal follows the name as a sibling that never shrinks: a long verified name is cut with an
  // ellipsis, and the seal stays whole inside its row, on top of whatever is under it.
  const LONG = 'Mira Official of the Brightwater Harbour Authority and the Lighthouse Keepers Guild';
  for (const v of SIZES) {
    test(`a long verified name keeps its seal in every list at ${sizeName(v)}`, async (t) => {
      const w = B.world({ officials: { [MIRA]: B.badge({ name: LONG }) } });
      const s = await session(t, w, { viewport: v });
      await s.changed();
      const places = [
        [`.person-row:has([data-id="${MIRA}"])`, `.person-row:has([data-id="${MIRA}"]) .name-line > b`],
        [`.blip[data-id="${MIRA}"] .tag`, `.blip[data-id="${MIRA}"] .tag-name`],
      ];
      const check = async (row, name) => {
        const seal = `${row} .seal`;
        assert.equal(await s.page.locator(seal).count(), 1, `one seal in ${row}`);
        const sb = await box(s.page, seal);
        assert.ok(sb.width >= 12 && sb.height >= 12, `${row}: a whole seal ${JSON.stringify(sb)}`);
        assert.ok(inside(sb, await box(s.page, row)), `${row}: the seal inside its row`);
        assert.ok(await onTop(s.page, seal), `${row}: nothing covers the seal`);
        // The name gives way: cut with an ellipsis, never over the seal.
        const nb = await box(s.page, name);
        assert.ok(nb.right <= sb.left + 0.5, `${row}: the name ends before the seal`);
        assert.ok(await s.page.$eval(name, (e) => e.scrollWidth > e.clientWidth && getComputedStyle(e).textOverflow === 'ellipsis'), `${row}: the long name is ellipsized`);
      };
      for (const [row, name] of places) await check(row, name);
      await screenshot(s.page, `layout-seal-radar-${v.width}`);
      await s.page.evaluate(() => goTab('chats'));
      await s.page.evaluate((id) => openChat(id), MIRA);
      await s.changed();
      await check(`.chat-row[data-id="${MIRA}"]`, `.chat-row[data-id="${MIRA}"] .row-top > b`);
      await check('.convo-head', '.convo-head .name-btn');
      // The row's time and the head's buttons stay where they were, beside the seal.
      const time = await box(s.page, `.chat-row[data-id="${MIRA}"] time`);
      assert.ok(time.left >= (await box(s.page, `.chat-row[data-id="${MIRA}"] .seal`)).right, 'the time after the seal');
      for (const b of await boxes(s.page, '.convo-head > .icon-btn')) assert.ok(inside(b, await box(s.page, '.convo-head')), 'head buttons inside the head');
      await screenshot(s.page, `layout-seal-chats-${v.width}`);
      await s.check();
    });
  }
});

describe('the profile badge card', { skip }, () => {
  test('without a badge: get verified, code asked once, shown and hidden, copied', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    s.host.on('ext', B.handler());
    await s.page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await openProfile(s);
    assert.equal(await text(s.page, '.badge-title'), 'Get verified');
    assert.deepEqual(await s.page.$$eval('.badge-card > .badge-buttons button', (b) => b.map((x) => [x.textContent, x.className])), [
      ['Show my code', 'pill blue'],
      ['Paste', 'pill grey'],
    ]);
    await s.click('[data-act="badge-code"]');
    assert.equal(await text(s.page, '.badge-code-text'), B.CODE);
    assert.equal(await s.page.$eval('.badge-code .label', (e) => e.textContent), 'Your Korvane code');
    await s.click('[data-act="badge-copy"]');
    assert.equal(await text(s.page, '#toast'), 'Copied');
    assert.equal(await s.page.evaluate(() => navigator.clipboard.readText()), B.CODE);
    await screenshot(s.page, 'badge-code');
    // "Hide", then "Show my code" twice: asked once more, then hidden without asking.
    await s.click('.badge-code [data-act="badge-code"]');
    assert.equal(await s.page.$('.badge-code'), null);
    await s.click('[data-act="badge-code"]');
    await s.click('.badge-card > .badge-buttons [data-act="badge-code"]');
    assert.equal(await s.page.$('.badge-code'), null);
    assert.equal(s.host.callsOf('ext').filter((a) => a.action === 'code').length, 2);
    assert.deepEqual(s.host.callsOf('ext')[0], { module: 'badges', action: 'code', args: {} });
    await s.check();
  });

  test('without a badge authority key: the card says badges cannot be verified, with no code or paste', async (t) => {
    const w = F.world();
    w.snapshot.ext.badges = B.part({ canVerify: false });
    const s = await session(t, w);
    s.host.on('ext', B.handler());
    await openProfile(s);
    assert.equal(await text(s.page, '.badge-top .muted'), "Badges can't be verified on this installation");
    assert.equal(await s.page.$$eval('.badge-card button', (b) => b.length), 0);
    await s.check();
  });

  test('a refused copy says so', async (t) => {
    const s = await session(t, F.world());
    s.host.on('ext', B.handler());
    await openProfile(s);
    await s.page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
    });
    await s.click('[data-act="badge-code"]');
    await s.click('[data-act="badge-copy"]');
    assert.equal(await text(s.page, '#toast'), "Couldn't copy: select the text instead");
    await s.check();
  });

  test('paste box: blank Install sends nothing, half-pasted text and focus survive a redraw, refusals and success notes', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    const imported = [];
    s.host.on(
      'ext',
      B.handler({
        import: (args) => {
          imported.push(args.text);
          return imported.length === 1 ? { ok: false, msg: 'Invalid issuer appointment' } : { ok: true, msg: 'Revocation list installed. It will spread to everyone you meet.' };
        },
      }),
    );
    await openProfile(s);
    await s.click('[data-act="badge-paste"]');
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'badge-text');
    assert.equal(await s.page.getAttribute('#badge-text', 'placeholder'), 'Paste the credential your issuer sent');

    // Only white space: the refusal under the card, nothing sent.
    await s.page.fill('#badge-text', '   \n ');
    await s.click('[data-act="badge-import"]');
    assert.equal(await text(s.page, '.badge-note.bad'), 'Paste the credential you were sent first.');
    assert.equal(imported.length, 0);

    // Half pasted, with the caret inside: a redraw of the profile page (a new name in the
    // snapshot rewrites it) keeps the text, the focus and the selection.
    await s.page.fill('#badge-text', 'korvane-cred:abc');
    await s.page.evaluate(() => document.getElementById('badge-text').setSelectionRange(3, 5));
    w.snapshot.me.name = 'Alex B';
    await s.page.evaluate(async () => {
      S = await call('snapshot');
      renderProfile();
    });
    await s.page.waitForFunction(() => document.querySelector('.head h1').textContent.startsWith('Alex B'));
    assert.deepEqual(await s.page.evaluate(() => {
      const box = document.getElementById('badge-text');
      return [box.value, document.activeElement === box, box.selectionStart, box.selectionEnd];
    }), ['korvane-cred:abc', true, 3, 5]);

    // A refusal is a result: red, the box stays with its text.
    await s.click('[data-act="badge-import"]');
    assert.equal(await text(s.page, '.badge-note.bad'), 'Invalid issuer appointment');
    assert.equal(await s.page.inputValue('#badge-text'), 'korvane-cred:abc');
    await screenshot(s.page, 'badge-refused');
    // Accepted: green, the box closed, a refresh followed.
    const before = s.host.callsOf('snapshot').length;
    await s.click('[data-act="badge-import"]');
    assert.equal(await text(s.page, '.badge-note.ok'), 'Revocation list installed. It will spread to everyone you meet.');
    assert.equal(await s.page.$('#badge-text'), null);
    assert.ok(s.host.callsOf('snapshot').length > before);
    assert.deepEqual(imported, ['korvane-cred:abc', 'korvane-cred:abc']);
    // Opening the box again clears the note.
    await s.click('[data-act="badge-paste"]');
    assert.equal(await s.page.$('.badge-note'), null);
    assert.equal(await s.page.inputValue('#badge-text'), '');
    await s.click('[data-act="badge-paste"][data-v="close"]');
    assert.equal(await s.page.$('#badge-text'), null);
    await s.check();
  });

  test('with a badge: role, issuer, tiles, renew, and removal after confirming', async (t) => {
    const w = B.world({ mine: B.badge({ name: 'Alex Official', role: 'Head librarian', issuer: 'City Library' }) });
    const s = await session(t, w);
    s.host.on('ext', B.handler());
    await openProfile(s);
    assert.equal(await text(s.page, '.badge-title'), 'Head librarian');
    assert.equal(await s.page.$eval('.badge-top .seal', (e) => e.width), 40);
    assert.match(await text(s.page, '.badge-top p'), /^Verified by City Library$/);
    assert.deepEqual(await s.page.$$eval('.badge-tile', (t) => t.map((x) => x.textContent)), ['Shown asAlex Official', 'Valid untilJun 30, 2027']);
    assert.match(await text(s.page, '.badge-card'), /can't be faked, copied to another device or kept after revocation/);
    assert.deepEqual(await s.page.$$eval('.badge-card > .badge-buttons button', (b) => b.map((x) => x.textContent)), ['Renew', 'Remove', 'Show my code']);
    await screenshot(s.page, 'badge-mine');
    await s.click('[data-act="badge-paste"]');
    assert.ok(await s.page.$('#badge-text'));
    await s.click('[data-act="badge-remove"]');
    assert.equal(await text(s.page, '#sheet .sheet-title'), 'Remove official badge?');
    assert.equal(await text(s.page, '#sheet .sheet-text'), 'People nearby will see you as a regular account. You can paste the credential again later.');
    assert.deepEqual(await s.page.$$eval('#sheet .sheet-buttons button', (b) => b.map((x) => [x.textContent, x.className])), [
      ['Cancel', 'pill grey'],
      ['Remove', 'pill red'],
    ]);
    assert.equal(s.host.callsOf('ext').filter((a) => a.action === 'remove').length, 0);
    await s.click('#sheet [data-act="badge-remove-now"]');
    assert.equal(await s.page.$('#sheet .sheet-card'), null);
    assert.deepEqual(s.host.callsOf('ext').at(-1), { module: 'badges', action: 'remove', args: {} });
    await s.check();
  });
});

describe('badges module missing', { skip }, () => {
  test('no badges part: no seals, the card offers to get verified, its actions toast the refusal', async (t) => {
    const w = F.world();
    delete w.snapshot.ext.badges;
    const s = await session(t, w);
    s.host.on('ext', () => {
      throw UNAVAILABLE;
    });
    assert.equal(await s.page.$$eval('.seal', (e) => e.length), 0);
    await openProfile(s);
    assert.equal(await text(s.page, '.badge-title'), 'Get verified');
    await s.click('[data-act="badge-code"]');
    assert.equal(await text(s.page, '#toast'), UNAVAILABLE);
    assert.equal(await s.page.$('.badge-code'), null);
    await s.click('[data-act="badge-paste"]');
    await s.page.fill('#badge-text', 'anything');
    await s.click('[data-act="badge-import"]');
    assert.equal(await text(s.page, '#toast'), UNAVAILABLE);
    // A null part draws the same.
    w.snapshot.ext.badges = null;
    await s.changed();
    await s.page.evaluate(() => goTab('chats'));
    assert.equal(await s.page.$$eval('.seal', (e) => e.length), 0);
    await s.check();
  });

  test('badges.js absent: the core screens and the extras still draw, with no badge pieces', async (t) => {
    const w = B.world();
    const s = await session(t, w, { emptyFeatures: ['badges'] });
    assert.equal(await s.page.$eval(`.blip[data-id="${MIRA}"] .tag`, (e) => e.textContent), 'Mira');
    await s.page.evaluate((id) => openChat(id), MIRA);
    assert.equal(await text(s.page, '.convo-head .name-btn'), 'Mira');
    await s.click('.convo-head [data-act="person"].av-btn');
    await s.page.waitForSelector('#sheet .find-btn');
    assert.equal(await s.page.$('#sheet .badge-chip'), null);
    assert.equal(await text(s.page, '#sheet .find-btn'), 'Find Mira nearby');
    await s.page.keyboard.press('Escape');
    await s.page.evaluate(() => goTab('profile'));
    await s.page.waitForSelector('.find-counts');
    assert.equal(await s.page.$('.badge-card'), null);
    await s.check();
  });
});

describe('badges: axe and screenshots', { skip }, () => {
  for (const scheme of ['light', 'dark']) {
    test(`profile card and person chip, ${scheme}`, async (t) => {
      const w = B.world({ mine: B.badge() });
      const s = await session(t, w, { colorScheme: scheme });
      s.host.on('ext', B.handler());
      await openProfile(s);
      await s.click('[data-act="badge-paste"]');
      await s.click('[data-act="badge-code"]');
      await s.page.fill('#badge-text', 'x');
      await s.click('[data-act="badge-import"]');
      await screenshot(s.page, `badge-profile-${scheme}`);
      assert.deepEqual(await axeFindings(s.page, `badges profile/${scheme}`), []);
      await s.page.evaluate(() => goTab('radar'));
      await s.click(`.blip[data-id="${MIRA}"]`);
      await s.page.waitForSelector('#sheet .badge-chip');
      await screenshot(s.page, `badge-person-${scheme}`);
      assert.deepEqual(await axeFindings(s.page, `badges person/${scheme}`), []);
      await s.check();
    });
  }
});
