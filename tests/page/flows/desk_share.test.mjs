// Two real korvane desktops (loopback hosts with their test hooks) meet through one simulated
// phone and share things in the real page:
// - a photo: Alice picks it in the browser's file picker (its bytes go to her host), Bob first sees
//   the blurred preview the message carries, then the photo itself, loaded from the same-origin
//   /kormedia/<id> address;
// - a vote on the nearby board: Alice posts it, the board carries it over the phone to Bob, Bob
//   votes, and the bars on Alice's card move to his choice.
// - a file: dropped on Bob's conversation through the host's drag route, it reaches Alice, who
//   saves it: in the browser that is a download, with the same bytes under the file's name.
// The photo is made at test time by a canvas in the page. Screenshots go to build/artifacts/page/.
import assert from 'node:assert/strict';
import { describe, test, before, after } from 'node:test';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { assertClean, chromiumMissing, screenshot } from '../harness.mjs';
import { World, backendMissing, scaled, until } from '../backend.mjs';
import { step, openDesk, onboard, snap, endFlow } from './desk.mjs';

const skip = chromiumMissing() || backendMissing() || false;

const TOPOLOGY = {
  defaults: { faults: { rate: 'unlimited' } },
  phones: [{ name: 'P', x: 1000, y: 0, profile: { name: 'Pat' } }],
  links: [],
};
const LONG_MS = 120000;

// A 960×640 picture with enough detail that its WebP takes a while to cross the mesh.
const PAINT = () => {
  const c = document.createElement('canvas');
  c.width = 960;
  c.height = 640;
  const ctx = c.getContext('2d');
  const g = ctx.createLinearGradient(0, 0, 960, 640);
  g.addColorStop(0, '#0082FC');
  g.addColorStop(1, '#FFB347');
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, 960, 640);
  let seed = 7;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let i = 0; i < 400; i++) {
    ctx.fillStyle = `hsla(${Math.floor(rand() * 360)}, 70%, 55%, 0.6)`;
    ctx.beginPath();
    ctx.arc(rand() * 960, rand() * 640, 4 + rand() * 40, 0, Math.PI * 2);
    ctx.fill();
  }
  return c.toDataURL('image/png').split(',')[1];
};

// Records, in order, each state the photo of the open conversation shows: "blur" (arriving, with
// its preview), "arriving" (no preview) and "photo" (the finished file).
const WATCH_PHOTO = () => {
  window.__photo = [];
  const note = () => {
    const el = document.querySelector('.msg .md-photo');
    if (!el) return;
    const state = el.classList.contains('arriving') ? (el.querySelector('.md-blur') ? 'blur' : 'arriving') : 'photo';
    if (window.__photo[window.__photo.length - 1] !== state) window.__photo.push(state);
  };
  new MutationObserver(note).observe(document.getElementById('main'), { subtree: true, childList: true, attributes: true });
  note();
};

// Posts a test route of the desktop's loopback host from its page (same origin), with the launch's
// token from the printed address as the bridge sends it.
const hostRoute = (d, path, body) =>
  d.page.evaluate(
    ([p, b, k]) => fetch(p, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Korvane-Token': k }, body: JSON.stringify(b) }).then((r) => r.status),
    [path, body, new URL(d.address).searchParams.get('k')],
  );

describe('two desktops share a photo, a file and a vote', { skip }, () => {
  let world = null;
  const pages = [];
  let alice;
  let bob;
  let aliceId;
  let bobId;

  before(async () => {
    world = new World(TOPOLOGY);
    await world.start();
    step('phone_sim ready; starting the desktops with their test hooks');
    alice = await openDesk(await world.desktop('alice', 1000, 1, {}, ['--test-hooks']));
    pages.push(alice);
    bob = await openDesk(await world.desktop('bob', 1001, 0, {}, ['--test-hooks']));
    pages.push(bob);
    await onboard(alice, 'Alice');
    await onboard(bob, 'Bob');
    aliceId = (await snap(alice)).id;
    bobId = (await snap(bob)).id;
    await until(async () => (await snap(alice)).nearby.some((p) => p.id === bobId) && (await snap(bob)).nearby.some((p) => p.id === aliceId), 'the desktops seeing each other', LONG_MS);
    await alice.page.evaluate((id) => window.__KORVANE__.invoke('accept', { id }), bobId);
    await bob.page.evaluate((id) => window.__KORVANE__.invoke('accept', { id }), aliceId);
  });

  after(() => endFlow(pages, world, assert));

  test('a photo picked in the browser: Bob sees the blurred preview, then the photo from kormedia', { timeout: 300000 }, async (t) => {
    const file = join(world.path, 'harbour.png');
    writeFileSync(file, Buffer.from(await alice.page.evaluate(PAINT), 'base64'));

    step('both open their conversation; Bob watches the photo');
    await alice.page.click('[data-act="tab"][data-tab="chats"]');
    await alice.page.evaluate((id) => openChat(id), bobId);
    await alice.page.waitForSelector('#compose');
    await bob.page.click('[data-act="tab"][data-tab="chats"]');
    await bob.page.evaluate((id) => openChat(id), aliceId);
    await bob.page.waitForSelector('#compose');
    await bob.page.evaluate(WATCH_PHOTO);

    // The phone passes Bob only a few kilobytes a second for now, so that the photo stays on its
    // way while the short message announcing it is already there.
    await world.simCommand({ cmd: 'link_faults', phone: 'P', central: 'bob', faults: { rate_up: 'unlimited', rate_down: 3000 } });
    step('Alice picks the photo in the browser\'s file picker');
    await alice.page.click('[data-act="attach-menu"]');
    const [chooser] = await Promise.all([alice.page.waitForEvent('filechooser'), alice.page.click('.menu [data-act="media-pick"][data-kind="photo"]')]);
    await chooser.setFiles(file);
    await alice.page.waitForSelector('.msg.mine .md-photo', { timeout: scaled(LONG_MS) });

    step('Bob: the blurred preview first');
    await bob.page.waitForSelector('.msg .md-photo.arriving .md-blur', { timeout: scaled(LONG_MS) });
    assert.match(await bob.page.getAttribute('.msg .md-photo .md-blur', 'src'), /^data:image\/webp;base64,UklGR/);
    await screenshot(bob.page, 'real-photo-arriving');
    await world.simCommand({ cmd: 'link_faults', phone: 'P', central: 'bob', faults: { rate: 'unlimited' } });

    step('Bob: then the photo from kormedia');
    await bob.page.waitForFunction(
      () => {
        const img = document.querySelector('.msg .md-photo:not(.arriving) img');
        return img && img.complete && img.naturalWidth > 0;
      },
      null,
      { timeout: scaled(LONG_MS) },
    );
    const shown = await bob.page.$eval('.msg .md-photo:not(.arriving) img', (img) => ({ src: img.getAttribute('src'), w: img.naturalWidth, h: img.naturalHeight }));
    assert.match(shown.src, /^\/kormedia\/[^/]+$/);
    assert.deepEqual([shown.w, shown.h], [960, 640]);
    assert.deepEqual(await bob.page.evaluate(() => window.__photo), ['blur', 'photo']);
    // The address answers the photo's own bytes, as WebP, to this page's session.
    const fetched = await bob.page.evaluate((src) => fetch(src).then(async (r) => ({ status: r.status, type: r.headers.get('Content-Type'), size: (await r.arrayBuffer()).byteLength })), shown.src);
    assert.equal(fetched.status, 200);
    assert.equal(fetched.type, 'image/webp');
    assert.ok(fetched.size > 1000, JSON.stringify(fetched));
    step(`the photo: ${fetched.size} bytes`);
    await screenshot(bob.page, 'real-photo');
    // Alice's own copy shows from her kormedia too.
    await alice.page.waitForFunction(() => {
      const img = document.querySelector('.msg.mine .md-photo:not(.arriving) img');
      return img && img.complete && img.naturalWidth === 960;
    });
    await assertClean(t, alice.page, alice.log, assert);
    await assertClean(t, bob.page, bob.log, assert);
  });

  test('a file dropped on Bob\'s conversation reaches Alice, who saves it as a download', { timeout: 300000 }, async (t) => {
    const lines = Array.from({ length: 120 }, (_, i) => `line ${i + 1}: the tide table for the harbour`).join('\n');
    const file = join(world.path, 'tide table.txt');
    writeFileSync(file, lines);
    await bob.page.click('[data-act="tab"][data-tab="chats"]');
    await bob.page.evaluate((id) => openChat(id), aliceId);
    await alice.page.click('[data-act="tab"][data-tab="chats"]');
    await alice.page.evaluate((id) => openChat(id), bobId);
    await bob.page.waitForSelector('#convo .convo');

    step('Bob drags the file over his conversation: the pane shows its outline; the drop sends it');
    const box = await bob.page.$eval('#convo .convo', (el) => {
      const r = el.getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
    });
    assert.equal(await hostRoute(bob, '/_shell/drag/enter', { paths: [file], position: box }), 204);
    await bob.page.waitForSelector('#convo .convo.md-drop');
    assert.equal(await hostRoute(bob, '/_shell/drag/drop', { paths: [file], position: box }), 204);
    await bob.page.waitForSelector('#convo .convo.md-drop', { state: 'detached' });
    await bob.page.waitForSelector('.msg.mine .md-file b[title="tide table.txt"]', { timeout: scaled(LONG_MS) });

    // In a browser there is no save dialog: Save downloads the file under its name.
    step('Alice gets it and saves it: the browser downloads it');
    const row = '.msg:not(.mine) .md-file:has(b[title="tide table.txt"])';
    await alice.page.waitForSelector(`${row} [data-act="media-save"]`, { timeout: scaled(LONG_MS) });
    const [download] = await Promise.all([
      alice.page.waitForEvent('download', { timeout: scaled(LONG_MS) }),
      alice.page.click(`${row} [data-act="media-save"]`),
    ]);
    assert.equal(download.suggestedFilename(), 'tide table.txt');
    assert.equal(readFileSync(await download.path(), 'utf8'), lines);
    await screenshot(alice.page, 'real-file');
    await assertClean(t, alice.page, alice.log, assert);
    await assertClean(t, bob.page, bob.log, assert);
  });

  test("Alice's vote on the board: Bob votes, Alice's bars move", { timeout: 300000 }, async (t) => {
    step('Alice posts a vote');
    await alice.page.click('[data-act="tab"][data-tab="here"]');
    await alice.page.click('[data-act="here-tab"][data-v="board"]');
    await alice.page.click('[data-act="board-new"]');
    await alice.page.click('[data-act="board-kind"][data-v="vote"]');
    await alice.page.fill('#b-title', 'Lunch today?');
    await alice.page.fill('#b-opt-0', 'Pizza');
    await alice.page.fill('#b-opt-1', 'Noodles');
    await alice.page.click('[data-act="board-publish"]');
    await alice.page.waitForFunction(() => document.getElementById('toast').textContent === 'Posted to the board');
    await alice.page.waitForSelector('.board-card .b-title');
    const postId = await alice.page.getAttribute('.board-card', 'data-id');
    await alice.page.click(`.board-card[data-id="${postId}"] [data-act="board-toggle"]`);
    const bars = (d) =>
      d.page.$$eval(`.board-card[data-id="${postId}"] .b-vote`, (els) => els.map((e) => `${e.querySelector('span').textContent}=${e.querySelector('b').textContent}@${e.querySelector('.b-bar').style.width}`));
    assert.deepEqual(await bars(alice), ['Pizza=0@0%', 'Noodles=0@0%']);

    step('the board carries it to Bob over the phone');
    await bob.page.click('[data-act="tab"][data-tab="here"]');
    await bob.page.click('[data-act="here-tab"][data-v="board"]');
    await bob.page.waitForSelector(`.board-card[data-id="${postId}"]`, { timeout: scaled(LONG_MS) });
    assert.equal(await bob.page.textContent(`.board-card[data-id="${postId}"] .b-title`), 'Lunch today?');
    await bob.page.click(`.board-card[data-id="${postId}"] [data-act="board-toggle"]`);
    await bob.page.click(`.board-card[data-id="${postId}"] .b-vote[data-v="1"]`);
    await bob.page.waitForSelector(`.board-card[data-id="${postId}"] .b-vote.on[data-v="1"]`);
    assert.deepEqual(await bars(bob), ['Pizza=0@0%', 'Noodles=1@100%']);
    await screenshot(bob.page, 'real-board-vote');

    step("Alice's bars move to Bob's choice");
    await until(async () => JSON.stringify(await bars(alice)) === JSON.stringify(['Pizza=0@0%', 'Noodles=1@100%']), "Bob's vote on Alice's bars", LONG_MS);
    assert.equal(await alice.page.textContent(`.board-card[data-id="${postId}"] .b-total`), '1 vote');
    await screenshot(alice.page, 'real-board-bars');
    await assertClean(t, alice.page, alice.log, assert);
    await assertClean(t, bob.page, bob.log, assert);
  });
});
