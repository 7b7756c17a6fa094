// A file sent to a desktop whose disk is full, on two real korvane desktops without test hooks,
// each page in its own chromium, as a person sees it: Bob's media folder is a small file system of
// its own (a tmpfs mounted in a mount namespace of his process, `unshare -rm`), taken up by a
// filler file but for a few pages. Alice picks a file that cannot fit there:
// - Bob's bubble says "This file can't arrive: this computer's disk is full";
// - the disk stays full for about a minute, while Alice's sender backs off (it tries again after
//   8, 16 and 32 s without progress): until its try about a minute in has found no room either;
// - room comes back (the filler removed): the sentence is gone within 15 s (scaled to this
//   machine), long before the sender's next try (64 s later), and the file then arrives whole:
//   Save downloads exactly the bytes Alice sent;
// - until room came back Bob's page never showed the file done, nor Alice's it Delivered.
// The seconds from room to the sentence gone and to the file done are printed.
// Skips where a user and mount namespace cannot be made (CI runs as root, where they can).
import assert from 'node:assert/strict';
import { describe, test, before, after } from 'node:test';
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, statfsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assertClean, chromiumMissing, screenshot } from '../harness.mjs';
import { World, backendMissing, scaled, until } from '../backend.mjs';
import { step, openDesk, onboard, snap, pair, attach, download, endFlow } from './desk.mjs';

// Whether this process may make a user namespace with a mount namespace and mount a tmpfs in it.
function namespacesMissing() {
  const probe = spawnSync('unshare', ['-rm', 'sh', '-c', 'mount -t tmpfs -o size=64k korvane-probe "$0"', tmpdir()], { encoding: 'utf8' });
  if (probe.error) return `unshare cannot run here (${probe.error.code})`;
  if (probe.status !== 0) return `no user and mount namespace with a tmpfs here (unshare -rm: ${probe.stderr.trim() || `status ${probe.status}`})`;
  return null;
}

const skip = chromiumMissing() || backendMissing() || namespacesMissing() || false;

const TOPOLOGY = {
  defaults: { faults: { rate: 'unlimited' } },
  phones: [{ name: 'P', x: 1000, y: 0, profile: { name: 'Pat' } }],
  links: [],
};
const LONG_MS = 120000;
const NO_ROOM = "This file can't arrive: this computer's disk is full";
// Bob's disk: 1 MiB, of which the filler leaves 16 KiB: the transfer state and the first piece or
// two of the file are written, then nothing more. Without the filler the file fits.
const DISK_BYTES = 1024 * 1024;
const FREE_BYTES = 16 * 1024;
const FILLER = '.room-taken';
const FILE_BYTES = 512 * 1024;
const NAME = 'soundings.bin';
// The disk stays full from the sentence until the sender's first try this far into it: its third,
// about a minute in (8 + 16 + 32 s and the ticks between), the next one 64 s away. A try is seen
// as a new `last` of its record in the sender's transfer state, saved at its next tick, so by then
// the try's pieces have found the disk full.
const SPELL_MS = 50000;

// Starts a desktop with its media folder on a tmpfs of DISK_BYTES in a mount namespace of its
// own, filled but for FREE_BYTES; the shell execs the desktop, so the pid is the desktop's and
// the tmpfs is reached from outside as /proc/<pid>/root/<media folder>.
function onFullDisk(program, argv, dataDir) {
  const media = join(dataDir, 'media');
  mkdirSync(media, { recursive: true, mode: 0o700 });
  const script = `mount -t tmpfs -o size=${DISK_BYTES},mode=0700 korvane-disk "$0" && head -c ${DISK_BYTES - FREE_BYTES} /dev/zero >"$0/${FILLER}" && exec "$@"`;
  return ['unshare', ['-rm', 'sh', '-c', script, media, program, ...argv]];
}

// Records in d's page the first time (its clock, ms) anything matches `selector`, as window.__first[key].
const watch = (d, key, selector) =>
  d.page.evaluate(
    ([k, sel]) => {
      window.__first ??= {};
      const look = () => {
        if (window.__first[k] === undefined && document.querySelector(sel)) window.__first[k] = Date.now();
      };
      new MutationObserver(look).observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
      look();
    },
    [key, selector],
  );
const firstSeen = (d, key) => d.page.evaluate((k) => window.__first?.[k] ?? null, key);

// The time of the sender's last announcement of `fid` (its record's `last` in the transfer state
// file), or null.
function lastTry(d, fid) {
  try {
    const outgoing = JSON.parse(readFileSync(join(d.dataDir, 'media', '.transfers.json'), 'utf8')).outgoing;
    const key = Object.keys(outgoing).find((k) => k.startsWith(`${fid}|`));
    return key ? outgoing[key].last : null;
  } catch {
    return null;
  }
}

// The text in place of the file's size on the bubble `sel` (the sentence, the progress, the size).
const statusOf = (d, sel) => d.page.evaluate((s) => document.querySelector(`${s} .md-info > span`)?.textContent ?? null, sel);

describe('a file sent to a desktop whose disk is full', { skip }, () => {
  let world = null;
  const pages = [];
  let alice;
  let bob;

  before(async () => {
    world = new World(TOPOLOGY);
    await world.start();
    step('phone_sim ready; starting the desktops, Bob\'s media folder on a full disk');
    alice = await openDesk(await world.desktop('alice', 1000, 1));
    pages.push(alice);
    bob = await openDesk(await world.desktop('bob', 1001, 0, {}, [], 0, onFullDisk));
    pages.push(bob);
    await onboard(alice, 'Alice');
    await onboard(bob, 'Bob');
    await pair(alice, bob, LONG_MS);
  });

  // The tmpfs lives in Bob's mount namespace only: it goes with his process.
  after(() => endFlow(pages, world, assert));

  test('a minute of a full disk: the sentence goes within seconds of room and the file arrives whole', { timeout: 600000 }, async (t) => {
    const disk = `/proc/${bob.child.pid}/root${join(bob.dataDir, 'media')}`;
    const room = statfsSync(disk);
    const free = room.bavail * room.bsize;
    step(`Bob's disk: ${(free / 1024) | 0} KiB free of ${((room.blocks * room.bsize) / 1024) | 0} KiB`);
    assert.ok(free < FILE_BYTES, `the file cannot fit (${free} bytes free)`);

    const mine = `.msg.mine:has(.md-file b[title="${NAME}"])`;
    const theirs = `.msg.theirs:has(.md-file b[title="${NAME}"])`;
    await watch(bob, 'done', `${theirs} [data-act="media-save"]`);
    await watch(alice, 'delivered', `${mine} .meta .mark[title="Delivered"], ${mine} .meta .mark.read`);

    const bytes = randomBytes(FILE_BYTES);
    const file = join(world.path, NAME);
    writeFileSync(file, bytes);
    step('Alice picks the file in the browser\'s file picker');
    await attach(alice, 'file', file);
    await alice.page.waitForSelector(mine, { timeout: scaled(LONG_MS) });
    await bob.page.waitForSelector(theirs, { timeout: scaled(LONG_MS) });
    const id = (await bob.page.$eval(theirs, (el) => el.id)).slice('m-'.length);
    const fid = (await alice.page.$eval(mine, (el) => el.id)).slice('m-'.length);

    step('Bob\'s bubble says his disk is full');
    await bob.page.waitForFunction(([sel, want]) => document.querySelector(`${sel} .md-info > span`)?.textContent === want, [theirs, NO_ROOM], { timeout: scaled(LONG_MS) });
    assert.ok((await snap(bob)).ext.media.noRoom.includes(id), 'the snapshot lists the file in noRoom');
    await screenshot(bob.page, 'disk-full-no-room');

    const fullAt = Date.now();
    step(`the disk stays full until the sender's first try ${SPELL_MS / 1000} s or more into it`);
    let seen = lastTry(alice, fid);
    const tried = async () => {
      const last = lastTry(alice, fid);
      const fresh = last !== null && last !== seen;
      seen = last;
      return fresh && Date.now() - fullAt >= SPELL_MS;
    };
    await until(tried, 'the sender\'s try about a minute in', 2 * LONG_MS);
    step(`the disk was full for ${((Date.now() - fullAt) / 1000).toFixed(1)} s`);
    assert.equal(await statusOf(bob, theirs), NO_ROOM, 'still said while the disk is full');
    assert.equal(await firstSeen(bob, 'done'), null, 'Bob\'s page never showed the file done');
    assert.equal(await firstSeen(alice, 'delivered'), null, 'Alice\'s page never showed it Delivered');

    step('room comes back: the filler is removed');
    rmSync(join(disk, FILLER));
    const roomAt = Date.now();
    await bob.page.waitForFunction(([sel, want]) => document.querySelector(`${sel} .md-info > span`)?.textContent !== want, [theirs, NO_ROOM], { timeout: scaled(15000) });
    const goneS = (Date.now() - roomAt) / 1000;
    console.log(`# the sentence gone ${goneS.toFixed(1)} s after room came back`);
    await bob.page.waitForSelector(`${theirs} [data-act="media-save"]`, { timeout: scaled(LONG_MS) });
    const doneS = (Date.now() - roomAt) / 1000;
    console.log(`# the file done ${doneS.toFixed(1)} s after room came back`);
    await screenshot(bob.page, 'disk-full-arrived');

    step('Bob saves it: the bytes Alice sent');
    const saved = await download(bob, () => bob.page.click(`${theirs} [data-act="media-save"]`), scaled(LONG_MS));
    assert.equal(saved.name, NAME);
    assert.ok(saved.bytes.equals(bytes), `the bytes sent (${saved.bytes.length} of ${bytes.length} bytes saved)`);
    await alice.page.waitForSelector(`${mine} .meta .mark[title="Delivered"], ${mine} .meta .mark.read`, { timeout: scaled(LONG_MS) });
    assert.ok((await firstSeen(bob, 'done')) >= roomAt, 'done only once there was room');
    assert.ok((await firstSeen(alice, 'delivered')) >= roomAt, 'Delivered only once there was room');
    assert.equal(await bob.page.textContent('#toast'), '', 'no refusal shown');
    await assertClean(t, alice.page, alice.log, assert);
    await assertClean(t, bob.page, bob.log, assert);
  });
});
