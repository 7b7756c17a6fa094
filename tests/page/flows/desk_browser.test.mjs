// Two real korvane desktops in loopback mode, without their test hooks, each page in its own
// chromium, as a person uses them from a browser:
// - a photo and a file picked through the attach menu (the browser's own file picker) and a file
//   dropped on the conversation reach the other desktop: their bytes go from the page to its host,
//   which sends them as the window sends a picked path;
// - Save on a received file's bubble and in the photo viewer is a browser download of the file's
//   bytes under its name, answered as an attachment that is never shown as a page of the host;
// - a received file and photo moved away from the media folder are shown as no longer on this
//   computer; moved back, they are shown again without a reload;
// - a file and a photo whose ids on the wire another sender's texts held first (the phone's,
//   sealed by hand) arrive under ids of their own, show done, open in the viewer and save whole;
// - the program stopped under an open page: a text typed and sent stays in the field, the failure's
//   sentence shows, and the page says the program has stopped and how to start it again, in its
//   own row above the conversation's header; the tabs switch to what the page last knew or say
//   why they cannot;
// - the program started again on the same port: the old page, refused under the new key, says
//   that Korvane runs again and that its new address is the one to open, and that address works.
// Screenshots go to build/artifacts/page/.
import assert from 'node:assert/strict';
import { describe, test, before, after } from 'node:test';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { assertClean, chromiumMissing, screenshot } from '../harness.mjs';
import { box, overlap, inside, viewport } from '../boxes.mjs';
import { World, backendMissing, scaled, until } from '../backend.mjs';
import { step, openDesk, onboard, snap, pair, attach, download as save, endFlow } from './desk.mjs';

const skip = chromiumMissing() || backendMissing() || false;

const TOPOLOGY = {
  defaults: { faults: { rate: 'unlimited' } },
  phones: [{ name: 'P', x: 1000, y: 0, profile: { name: 'Pat' } }],
  links: [],
};
const LONG_MS = 120000;

// A 640×480 picture drawn by the page's canvas, as PNG bytes in base64.
const PAINT = () => {
  const c = document.createElement('canvas');
  c.width = 640;
  c.height = 480;
  const ctx = c.getContext('2d');
  const g = ctx.createLinearGradient(0, 0, 640, 480);
  g.addColorStop(0, '#14B8A6');
  g.addColorStop(1, '#F5A524');
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, 640, 480);
  ctx.fillStyle = '#101114';
  ctx.font = 'bold 64px sans-serif';
  ctx.fillText('harbour', 170, 260);
  return c.toDataURL('image/png').split(',')[1];
};

// The file id of the newest media message of `kind` in the open conversation.
const newestFid = (d, kind) =>
  d.page.evaluate((k) => {
    const m = [...(chatView ? chatView.messages : [])].reverse().find((x) => x.kind === k);
    return m ? JSON.parse(m.body).fid : null;
  }, kind);

// Saves by `click` on d's page (desk.mjs's download).
const download = (d, click) => save(d, click, LONG_MS);

// The messages of d's chat `id`, as the page would get them.
const chatOf = (d, id) => d.page.evaluate((c) => window.__KORVANE__.invoke('chat', { id: c }), id);

describe('two desktops in browsers, without test hooks', { skip }, () => {
  let world = null;
  const pages = [];
  let alice;
  let bob;
  let aliceId;
  let bobId;

  before(async () => {
    world = new World(TOPOLOGY);
    await world.start();
    step('phone_sim ready; starting the desktops');
    alice = await openDesk(await world.desktop('alice', 1000, 1));
    pages.push(alice);
    bob = await openDesk(await world.desktop('bob', 1001, 0));
    pages.push(bob);
    await onboard(alice, 'Alice');
    await onboard(bob, 'Bob');
    [aliceId, bobId] = await pair(alice, bob, LONG_MS);
  });

  after(() => endFlow(pages, world, assert));

  test('a photo and a file picked in the browser, and a file dropped on the page, reach the other desktop', { timeout: 300000 }, async (t) => {
    const photo = join(world.path, 'harbour.png');
    writeFileSync(photo, Buffer.from(await alice.page.evaluate(PAINT), 'base64'));
    const lines = Array.from({ length: 80 }, (_, i) => `line ${i + 1}: high water at the harbour`).join('\n');
    const file = join(world.path, 'tide table.txt');
    writeFileSync(file, lines);

    step('Alice picks the photo in the browser\'s file picker');
    await attach(alice, 'photo', photo);
    await alice.page.waitForSelector('.msg.mine .md-photo', { timeout: scaled(LONG_MS) });
    step('Bob gets it: the photo itself, from his kormedia');
    await bob.page.waitForFunction(
      () => {
        const img = document.querySelector('.msg:not(.mine) .md-photo:not(.arriving) img');
        return img && img.complete && img.naturalWidth > 0;
      },
      null,
      { timeout: scaled(LONG_MS) },
    );
    const shown = await bob.page.$eval('.msg:not(.mine) .md-photo:not(.arriving) img', (img) => [img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(shown, [640, 480]);
    await screenshot(bob.page, 'browser-photo-arrived');

    step('Alice picks a file the same way');
    await attach(alice, 'file', file);
    const row = '.msg:not(.mine) .md-file:has(b[title="tide table.txt"])';
    await bob.page.waitForSelector(`${row} [data-act="media-save"]`, { timeout: scaled(LONG_MS) });
    const fid = await newestFid(bob, 'file');
    assert.equal(readFileSync(join(bob.dataDir, 'media', fid), 'utf8'), lines, 'the same bytes on Bob\'s desktop');
    assert.equal(await bob.page.textContent(`${row} .md-info span`), `${(Buffer.byteLength(lines) / 1024) | 0} KB`);
    await screenshot(bob.page, 'browser-file-arrived');

    step('Bob drops a file on his conversation');
    const pane = await bob.page.$eval('#msgs', (el) => {
      const r = el.getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
    });
    const dropped = await bob.page.evaluate((at) => {
      const data = new DataTransfer();
      data.items.add(new File(['# Boats\n\nTwo ferries, one at noon.\n'], 'boats.md', { type: 'text/markdown' }));
      const target = document.elementFromPoint(at.x, at.y);
      const fire = (type) => {
        const e = new DragEvent(type, { bubbles: true, cancelable: true, clientX: at.x, clientY: at.y, dataTransfer: data });
        target.dispatchEvent(e);
        return e.defaultPrevented;
      };
      const entered = fire('dragenter');
      const outlined = !!document.querySelector('#convo .convo.md-drop');
      return { entered, outlined, dropped: fire('drop') };
    }, pane);
    assert.deepEqual(dropped, { entered: true, outlined: true, dropped: true });
    const boats = '.msg:not(.mine) .md-file:has(b[title="boats.md"])';
    await alice.page.waitForSelector(`${boats} [data-act="media-open"]`, { timeout: scaled(LONG_MS) });
    assert.equal(readFileSync(join(alice.dataDir, 'media', await newestFid(alice, 'file')), 'utf8'), '# Boats\n\nTwo ferries, one at noon.\n');
    await screenshot(alice.page, 'browser-drop-arrived');
    await assertClean(t, alice.page, alice.log, assert);
    await assertClean(t, bob.page, bob.log, assert);
  });

  test('Save on a received file and in the photo viewer downloads it in the browser', { timeout: 300000 }, async (t) => {
    const saved = (click) => download(bob, click);
    const headersOf = (url) =>
      bob.page.evaluate(async (u) => {
        const r = await fetch(u, { credentials: 'same-origin' });
        const pick = ['content-disposition', 'content-type', 'x-content-type-options', 'content-security-policy'];
        return { status: r.status, ...Object.fromEntries(pick.map((h) => [h, r.headers.get(h)])) };
      }, url);

    step('Bob presses Save on the file Alice sent');
    const row = '.msg:not(.mine) .md-file:has(b[title="tide table.txt"])';
    const fileFid = await bob.page.$eval(`${row} [data-act="media-save"]`, (el) => el.dataset.id);
    const file = await saved(() => bob.page.click(`${row} [data-act="media-save"]`));
    assert.equal(file.name, 'tide table.txt');
    assert.deepEqual(file.bytes, readFileSync(join(bob.dataDir, 'media', fileFid)));
    assert.match(file.bytes.toString('utf8'), /^line 1: high water at the harbour\n/);
    assert.deepEqual(await headersOf('/_shell/download/' + encodeURIComponent(fileFid)), {
      status: 200,
      'content-disposition': "attachment; filename=\"tide table.txt\"; filename*=UTF-8''tide%20table.txt",
      'content-type': 'application/octet-stream',
      'x-content-type-options': 'nosniff',
      'content-security-policy': "default-src 'none'; sandbox",
    });
    assert.equal(await bob.page.textContent('#toast'), '', 'no refusal shown');
    step('Open on the same bubble downloads it too: the browser opens what it downloaded');
    const opened = await saved(() => bob.page.click(`${row} [data-act="media-open"]`));
    assert.equal(opened.name, 'tide table.txt');
    assert.deepEqual(opened.bytes, file.bytes);

    step('Bob opens the photo in the viewer and presses Save');
    const photoFid = await newestFid(bob, 'image');
    await bob.page.click(`.msg:not(.mine) .md-photo[data-id="${photoFid}"]`);
    await bob.page.waitForSelector('.md-viewer [data-act="media-save"]');
    await screenshot(bob.page, 'browser-photo-viewer');
    const name = await bob.page.evaluate((fid) => window.__KORVANE__.invoke('ext', { module: 'media', action: 'name', args: { fid } }), photoFid);
    const photo = await saved(() => bob.page.click('.md-viewer [data-act="media-save"]'));
    assert.equal(photo.name, name);
    assert.equal(photo.name, 'photo.webp', 'a photo travels as WebP, under the name the window would save it as');
    assert.deepEqual(photo.bytes, readFileSync(join(bob.dataDir, 'media', photoFid)));
    const photoHeaders = await headersOf('/_shell/download/' + encodeURIComponent(photoFid));
    assert.equal(photoHeaders.status, 200);
    assert.equal(photoHeaders['content-disposition'], `attachment; filename="${name}"; filename*=UTF-8''${name}`);
    assert.equal(photoHeaders['x-content-type-options'], 'nosniff');
    assert.equal(photoHeaders['content-security-policy'], "default-src 'none'; sandbox");
    assert.ok(await bob.page.$('.md-viewer'), 'the viewer stays open');
    await assertClean(t, bob.page, bob.log, assert);
  });

  test('a received file and photo moved away show lost; moved back, they show again without a reload', { timeout: 300000 }, async (t) => {
    const LOST = 'This file is no longer on this computer';
    // The viewer the test before left open.
    await bob.page.keyboard.press('Escape');
    const row = '.msg:not(.mine) .md-file:has(b[title="tide table.txt"])';
    const fileFid = await bob.page.$eval(`${row} [data-act="media-save"]`, (el) => el.dataset.id);
    const photoFid = await newestFid(bob, 'image');
    const photo = `.msg:not(.mine) .md-photo[data-id="${photoFid}"]`;
    await bob.page.evaluate(() => (window.__samePage = true));
    const media = join(bob.dataDir, 'media');
    const away = (id) => join(world.path, `away-${id}`);

    step('the file and the photo leave Bob\'s media folder; Save finds the file gone');
    for (const id of [fileFid, photoFid]) renameSync(join(media, id), away(id));
    await bob.page.click(`${row} [data-act="media-save"]`);
    await bob.page.waitForFunction((want) => document.getElementById('toast').textContent === want, LOST);
    const fileLost = `#m-${fileFid} .md-info > span`;
    await bob.page.waitForFunction(([sel, want]) => document.querySelector(sel)?.textContent === want, [fileLost, LOST], { timeout: scaled(LONG_MS) });
    await bob.page.waitForSelector(`#m-${photoFid} .md-photo.md-lost`, { timeout: scaled(LONG_MS) });
    assert.equal(await bob.page.textContent(`#m-${photoFid} .md-unloaded-note`), LOST);
    await screenshot(bob.page, 'browser-moved-away');

    step('both are moved back: the page shows them again by itself');
    for (const id of [fileFid, photoFid]) renameSync(away(id), join(media, id));
    await bob.page.waitForSelector(`#m-${fileFid} [data-act="media-save"]`, { timeout: scaled(LONG_MS) });
    await bob.page.waitForFunction(
      (sel) => {
        const img = document.querySelector(`${sel} img`);
        return !!img && img.complete && img.naturalWidth > 0;
      },
      photo,
      { timeout: scaled(LONG_MS) },
    );
    assert.equal(await bob.page.evaluate(() => window.__samePage), true, 'not reloaded');
    const file = await download(bob, () => bob.page.click(`${row} [data-act="media-save"]`));
    assert.deepEqual(file.bytes, readFileSync(join(media, fileFid)));
    // The sentence Save showed goes, as the next tests look for none.
    await bob.page.evaluate(() => toast(''));
    await assertClean(t, bob.page, bob.log, assert);
  });

  // A file's id on the wire is its sender's choice, so another sender's message may hold it here
  // first (Pat, the phone, writes Bob texts under the ids of Alice's file and photo before they
  // come): Bob keeps Alice's two under ids of their own, and the page names them by those.
  test('a file and a photo whose ids another sender holds arrive, open and save as their own', { timeout: 600000 }, async (t) => {
    const patId = world.phones.P;
    const seen = async (d, id) => (await snap(d)).nearby.some((p) => p.id === id);
    // The viewer the test before left open.
    await bob.page.keyboard.press('Escape');
    step('Bob is cut off from P; Alice sends him a file and a photo');
    await world.simCommand({ cmd: 'cut', phone: 'P', central: 'bob' });
    await until(async () => !(await seen(alice, bobId)), 'Bob gone from Alice\'s sight', LONG_MS);
    const lines = Array.from({ length: 200 }, (_, i) => `row ${i + 1}: the same id, another sender`).join('\n');
    const filePath = join(world.path, 'shared id.txt');
    writeFileSync(filePath, lines);
    const photoPath = join(world.path, 'lighthouse.png');
    writeFileSync(photoPath, Buffer.from(await alice.page.evaluate(PAINT), 'base64'));
    // Each resolves with the id of the new own message once it shows in Alice's chat.
    const sent = async (kind, path) => {
      const own = async () => (await chatOf(alice, bobId)).messages.filter((m) => m.mine && m.kind === kind).map((m) => m.id);
      const before = await own();
      await attach(alice, kind === 'image' ? 'photo' : 'file', path);
      return until(async () => (await own()).find((id) => !before.includes(id)), `the new ${kind} in Alice's chat`, LONG_MS);
    };
    const fileWire = await sent('file', filePath);
    const photoWire = await sent('image', photoPath);

    step('Alice is cut off and Bob is back: Pat writes Bob texts under the two ids first');
    await world.simCommand({ cmd: 'cut', phone: 'P', central: 'alice' });
    await until(async () => !(await seen(bob, aliceId)), 'Alice gone from Bob\'s sight', LONG_MS);
    await world.simCommand({ cmd: 'restore', phone: 'P', central: 'bob' });
    await until(() => seen(bob, patId), 'Pat in Bob\'s sight', LONG_MS);
    for (const wire of [fileWire, photoWire]) {
      const text = JSON.stringify({ k: 'text', id: wire, ts: Date.now(), b: `Pat's own, under ${wire}` });
      await until(async () => (await world.simCommand({ cmd: 'seal', phone: 'P', to: bobId, text })).routed, `Pat's text under ${wire} sent`, LONG_MS);
    }
    await until(async () => (await chatOf(bob, patId)).messages.filter((m) => m.id === fileWire || m.id === photoWire).length === 2, 'Pat\'s two texts at Bob under the ids', LONG_MS);

    step('Alice is back: her file and photo reach Bob under ids of their own');
    await world.simCommand({ cmd: 'restore', phone: 'P', central: 'alice' });
    const arrived = async () => {
      const messages = (await chatOf(bob, aliceId)).messages.filter((m) => m.kind === 'file' || m.kind === 'image');
      const byWire = (wire) => messages.find((m) => JSON.parse(m.body).fid === wire);
      const done = new Set((await snap(bob)).ext.media.done);
      const both = [byWire(fileWire), byWire(photoWire)];
      return both.every((m) => m && done.has(m.id)) && both;
    };
    const [file, photo] = await until(arrived, 'both done at Bob', 4 * LONG_MS);
    assert.notEqual(file.id, fileWire, 'the file is kept under an id of its own');
    assert.notEqual(photo.id, photoWire, 'the photo is kept under an id of its own');
    const patsTexts = (await chatOf(bob, patId)).messages.filter((m) => m.id === fileWire || m.id === photoWire);
    assert.deepEqual(patsTexts.map((m) => m.kind), ['text', 'text'], 'Pat\'s texts keep the ids');

    step('the bubble shows the file done, and Save gives its name and its bytes');
    const row = `#m-${file.id} .md-file`;
    await bob.page.waitForSelector(`${row} [data-act="media-save"]`);
    assert.equal(await bob.page.textContent(`${row} .md-info span`), `${(Buffer.byteLength(lines) / 1024) | 0} KB`);
    const savedFile = await download(bob, () => bob.page.click(`${row} [data-act="media-save"]`));
    assert.equal(savedFile.name, 'shared id.txt');
    assert.deepEqual(savedFile.bytes, readFileSync(filePath));
    const openedFile = await download(bob, () => bob.page.click(`${row} [data-act="media-open"]`));
    assert.deepEqual(openedFile.bytes, readFileSync(filePath));

    step('the photo shows, opens in the viewer and saves as Alice sent it');
    const shown = `#m-${photo.id} .md-photo:not(.arriving) img`;
    await bob.page.waitForFunction((sel) => {
      const img = document.querySelector(sel);
      return img && img.complete && img.naturalWidth > 0;
    }, shown);
    await bob.page.click(`#m-${photo.id} .md-photo`);
    await bob.page.waitForFunction(() => {
      const img = document.querySelector('.md-viewer img');
      return img && img.complete && img.naturalWidth > 0;
    });
    assert.deepEqual(await bob.page.$eval('.md-viewer img', (img) => [img.naturalWidth, img.naturalHeight]), [640, 480]);
    await screenshot(bob.page, 'browser-shared-id-photo-viewer');
    const savedPhoto = await download(bob, () => bob.page.click('.md-viewer [data-act="media-save"]'));
    assert.equal(savedPhoto.name, 'photo.webp');
    assert.deepEqual(savedPhoto.bytes, readFileSync(join(alice.dataDir, 'media', photoWire)), 'the bytes Alice sent');
    await bob.page.click('.md-viewer [data-act="viewer-close"].md-viewer-close');
    assert.equal(await bob.page.textContent('#toast'), '', 'no refusal shown');
    await assertClean(t, alice.page, alice.log, assert);
    await assertClean(t, bob.page, bob.log, assert);
  });

  test('the program stopped under the open page: the text stays, the sentence shows, the page says it stopped', { timeout: 300000 }, async (t) => {
    assert.match(await alice.page.textContent('.radio-text b'), /in reach$/);
    step('Alice\'s program ends (SIGTERM) while her page stays open');
    assert.equal(await world.stopDesktop(alice), 0);
    step('she types a message and presses Enter');
    await alice.page.fill('#compose', 'Are you still at the harbour?');
    await alice.page.press('#compose', 'Enter');
    await alice.page.waitForSelector('#gone', { timeout: scaled(LONG_MS) });
    await alice.page.waitForFunction(() => document.getElementById('toast').textContent !== '');
    assert.equal(await alice.page.inputValue('#compose'), 'Are you still at the harbour?');
    assert.equal(await alice.page.textContent('#toast'), 'Korvane is not responding');
    assert.equal(await alice.page.textContent('#gone b'), 'Korvane has stopped');
    assert.match(await alice.page.textContent('#gone span'), /Start Korvane, then open the address it prints\.$/);
    assert.equal(await alice.page.textContent('.radio-text b'), 'Korvane has stopped');
    assert.equal(await alice.page.$('.live'), null, 'nobody is shown in reach');
    await screenshot(alice.page, 'browser-program-stopped');
    // Nothing of it reached Bob.
    assert.equal(await bob.page.evaluate(() => chatView.messages.some((m) => m.body === 'Are you still at the harbour?')), false);
    await assertClean(t, alice.page, alice.log, assert);
    await assertClean(t, bob.page, bob.log, assert);
  });

  test('stopped under the open chat, then started again: the header in view, the tabs, and the new address', { timeout: 300000 }, async (t) => {
    const page = alice.page;
    const window = viewport(page.viewportSize());
    step('the bar sits above the conversation: its header, with Bob\'s name, stays in view');
    const bar = await box(page, '#gone');
    const head = await box(page, '.convo-head');
    assert.ok(inside(bar, window) && inside(head, window) && !overlap(bar, head), `bar ${JSON.stringify(bar)}, header ${JSON.stringify(head)}`);
    assert.equal(await page.textContent('.convo-head .name-btn'), 'Bob');
    const shown = () => page.evaluate(() => ({ tab: ui.tab, rail: document.querySelector('.nav-btn.on')?.dataset.tab, chats: !!document.querySelector('.chats-screen'), radar: !!document.querySelector('.radar-page') }));
    const toastText = () => page.evaluate(() => (document.getElementById('toast').hidden ? '' : document.getElementById('toast').textContent));
    const hideToast = () => page.evaluate(() => (document.getElementById('toast').hidden = true));

    step('the tabs: Radar switches, Here says why it cannot, Chats goes back to Bob');
    await hideToast();
    await page.click('[data-act="tab"][data-tab="radar"]');
    await page.waitForSelector('.radar-page');
    assert.deepEqual(await shown(), { tab: 'radar', rail: 'radar', chats: false, radar: true });
    await page.click('[data-act="tab"][data-tab="here"]');
    await page.waitForFunction(() => !document.getElementById('toast').hidden, null, { timeout: LONG_MS });
    assert.equal(await toastText(), 'Korvane is not responding');
    assert.deepEqual(await shown(), { tab: 'radar', rail: 'radar', chats: false, radar: true });
    await hideToast();
    await page.click('[data-act="tab"][data-tab="chats"]');
    await page.waitForSelector('.chats-screen .convo-head', { timeout: LONG_MS });
    assert.deepEqual(await shown(), { tab: 'chats', rail: 'chats', chats: true, radar: false });
    assert.equal(await page.textContent('.convo-head .name-btn'), 'Bob');
    await screenshot(page, 'browser-program-stopped-tabs');

    step('Alice starts Korvane again on the same port: a new key');
    const again = await world.startAgain(alice);
    assert.equal(new URL(again.address).port, new URL(alice.address).port);
    assert.notEqual(again.address, alice.address);
    step('the old page, refused, says Korvane runs again; the rail says the same');
    await page.click('[data-act="tab"][data-tab="radar"]');
    await page.waitForFunction(() => document.querySelector('#gone b')?.textContent === 'Korvane runs again', null, { timeout: LONG_MS });
    assert.equal(await page.textContent('#gone span'), 'It started again with a new key, so this page can no longer reach it. Open the new address it printed.');
    assert.equal(await page.textContent('.radio-text b'), 'Korvane runs again');
    assert.equal(await page.textContent('.radio-text span'), 'Open the new address it printed');
    await screenshot(page, 'browser-program-started-again');

    step('the new address opens Alice\'s page as before');
    await page.goto(again.address);
    await page.waitForSelector('.radar-page', { timeout: LONG_MS });
    assert.equal(await page.$('#gone'), null);
    assert.match(await page.textContent('.radio-text b'), /in reach$|On the air/);
    await assertClean(t, page, alice.log, assert);
  });
});
