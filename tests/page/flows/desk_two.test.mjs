// Two real korvane processes on one simulated world: desktops are centrals only, so they meet
// over the one phone, two hops apart. Chess: Alice invites Bob from the chess page, Bob accepts
// from his invitations, Alice plays e2e4, and both boards show the pawn on e4. KORVANE_BIN and
// KORVANE_PHONE_SIM name the binaries (CTest passes them); without them the suite skips.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { openPage, assertClean, closeBrowser, chromiumMissing } from '../harness.mjs';
import { World, scaled, until } from '../backend.mjs';

const BIN = process.env.KORVANE_BIN || '';
const SIM = process.env.KORVANE_PHONE_SIM || '';
const skip = chromiumMissing() || (!existsSync(BIN) || !existsSync(SIM) ? 'KORVANE_BIN and KORVANE_PHONE_SIM must name the built binaries' : false);
const WAIT_MS = 60000; // on an idle machine: scaled() to this one
const TOPOLOGY = { defaults: { faults: { rate: 'unlimited' } }, phones: [{ name: 'P', x: 1000, y: 0, profile: { name: 'Pat' } }], links: [] };

let world = null;

async function stopAll() {
  await closeBrowser();
  if (world) await world.stop();
}

// Pages live for the whole suite: the tests follow one story.
async function onboard(t, address, name) {
  const { page, log } = await openPage();
  page.setDefaultTimeout(scaled(30000));
  await page.goto(address);
  await page.waitForSelector('.welcome #f-name', { timeout: scaled(WAIT_MS) });
  await page.fill('#f-name', name);
  await page.click('.welcome [data-act="save-profile"]');
  await page.waitForSelector('#rail .nav-btn', { timeout: scaled(WAIT_MS) });
  return { page, log };
}

const snapshotOf = (page) => page.evaluate(() => window.__KORVANE__.invoke('snapshot', {}));

describe('two desktops', { skip }, () => {
  let addresses;
  before(async () => {
    world = new World(TOPOLOGY);
    await world.start();
    addresses = [(await world.desktop('alice', 1000, 1)).address, (await world.desktop('bob', 1001, 0)).address];
  });
  after(stopAll);

  let alice;
  let bob;
  let aliceId;
  let bobId;

  test('they meet and accept each other', async (t) => {
    alice = await onboard(t, addresses[0], 'Alice');
    bob = await onboard(t, addresses[1], 'Bob');
    aliceId = (await snapshotOf(alice.page)).id;
    bobId = (await snapshotOf(bob.page)).id;
    await until(async () => (await snapshotOf(alice.page)).nearby.some((p) => p.id === bobId) && (await snapshotOf(bob.page)).nearby.some((p) => p.id === aliceId), 'the desktops seeing each other');
    await alice.page.evaluate((id) => window.__KORVANE__.invoke('accept', { id }), bobId);
    await bob.page.evaluate((id) => window.__KORVANE__.invoke('accept', { id }), aliceId);
  });

  test('chess: invite, accept, e2e4 on both boards', async (t) => {
    // Alice invites Bob from the chess page once he is game-ready there.
    await alice.page.click('[data-act="tab"][data-tab="games"]');
    await alice.page.click('.gm-poster[data-v="chess"]');
    await until(async () => {
      await alice.page.evaluate(() => gamesLoad());
      return alice.page.$(`[data-act="gm-chess-invite"][data-id="${bobId}"]`);
    }, 'Bob ready to play on Alice\'s chess page');
    await alice.page.click(`[data-act="gm-chess-invite"][data-id="${bobId}"]`);
    await alice.page.click('[data-act="gm-chess-invite-now"]');
    await alice.page.waitForSelector('.gm-chess', { timeout: scaled(WAIT_MS) });

    // Bob accepts from his invitations and sees the board from Black's side.
    await bob.page.click('[data-act="tab"][data-tab="games"]');
    await until(async () => {
      await bob.page.evaluate(() => gamesLoad());
      return bob.page.$('.gm-invite [data-a="accept"]');
    }, 'the invitation on Bob\'s library');
    await bob.page.click('.gm-invite [data-a="accept"]');
    await bob.page.waitForSelector('.gm-chess', { timeout: scaled(WAIT_MS) });
    assert.equal(await bob.page.$eval('.gm-sq', (e) => e.dataset.sq), 'h1');

    // Alice's move reaches both boards.
    await until(async () => {
      await alice.page.evaluate(() => gamesLoad());
      return alice.page.$('.gm-chess.live');
    }, 'Alice\'s board taking moves');
    await alice.page.click('[data-sq="e2"]');
    await alice.page.click('[data-sq="e4"]');
    for (const side of [alice.page, bob.page]) {
      await until(async () => {
        await side.evaluate(() => gamesLoad());
        return (await side.getAttribute('[data-sq="e4"]', 'aria-label')) === 'e4, White pawn';
      }, 'the pawn on e4');
      assert.equal(await side.getAttribute('[data-sq="e2"]', 'aria-label'), 'e2');
    }
    await until(async () => (await bob.page.textContent('.gm-status b')) === 'Your turn', 'Bob to move');
    await assertClean(t, alice.page, alice.log, assert);
    await assertClean(t, bob.page, bob.log, assert);
  });
});
