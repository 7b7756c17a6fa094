// Quotes on two real desktops (loopback hosts meeting over one simulated phone): Alice writes, Bob
// and Alice each reply quoting her message. Once she deletes it for everyone, both quotes read
// "Deleted message" on both sides, and its words are nowhere: not in either page (its markup, the
// snapshot, the chat view) nor in either database. Once she edits another quoted message, the
// quotes on both sides show the new words and the old ones are gone alike. Screenshots of the
// quotes at both window sizes, light and dark, go to build/artifacts/page/.
import assert from 'node:assert/strict';
import { test, after } from 'node:test';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { assertClean, closeBrowser, chromiumMissing, screenshot } from '../harness.mjs';
import { World, backendMissing, until } from '../backend.mjs';
import { SIZES } from '../boxes.mjs';
import { step, openDesk, onboard, say, snap } from './desk.mjs';

const skip = chromiumMissing() || backendMissing() || false;
after(() => closeBrowser());

const TOPOLOGY = {
  defaults: { faults: { rate: 'unlimited' } },
  phones: [{ name: 'P', x: 1000, y: 0, profile: { name: 'Pat' } }],
  links: [],
};

const SECRET = 'The spare key is under the blue flowerpot';
const OLD_PLACE = 'Meet at the north gate';
const NEW_PLACE = 'Meet at the south gate';

// Every value of every table of a desktop's database as text, read beside the running process.
const DUMP = `
import sqlite3, sys
db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)
for (table,) in db.execute("SELECT name FROM sqlite_master WHERE type='table'").fetchall():
    for row in db.execute('SELECT * FROM "%s"' % table):
        print(table, *[v.decode('latin-1') if isinstance(v, bytes) else v for v in row])
`;
const stored = (desk) => execFileSync(process.env.KORVANE_PYTHON || '/usr/bin/python3', ['-c', DUMP, join(desk.dataDir, 'korvane.db')], { encoding: 'utf8' });

// Everything the page holds: its markup, the snapshot and the open chat's view.
const pageText = (d) => d.page.evaluate(() => document.documentElement.outerHTML + JSON.stringify(S) + JSON.stringify(chatView));

const quotesOf = (d, id) => d.page.$$eval(`#msgs .quote[data-id="${id}"] span`, (els) => els.map((e) => e.textContent));
const ownIds = (d) => d.page.evaluate(() => (chatView && chatView.messages ? chatView.messages.filter((m) => m.mine).map((m) => m.id) : []));

async function tool(d, messageId, act) {
  await d.page.hover(`[id="m-${messageId}"] .msg-row`);
  await d.page.click(`[id="m-${messageId}"] [data-act="${act}"]`);
}

// Sends `text` from d's composer; resolves with the id of the new own message.
async function send(d, text) {
  const before = await ownIds(d);
  await say(d, text);
  return until(async () => (await ownIds(d)).find((id) => !before.includes(id)), `"${text}" in its sender's view`);
}

// Replies to `id` from d's page with `text`.
async function reply(d, id, text) {
  await tool(d, id, 'reply');
  await d.page.waitForSelector('.compose-bar');
  return send(d, text);
}

test('a quoted message deleted for everyone or edited: every quote follows it on both desktops', { skip, timeout: 540000 }, async (t) => {
  const world = new World(TOPOLOGY);
  const desks = [];
  t.after(async () => {
    for (const d of desks) await d.context.close().catch(() => {});
    const codes = await world.stop();
    for (const [name, code] of Object.entries(codes)) assert.equal(code, 0, `${name} ended with ${code}`);
  });
  await world.start();
  const alice = await openDesk(await world.desktop('alice', 1000, 1));
  desks.push(alice);
  const bob = await openDesk(await world.desktop('bob', 1001, 0));
  desks.push(bob);
  await onboard(alice, 'Alice');
  await onboard(bob, 'Bob');
  const aliceId = (await snap(alice)).id;
  const bobId = (await snap(bob)).id;
  await until(async () => (await snap(alice)).nearby.some((p) => p.id === bobId) && (await snap(bob)).nearby.some((p) => p.id === aliceId), 'the desktops seeing each other');
  await alice.page.evaluate((id) => window.__KORVANE__.invoke('accept', { id }), bobId);
  await bob.page.evaluate((id) => window.__KORVANE__.invoke('accept', { id }), aliceId);
  await alice.page.evaluate((id) => openChat(id), bobId);
  await bob.page.evaluate((id) => openChat(id), aliceId);
  await alice.page.waitForSelector('#compose');
  await bob.page.waitForSelector('#compose');

  step('Alice writes; Bob and Alice reply quoting it');
  const secret = await send(alice, SECRET);
  await bob.page.waitForSelector(`[id="m-${secret}"]`);
  await reply(bob, secret, 'Got it, thanks');
  await reply(alice, secret, 'Put it back after');
  for (const d of [alice, bob]) await until(async () => (await quotesOf(d, secret)).length === 2, `both quotes on ${d.name}`);
  assert.deepEqual(await quotesOf(bob, secret), [SECRET, SECRET]);

  step('Alice deletes it for everyone');
  await tool(alice, secret, 'delete');
  await alice.page.click('#sheet [data-act="delete-all"]');
  for (const d of [alice, bob]) {
    await until(async () => (await quotesOf(d, secret)).every((q) => q === 'Deleted message'), `"Deleted message" in both quotes on ${d.name}`);
    assert.deepEqual(await quotesOf(d, secret), ['Deleted message', 'Deleted message'], d.name);
    assert.ok(!(await pageText(d)).includes(SECRET), `the text nowhere in ${d.name}'s page`);
    assert.ok(!stored(d).includes(SECRET), `the text nowhere in ${d.name}'s database`);
  }
  for (const scheme of ['light', 'dark']) {
    for (const d of [alice, bob]) {
      await d.page.emulateMedia({ colorScheme: scheme });
      await d.page.evaluate(() => applyTheme());
      for (const v of SIZES) {
        await d.page.setViewportSize(v);
        await d.page.$eval(`#msgs .quote[data-id="${secret}"]`, (e) => e.scrollIntoView({ block: 'center' }));
        await screenshot(d.page, `real-quote-deleted-${d.name}-${scheme}-${v.width}`);
      }
    }
  }
  for (const d of [alice, bob]) {
    await d.page.emulateMedia({ colorScheme: 'light' });
    await d.page.evaluate(() => applyTheme());
    await d.page.setViewportSize(SIZES[0]);
  }

  step('Alice edits a message Bob quoted');
  const place = await send(alice, OLD_PLACE);
  await bob.page.waitForSelector(`[id="m-${place}"]`);
  await reply(bob, place, 'See you there');
  await until(async () => (await quotesOf(alice, place)).length === 1, 'the quote on Alice');
  await tool(alice, place, 'edit');
  await alice.page.waitForSelector('.compose-bar');
  await alice.page.fill('#compose', NEW_PLACE);
  await alice.page.press('#compose', 'Enter');
  for (const d of [alice, bob]) {
    await until(async () => (await quotesOf(d, place)).join() === NEW_PLACE, `the edited words in the quote on ${d.name}`);
    assert.ok(!(await pageText(d)).includes(OLD_PLACE), `the old words nowhere in ${d.name}'s page`);
    assert.ok(!stored(d).includes(OLD_PLACE), `the old words nowhere in ${d.name}'s database`);
  }
  await screenshot(bob.page, 'real-quote-edited-bob');
  for (const d of desks) await assertClean(t, d.page, d.log, assert);
});
