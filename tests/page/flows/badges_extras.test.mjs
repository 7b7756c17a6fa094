// The badges and extras screens on real processes: two `korvane` desktops in loopback mode meet
// through one simulated phone, two hops apart.
//
// With the test issuer's root key set, garbage pasted into the badge card's Install gives the back
// end's refusal in red, and "Show my code" shows the own code. Alice asks to find Bob: his request sheet shows over his radar, he
// allows, both find sheets go live with "2 hops away" (no direct link, so no distance), and
// Alice's Stop ends it on both. Screenshots go to build/artifacts/page/.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test, after } from 'node:test';
import { ROOT, assertClean, closeBrowser, chromiumMissing, screenshot } from '../harness.mjs';
import { World, backendMissing, scaled, until } from '../backend.mjs';
import { step, openDesk, onboard, say, snap } from './desk.mjs';

const skip = chromiumMissing() || backendMissing() || false;
after(() => closeBrowser());

const TOPOLOGY = {
  defaults: { faults: { rate: 'unlimited' } },
  phones: [{ name: 'P', x: 1000, y: 0, profile: { name: 'Pat' } }],
  links: [],
};

const findsOf = (d) => d.page.evaluate(() => (S && S.ext && S.ext.extras && S.ext.extras.finds) || {});
const sheetText = (d) => d.page.evaluate(() => document.querySelector('#sheet .find-sheet')?.textContent || '');

test('badge import refusal, and a find between two desktops from ask to stop', { skip, timeout: 540000 }, async (t) => {
  const world = new World(TOPOLOGY);
  const pages = [];
  t.after(async () => {
    for (const d of pages) await d.context.close().catch(() => {});
    const codes = await world.stop();
    for (const [name, code] of Object.entries(codes)) assert.equal(code, 0, `${name} ended with ${code}`);
  });
  await world.start();
  // The test issuer's root key (tools/tests/badge_issuer.py writes it with its vectors).
  const vectors = join(world.path, 'badges.json');
  execFileSync(process.env.KORVANE_PYTHON || '/usr/bin/python3', [join(ROOT, 'tools', 'tests', 'badge_issuer.py'), vectors]);
  const rootKey = JSON.parse(readFileSync(vectors, 'utf8')).root_key;
  const alice = await openDesk(await world.desktop('alice', 1000, 1, { 'badge-root.txt': rootKey + '\n' }));
  pages.push(alice);
  const bob = await openDesk(await world.desktop('bob', 1001, 0));
  pages.push(bob);
  await onboard(alice, 'Alice');
  await onboard(bob, 'Bob');
  const aliceId = (await snap(alice)).id;
  const bobId = (await snap(bob)).id;

  step('garbage in Install: the refusal in red; the own code');
  await alice.page.evaluate(() => goTab('profile'));
  await alice.page.click('[data-act="badge-paste"]');
  await alice.page.fill('#badge-text', 'this is not a credential');
  await alice.page.click('[data-act="badge-import"]');
  await alice.page.waitForSelector('.badge-note.bad');
  const refusal = await alice.page.textContent('.badge-note.bad');
  step(`refusal: "${refusal}"`);
  assert.ok(refusal.length > 0);
  assert.doesNotMatch(refusal, /root key/);
  assert.equal(await alice.page.inputValue('#badge-text'), 'this is not a credential');
  await screenshot(alice.page, 'real-badge-refused');
  await alice.page.click('.badge-card > .badge-buttons [data-act="badge-code"]');
  await alice.page.waitForSelector('.badge-code-text');
  assert.match(await alice.page.textContent('.badge-code-text'), /^korvane-id:\{"k":"[A-Za-z0-9_-]+","p":"[A-Za-z0-9_-]+","n":"Alice",/);

  step('the desktops meet and accept each other');
  await alice.page.evaluate(() => goTab('radar'));
  await alice.page.waitForSelector(`.blip[data-id="${bobId}"]`, { timeout: scaled(90000) });
  await alice.page.click(`.person-row [data-act="open"][data-id="${bobId}"]`);
  await say(alice, 'Hi Bob');
  await bob.page.click('[data-act="tab"][data-tab="chats"]');
  await bob.page.waitForSelector(`.chat-row[data-id="${aliceId}"]`, { timeout: scaled(90000) });
  await bob.page.click(`.chat-row[data-id="${aliceId}"]`);
  await bob.page.click('.request-bar [data-act="accept"]', { timeout: scaled(90000) });
  await bob.page.click('[data-act="tab"][data-tab="radar"]');

  step("Alice asks from Bob's person sheet; Bob's request sheet shows over his radar");
  await alice.page.click('[data-act="tab"][data-tab="radar"]');
  await alice.page.click(`.blip[data-id="${bobId}"]`);
  await alice.page.click('#sheet .find-btn');
  await alice.page.waitForSelector('#sheet .find-sheet');
  // Drawn at once from the snapshot it has, then again when the change arrives.
  await until(async () => /Waiting for Bob…/.test(await sheetText(alice)), 'Alice waiting for Bob', 30000);
  await bob.page.waitForSelector('#sheet .find-request', { timeout: scaled(90000) });
  assert.ok(await bob.page.$('.radar-page'));
  assert.equal(await bob.page.textContent('.find-request h3'), 'Alice wants to find you');
  await screenshot(bob.page, 'real-find-request');

  step('Bob allows: both live, two hops away');
  await bob.page.click('[data-act="find-answer"][data-v="1"]');
  await bob.page.waitForSelector('#sheet .find-sheet');
  for (const [d, other, name] of [[alice, bobId, 'Bob'], [bob, aliceId, 'Alice']]) {
    const entry = await until(async () => {
      const f = (await findsOf(d))[other];
      return f && f.live ? f : null;
    }, `a live find on ${d.name}`, 90000);
    assert.equal(entry.hops, 2);
    assert.equal(entry.rssi, null);
    // Past the 2.5 s of "said yes!", the sheet tells how far away, with no distance figure.
    await until(async () => (await sheetText(d)).includes(`${name} is 2 hops away`), `"2 hops away" on ${d.name}`, 30000);
    assert.match(await sheetText(d), /Shared for (10|9) min/);
    assert.equal(await d.page.$('.find-distance'), null);
  }
  await screenshot(alice.page, 'real-find-live');

  step('Alice stops: gone on both');
  await alice.page.click('#sheet [data-act="find-stop"]');
  assert.equal(await alice.page.$('#sheet .find-sheet'), null);
  await until(async () => !(bobId in (await findsOf(alice))) && !(aliceId in (await findsOf(bob))), 'the find ended on both', 90000);
  await until(async () => /Not finding Alice/.test(await sheetText(bob)), "Bob's sheet showing no find", 30000);

  for (const d of pages) await assertClean(t, d.page, d.log, assert);
});
