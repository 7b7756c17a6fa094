// Media in conversations against a mocked media module: photo, voice and file states, voice
// playback, drops through the window's drag events, picking and saving through the dialogs, picking
// and dropping in a browser (the bytes handed to the host), the poll sheet, and a page without the
// module or without dialogs.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { session, skip, sleep, pauseClock } from '../session.mjs';
import { openPage, assertClean, screenshot } from '../harness.mjs';
import { MockHost, serveWorld, ORIGIN } from '../mock_host.mjs';
import * as F from '../fixtures.mjs';
import * as G from './feature_fixtures.mjs';

const { MIRA, GROUP } = G;
const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));
const mediaCalls = (s, action) => G.extCalls(s.host, 'media', action);

function withMedia(w, messages, part) {
  w.chats[MIRA].messages = messages.map((m) => F.message(m));
  w.snapshot.ext.media = part;
}

async function openMira(s) {
  await s.page.evaluate((id) => openChat(id), MIRA);
  await s.page.waitForSelector('#msgs .msg');
  await s.settle();
}

// A few seconds of a 440 Hz tone as Ogg Opus, made by opusenc (opus-tools); null without it.
function opusNote(seconds = 1) {
  const rate = 48000;
  const samples = rate * seconds;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) wav.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  const out = spawnSync('opusenc', ['--quiet', '-', '-'], { input: wav, maxBuffer: 1 << 22 });
  return out.status === 0 && out.stdout.length ? out.stdout : null;
}

describe('media: drawing', { skip }, () => {
  test('photo, file and removed states; sizes; rings; unreadable bodies', async (t) => {
    const w = F.world();
    withMedia(
      w,
      [
        G.mediaMessage('image', { fid: 'p0000001', w: 3000, h: 500 }),
        G.mediaMessage('image', { fid: 'p0000002', w: 0, h: 500 }),
        G.mediaMessage('image', { fid: 'p0000003', thumb: '"><b>x</b>' }),
        G.mediaMessage('image', { fid: 'p0000004' }),
        G.mediaMessage('image', { fid: 'p0000005' }, { mine: true, sender: F.ME_ID }),
        G.mediaMessage('file', { fid: 'f0000001', name: 'tiny.txt', size: 1023 }),
        G.mediaMessage('file', { fid: 'f0000002', name: 'almost.bin', size: 1048575 }),
        G.mediaMessage('file', { fid: 'f0000003', name: 'one.bin', size: 1048576 }),
        G.mediaMessage('file', { fid: 'f0000004', name: 'mine.pdf', size: 2048 }, { mine: true, sender: F.ME_ID }),
        G.mediaMessage('file', { fid: 'f0000005', name: 'gone <b>.pdf' }),
        G.mediaMessage('voice', { fid: 'v0000001', dur: 65000 }),
        { id: 'x0000001', kind: 'file', body: '{not json' },
        { id: 'x0000002', kind: 'voice', body: JSON.stringify({ name: 'no fid' }) },
      ],
      G.mediaPart({
        done: ['p0000001', 'p0000002', 'p0000005', 'f0000002', 'f0000003', 'f0000004'],
        gone: ['p0000001', 'f0000005', 'v0000001'],
        progress: { p0000003: 0, p0000005: 0.5, f0000004: 0.25, f0000001: 0.5 },
      }),
    );
    const s = await session(t, w);
    await openMira(s);
    const photo = (id) => s.page.$eval(`#m-${id} .md-photo`, (e) => [e.style.aspectRatio, e.style.width, e.disabled, e.title]);
    assert.deepEqual(await photo('p0000001'), ['2 / 1', 'min(260px, 60vw, 760px)', false, 'Open photo'], 'done and gone: the photo, ratio clamped to 2');
    assert.deepEqual(await photo('p0000002'), ['1 / 1', 'min(260px, 60vw, 380px)', false, 'Open photo']);
    assert.deepEqual(await photo('p0000003'), ['1.3333 / 1', 'min(260px, 60vw, 507px)', true, 'Arriving…']);
    assert.equal(await s.page.$eval('#m-p0000001 .md-photo img', (e) => e.getAttribute('src')), 'kormedia://localhost/p0000001');
    assert.equal(await s.page.$('#m-p0000003 .md-blur'), null, 'a thumb that is not base64 is not used');
    assert.equal(await s.page.$eval('#m-p0000004 .md-blur', (e) => e.getAttribute('src').slice(0, 23)), 'data:image/webp;base64,');
    // Rings: progress 0 draws 0.03 of a turn; no progress spins 0.28 of a turn.
    assert.deepEqual(await s.page.$eval('#m-p0000003 .md-ring', (e) => [e.classList.contains('spin'), e.querySelector('.md-ring-arc').getAttribute('stroke-dasharray')]), [false, '0.030 1']);
    assert.deepEqual(await s.page.$eval('#m-p0000004 .md-ring', (e) => [e.classList.contains('spin'), e.querySelector('.md-ring-arc').getAttribute('stroke-dasharray')]), [true, '0.280 1']);
    assert.equal(await s.page.textContent('#m-p0000005 .md-tag'), '50%');
    assert.deepEqual(await texts(s.page, '.md-file:not(.md-bad) .md-info span'), ['1023 B · 50%', '1023 KB', '1.0 MB', 'Sending · 25%']);
    assert.deepEqual(await texts(s.page, '.md-removed'), ['gone <b>.pdf removed', 'Voice message removed']);
    assert.deepEqual(await texts(s.page, '.md-bad .md-info'), ['FileCould not read this message', 'Voice messageCould not read this message']);
    assert.deepEqual(await s.page.$$eval('.md-file:not(.md-bad)', (els) => els.map((e) => e.querySelectorAll('.md-btn').length)), [0, 2, 2, 2]);
    await s.check();
  });

  test('a null media part, null fractions, and an id that needs encoding', async (t) => {
    const w = F.world();
    withMedia(w, [G.mediaMessage('image', { fid: 'p0000001' }), G.mediaMessage('file', { fid: 'f/../0001', name: 'a.txt' })], null);
    const s = await session(t, w);
    await openMira(s);
    assert.equal(await s.page.$eval('#m-p0000001 .md-photo', (e) => e.disabled), true);
    assert.equal(await s.page.textContent('.md-file .md-info span'), '52000 B · waiting'.replace('52000 B', '50 KB'));
    w.snapshot.ext.media = G.mediaPart({ done: ['f/../0001', 'p0000001'], progress: { p0000001: null } });
    await s.changed();
    assert.equal(await s.page.$eval('#m-p0000001 .md-photo img', (e) => e.getAttribute('src')), 'kormedia://localhost/p0000001');
    assert.equal(await s.page.$('#m-p0000001 .md-tag'), null);
    await s.page.evaluate(() => openViewer('f/../0001'));
    assert.equal(await s.page.$eval('.md-viewer img', (e) => e.getAttribute('src')), 'kormedia://localhost/f%2F..%2F0001');
    await s.page.keyboard.press('Escape');
    assert.equal(await s.page.$('.md-viewer'), null);
    await s.check();
  });

  test('the viewer closes and says so once its photo is deleted for everyone; other changes leave it open', async (t) => {
    const w = F.world();
    withMedia(w, [G.mediaMessage('image', { fid: 'p0000001' }), G.mediaMessage('image', { fid: 'p0000002' })], G.mediaPart({ done: ['p0000001', 'p0000002'] }));
    const s = await session(t, w);
    await openMira(s);
    await s.click('#m-p0000001 .md-photo');
    await s.page.waitForSelector('.md-viewer');
    const list = w.chats[MIRA].messages;
    const deleted = (m) => ({ ...m, kind: 'deleted', body: '', reactions: {} });
    // Another photo deleted, a reaction on this one: the viewer stays on this photo.
    list[1] = deleted(list[1]);
    list[0] = { ...list[0], reactions: { [MIRA]: '❤️' } };
    await s.changed();
    assert.equal(await s.page.$eval('.md-viewer [data-act="media-save"]', (e) => e.dataset.id), 'p0000001');
    list[0] = deleted(list[0]);
    await s.changed();
    assert.equal(await s.page.$('.md-viewer'), null);
    assert.equal(await s.page.textContent('#toast'), 'This photo was deleted');
    await s.check();
  });

  // Two senders' files may carry one file id on the wire; each is kept, listed and served here under
  // its message's id, which is what the page names it by.
  test('files kept under ids of their own: each bubble, viewer, Open and Save names its message', async (t) => {
    const w = F.world();
    withMedia(
      w,
      [
        G.mediaMessage('file', { fid: 'w0000001', name: 'first.txt', size: 2048 }),
        G.mediaMessage('file', { fid: 'w0000001', name: 'second.txt', size: 4096 }, { id: 'l0000001', sender: '2222222222222222' }),
        G.mediaMessage('file', { fid: 'w0000001', name: 'third.txt' }, { id: 'l0000004' }),
        G.mediaMessage('image', { fid: 'w0000002' }, { id: 'l0000002' }),
        G.mediaMessage('voice', { fid: 'w0000003', dur: 3000 }, { id: 'l0000003' }),
      ],
      G.mediaPart({ done: ['l0000001', 'l0000002', 'l0000003'], gone: ['l0000004'], progress: { w0000001: 0.5 } }),
    );
    const s = await session(t, w);
    G.serveExt(s.host, { 'media.name': 'second.txt', 'media.save': null, 'media.open': null });
    s.host.on('dialog:save', () => '/home/u/Downloads/second.txt');
    await openMira(s);
    assert.deepEqual(await texts(s.page, '.md-file:not(.md-bad) .md-info span'), ['2 KB · 50%', '4 KB']);
    assert.equal(await s.page.$('#m-w0000001 .md-btn'), null, 'the first is still arriving');
    assert.deepEqual(await s.page.$$eval('#m-l0000001 .md-btn', (els) => els.map((e) => `${e.dataset.act}:${e.dataset.id}`)), ['media-open:l0000001', 'media-save:l0000001']);
    assert.deepEqual(await texts(s.page, '.md-removed'), ['third.txt removed']);
    assert.equal(await s.page.$eval('#m-l0000002 .md-photo img', (e) => e.getAttribute('src')), 'kormedia://localhost/l0000002');
    assert.equal(await s.page.$eval('#m-l0000003 [data-act="voice-play"]', (e) => e.dataset.id), 'l0000003');
    await s.click('#m-l0000001 [data-act="media-save"]');
    await s.click('#m-l0000001 [data-act="media-open"]');
    // (The photo, which the mocked window cannot load, asks whether its own file is here.)
    assert.deepEqual(mediaCalls(s, 'name').filter((c) => c.fid !== 'l0000002'), [{ fid: 'l0000001' }]);
    assert.deepEqual(mediaCalls(s, 'save'), [{ fid: 'l0000001', path: '/home/u/Downloads/second.txt' }]);
    assert.deepEqual(mediaCalls(s, 'open'), [{ fid: 'l0000001' }]);
    await s.click('#m-l0000002 .md-photo');
    await s.page.waitForSelector('.md-viewer');
    assert.equal(await s.page.$eval('.md-viewer img', (e) => e.getAttribute('src')), 'kormedia://localhost/l0000002');
    assert.deepEqual(await s.page.$$eval('.md-viewer [data-id]', (els) => els.map((e) => e.dataset.id)), ['l0000002', 'l0000002']);
    // Deleted for everyone under its id here: the viewer closes.
    const list = w.chats[MIRA].messages;
    list[3] = { ...list[3], kind: 'deleted', body: '', reactions: {} };
    await s.changed();
    assert.equal(await s.page.$('.md-viewer'), null);
    await s.check();
  });

  test('voice bars: the wave, 40 flat bars without one; a note that cannot play offers Open', async (t) => {
    const w = F.world();
    withMedia(
      w,
      [G.mediaMessage('voice', { fid: 'v0000001', dur: 65000, wave: Buffer.from([0, 255, 128]).toString('base64') }), G.mediaMessage('voice', { fid: 'v0000002', dur: 3000, wave: '!!' })],
      G.mediaPart({ done: ['v0000001', 'v0000002'] }),
    );
    const s = await session(t, w);
    G.serveExt(s.host, { 'media.open': null });
    await openMira(s);
    const bars = (id) => s.page.$$eval(`#m-${id} .md-bars i`, (els) => els.map((e) => e.style.height));
    assert.deepEqual(await bars('v0000001'), ['12%', '100%', '50%']);
    assert.deepEqual(new Set(await bars('v0000002')), new Set(['15%']));
    assert.equal((await bars('v0000002')).length, 40);
    assert.deepEqual(await texts(s.page, '.md-time'), ['1:05', '0:03']);
    // In the window form of the address the mocked host serves nothing: the player fails.
    await s.click('#m-v0000002 [data-act="voice-play"]');
    await s.page.waitForSelector('#m-v0000002 .md-cant');
    assert.equal(await s.page.textContent('#m-v0000002 .md-cant'), "Can't play here · Open");
    assert.equal(await s.page.getAttribute('#m-v0000002 .md-round', 'title'), 'Open in another app');
    assert.equal(await s.page.$('#m-v0000002 .md-bars.seek'), null);
    await s.click('#m-v0000002 .md-cant [data-act="media-open"]');
    assert.deepEqual(mediaCalls(s, 'open'), [{ fid: 'v0000002' }]);
    await s.changed();
    assert.ok(await s.page.$('#m-v0000002 .md-cant'), 'not retried');
    await s.check();
  });
});

describe('media: voice playback', { skip: skip || (opusNote() ? false : 'opusenc is missing (opus-tools)') }, () => {
  test('play, pause, seek and the rewind at the end, over the loopback address', async (t) => {
    // Twenty seconds, and a seek to the last one before the end: nothing below races the player's
    // clock, however slowly a busy machine answers between the steps.
    const ogg = opusNote(20);
    const w = F.world();
    withMedia(w, [G.mediaMessage('voice', { fid: 'v0000001', dur: 20000 })], G.mediaPart({ done: ['v0000001'] }));
    const s = await session(t, w, { mode: 'http' });
    const served = [];
    await s.page.route(ORIGIN + '/kormedia/**', (route) => {
      served.push(new URL(route.request().url()).pathname);
      // Byte ranges, as the media scheme serves them: the player needs them to seek.
      const range = /^bytes=(\d+)-(\d*)$/.exec(route.request().headers()['range'] || '');
      if (!range) return route.fulfill({ status: 200, headers: { 'content-type': 'audio/ogg', 'accept-ranges': 'bytes' }, body: ogg });
      const from = Number(range[1]);
      const to = range[2] ? Math.min(Number(range[2]), ogg.length - 1) : ogg.length - 1;
      return route.fulfill({
        status: 206,
        headers: { 'content-type': 'audio/ogg', 'accept-ranges': 'bytes', 'content-range': `bytes ${from}-${to}/${ogg.length}` },
        body: ogg.subarray(from, to + 1),
      });
    });
    await openMira(s);
    const state = () => s.page.evaluate(() => ({ title: document.querySelector('.md-round').title, shape: document.querySelector('.md-round i').className, at: voice.audio ? voice.audio.currentTime : -1, paused: voice.audio ? voice.audio.paused : null }));
    await s.click('[data-act="voice-play"]');
    await s.page.waitForFunction(() => voice.audio && !voice.audio.paused && voice.audio.currentTime > 0);
    assert.deepEqual([...new Set(served)], ['/kormedia/v0000001']);
    assert.deepEqual({ ...(await state()), at: 0 }, { title: 'Pause', shape: 'md-pause', at: 0, paused: false });
    await s.click('[data-act="voice-play"]');
    await s.page.waitForFunction(() => voice.audio.paused);
    assert.deepEqual({ ...(await state()), at: 0 }, { title: 'Play', shape: 'md-play', at: 0, paused: true });
    // Seek to half of the bars: the note jumps there and plays, the first half of the bars lit.
    const bars = (share) =>
      s.page.$eval(
        '.md-bars',
        (e, share) => {
          const r = e.getBoundingClientRect();
          return { x: r.left + r.width * share, y: r.top + r.height / 2 };
        },
        share,
      );
    const box = await bars(0.5);
    await s.page.evaluate(() => {
      window.__seeks = [];
      voice.audio.addEventListener('seeking', () => window.__seeks.push(voice.audio.currentTime));
    });
    await s.page.mouse.click(box.x, box.y);
    await s.page.waitForFunction(() => window.__seeks.length > 0 && !voice.audio.paused);
    const seeks = await s.page.evaluate(() => window.__seeks);
    assert.equal(seeks.length, 1);
    assert.ok(Math.abs(seeks[0] - 10) < 0.5, `seeked to ${seeks[0]} s`);
    await s.page.waitForFunction(() => voice.audio.currentTime >= 9.9);
    assert.ok((await s.page.$$eval('.md-bars i.on', (els) => els.length)) >= 19);
    // A seek into the last second; the end rewinds to 0 and shows Play.
    const end = await bars(0.97);
    await s.page.mouse.click(end.x, end.y);
    await s.page.waitForFunction(() => window.__seeks.length > 1 && voice.audio.paused && voice.audio.currentTime === 0, null, { timeout: 120000 });
    assert.equal((await state()).title, 'Play');
    assert.equal(await s.page.textContent('.md-time'), '0:20');
    await s.check();
  });
});

describe('media: sending', { skip }, () => {
  test('12 dropped files: the first 10, one after another, photos by extension; Here refuses', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    const inflight = { now: 0, most: 0 };
    const gate = [];
    const send = async () => {
      inflight.now++;
      inflight.most = Math.max(inflight.most, inflight.now);
      await new Promise((r) => gate.push(r));
      inflight.now--;
      return { fid: 'x' };
    };
    G.serveExt(s.host, { 'media.send_photo': send, 'media.send_file': send });
    await s.click('[data-act="tab"][data-tab="chats"]');
    await openMira(s);
    const paths = Array.from({ length: 12 }, (_, i) => ['/home/a/IMG.JPG', '/home/a/notes.txt', '/home/a/pic.webp', '/home/a/archive.tar.gz', '/home/a/noext'][i % 5].replace('/a/', `/a${i}/`));
    const pane = await s.page.$eval('#msgs', (e) => {
      const r = e.getBoundingClientRect();
      return { x: Math.round(r.left + 40), y: Math.round(r.top + 40) };
    });
    await s.host.emit('drag-enter', { paths, position: pane });
    assert.ok(await s.page.$('.convo.md-drop'), 'outline while over the pane');
    await s.host.emit('drag-over', { position: { x: 5, y: 5 } });
    assert.equal(await s.page.$('.convo.md-drop'), null, 'no outline outside it');
    await s.host.emit('drag-drop', { paths, position: pane });
    for (let i = 0; i < 10; i++) {
      while (gate.length === 0) await new Promise((r) => setTimeout(r, 5));
      assert.equal(inflight.now, 1);
      gate.shift()();
    }
    await s.settle();
    const sent = s.host.callsOf('ext').filter((c) => c.module === 'media').map((c) => `${c.action}:${c.args.path}`);
    assert.deepEqual(sent, paths.slice(0, 10).map((p) => `${/\.(jpg|jpeg|png|webp)$/i.test(p) ? 'send_photo' : 'send_file'}:${p}`));
    assert.equal(inflight.most, 1);
    assert.ok(sent[0].startsWith('send_photo:'), 'IMG.JPG is a photo');
    assert.equal(G.extCalls(s.host, 'media')[0].convo, MIRA);
    // On the Here tab a drop sends nothing and says why.
    await s.page.evaluate(() => goTab('here'));
    await s.host.emit('drag-drop', { paths, position: pane });
    assert.equal(await s.page.textContent('#toast'), "Photos and files can't be posted to Here");
    assert.equal(G.extCalls(s.host, 'media').length, 10);
    // Elsewhere a drop is ignored.
    await s.page.evaluate(() => goTab('radar'));
    await s.page.evaluate(() => toast(''));
    await s.host.emit('drag-drop', { paths, position: pane });
    assert.equal(await s.page.textContent('#toast'), '');
    await s.check();
  });

  test('a picked file is a reply once; a photo picked through the dialog; save; refusals toast', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    G.serveExt(s.host, {
      'media.send_file': { fid: 'f1' },
      'media.send_photo': () => {
        throw 'Files can be up to 4 MB over Bluetooth';
      },
      'media.name': 'report.pdf',
      'media.save': null,
    });
    const answers = ['/home/u/a.pdf', '/home/u/b.pdf', '/home/u/big.png'];
    s.host.on('dialog:open', () => answers.shift());
    s.host.on('dialog:save', () => '/home/u/Downloads/report.pdf');
    await s.click('[data-act="tab"][data-tab="chats"]');
    await openMira(s);
    await s.page.hover('#m-a0000003 .bubble');
    await s.click('#m-a0000003 [data-act="reply"]');
    await s.click('[data-act="attach-menu"]');
    assert.deepEqual(await texts(s.page, '.menu-item'), ['Photo', 'File', 'Poll']);
    await s.click('.menu [data-kind="file"]');
    await s.click('[data-act="attach-menu"]');
    await s.click('.menu [data-kind="file"]');
    assert.deepEqual(mediaCalls(s, 'send_file'), [
      { convo: MIRA, path: '/home/u/a.pdf', reply_to: 'a0000003' },
      { convo: MIRA, path: '/home/u/b.pdf', reply_to: null },
    ]);
    assert.deepEqual(s.host.callsOf('dialog:open')[0], { multiple: false, directory: false, title: 'Send a file' });
    // The window keeps its native dialog: no file input, no bytes handed over.
    assert.equal(await s.page.$('#md-file'), null);
    assert.equal(await s.page.evaluate(() => typeof window.__KORVANE__.pick), 'undefined');
    await s.click('[data-act="attach-menu"]');
    await s.click('.menu [data-kind="photo"]');
    assert.deepEqual(s.host.callsOf('dialog:open')[2], { multiple: false, directory: false, title: 'Send a photo', filters: [{ name: 'Photos', extensions: ['jpg', 'jpeg', 'png', 'webp'] }] });
    assert.equal(await s.page.textContent('#toast'), 'Files can be up to 4 MB over Bluetooth');
    // Cancelled dialog: nothing sent.
    await s.click('[data-act="attach-menu"]');
    await s.click('.menu [data-kind="file"]');
    assert.equal(mediaCalls(s, 'send_file').length, 2);
    await s.page.evaluate(() => saveMedia('f0000001'));
    assert.deepEqual(s.host.callsOf('dialog:save'), [{ defaultPath: 'report.pdf', title: 'Save file' }]);
    assert.deepEqual(mediaCalls(s, 'save'), [{ fid: 'f0000001', path: '/home/u/Downloads/report.pdf' }]);
    assert.equal(await s.page.textContent('#toast'), 'Saved');
    await s.check();
  });

  test('the poll sheet: Send only with a question and two options, six at most, texts as typed', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    G.serveExt(s.host, { 'media.send_poll': { id: 'p1' } });
    await s.page.evaluate(() => goTab('here'));
    await s.page.waitForSelector('#m-c0000001');
    assert.equal(await s.page.$('[data-act="attach-menu"]'), null, 'no photos or files in the room');
    await s.click('[data-act="media-poll"]');
    assert.equal(await s.page.textContent('.sheet-text'), 'Everyone here can vote. Votes show as counts.');
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'poll-q');
    const send = () => s.page.$eval('#poll-send', (e) => e.disabled);
    await s.page.type('#poll-q', '   ');
    await s.page.fill('#poll-o-0', 'Pizza');
    await s.page.fill('#poll-o-1', ' Soup ');
    assert.equal(await send(), true, 'a question of spaces');
    await s.page.fill('#poll-q', '   Lunch?');
    assert.equal(await send(), false);
    for (let i = 0; i < 4; i++) await s.click('[data-act="poll-add"]');
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'poll-o-5');
    assert.equal(await s.page.$('[data-act="poll-add"]'), null, 'never a seventh');
    assert.equal(await s.page.$eval('#poll-o-1', (e) => e.value), ' Soup ', 'typed values kept');
    await s.click('#poll-send');
    assert.deepEqual(mediaCalls(s, 'send_poll'), [{ convo: '#here', q: '   Lunch?', o: ['Pizza', ' Soup ', '', '', '', ''] }]);
    assert.equal(await s.page.isVisible('#sheet'), false);
    // In a chat the line is the chat's.
    await s.page.evaluate((id) => openChat(id), MIRA);
    await s.click('[data-act="attach-menu"]');
    await s.click('.menu [data-act="media-poll"]');
    assert.equal(await s.page.textContent('.sheet-text'), 'Everyone in this chat can vote once.');
    await s.check();
  });

  test('a group the user left has no attach button and takes no drop', async (t) => {
    const w = F.world();
    w.chats[GROUP].group.active = false;
    const s = await session(t, w);
    G.serveExt(s.host, { 'media.send_file': null });
    await s.click('[data-act="tab"][data-tab="chats"]');
    await s.page.evaluate((id) => openChat(id), GROUP);
    await s.page.waitForSelector('#m-b0000001');
    assert.equal(await s.page.$('[data-act="attach-menu"]'), null);
    await s.host.emit('drag-drop', { paths: ['/tmp/a.txt'] });
    await s.settle();
    assert.deepEqual(mediaCalls(s, 'send_file'), []);
    await s.check();
  });
});

// In a browser (the loopback host) there are no native dialogs and no paths: the file input and
// DOM drops give the files themselves, the bridge hands their bytes to the host, and the send names
// the handle the host answered.
const pickCalls = (s) => s.host.callsOf('pick').map((p) => ({ kind: p.kind, name: p.name, text: p.text, type: p.type }));

// Dispatches a DOM drag event carrying files (name and text each) at a point of the page, as the
// browser does for files dragged from another application.
const dragFiles = (page, type, files, at) =>
  page.evaluate(
    ([type, files, at]) => {
      const data = new DataTransfer();
      for (const [name, text] of files) data.items.add(new File([text], name));
      const target = document.elementFromPoint(at.x, at.y) || document.body;
      const e = new DragEvent(type, { bubbles: true, cancelable: true, clientX: at.x, clientY: at.y, dataTransfer: data });
      target.dispatchEvent(e);
      return { prevented: e.defaultPrevented };
    },
    [type, files, at],
  );

describe('media: sending from a browser', { skip }, () => {
  test('Photo and File open the file input; the bytes go to the host and the send names the handle; a reply once; refusals told', async (t) => {
    const w = F.world();
    const s = await session(t, w, { mode: 'http' });
    G.serveExt(s.host, { 'media.send_file': { fid: 'f1' }, 'media.send_photo': { fid: 'p1' } });
    await s.click('[data-act="tab"][data-tab="chats"]');
    await openMira(s);
    // Picks `file` and waits until the host has had `calls` (the page reads the bytes, picks, then
    // sends: steps with nothing in flight between them).
    const choose = async (kind, file, calls) => {
      await s.click('[data-act="attach-menu"]');
      const [chooser] = await Promise.all([s.page.waitForEvent('filechooser'), s.page.click(`.menu [data-kind="${kind}"]`)]);
      assert.equal(chooser.isMultiple(), false);
      const accept = await s.page.getAttribute('#md-file', 'accept');
      await chooser.setFiles(file);
      // Bounded only so that a page that never calls fails with a message.
      for (const end = Date.now() + 120000; !calls(); await sleep(5)) assert.ok(Date.now() < end, `no host call after picking ${file.name}`);
      await s.settle();
      return accept;
    };
    const sent = (action, n) => () => mediaCalls(s, action).length === n;
    await s.page.hover('#m-a0000003 .bubble');
    await s.click('#m-a0000003 [data-act="reply"]');
    assert.equal(await choose('file', { name: 'tide table.txt', mimeType: 'text/plain', buffer: Buffer.from('high water at noon') }, sent('send_file', 1)), '');
    assert.equal(await choose('photo', { name: 'harbour.PNG', mimeType: 'image/png', buffer: Buffer.from('png bytes') }, sent('send_photo', 1)), '.jpg,.jpeg,.png,.webp');
    assert.deepEqual(pickCalls(s), [
      { kind: 'file', name: 'tide table.txt', text: 'high water at noon', type: 'application/octet-stream' },
      { kind: 'photo', name: 'harbour.PNG', text: 'png bytes', type: 'application/octet-stream' },
    ]);
    assert.deepEqual(mediaCalls(s, 'send_file'), [{ convo: MIRA, picked: 'picked-1', reply_to: 'a0000003' }]);
    assert.deepEqual(mediaCalls(s, 'send_photo'), [{ convo: MIRA, picked: 'picked-2', reply_to: null }]);

    // The host refuses a file past its limit with the import's sentence: told, nothing sent.
    s.host.on('pick', () => {
      throw 'Files can be up to 4 MB over Bluetooth';
    });
    await choose('file', { name: 'film.mp4', mimeType: 'video/mp4', buffer: Buffer.alloc(64) }, () => pickCalls(s).length === 3);
    await s.page.waitForFunction(() => document.getElementById('toast').textContent === 'Files can be up to 4 MB over Bluetooth');
    // A send refused by the media module is told as well.
    s.host.on('pick', () => 'h9');
    G.serveExt(s.host, { 'media.send_file': () => {
      throw "You're no longer in this group";
    } });
    await choose('file', { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a') }, sent('send_file', 2));
    await s.page.waitForFunction(() => document.getElementById('toast').textContent === "You're no longer in this group");
    assert.deepEqual(mediaCalls(s, 'send_file').at(-1), { convo: MIRA, picked: 'h9', reply_to: null });
    assert.equal(mediaCalls(s).length, 3);
    await s.check();
  });

  test('a file that is not a picture picked as Photo: told so, with how to send it; pictures go to the host whatever their name', async (t) => {
    const w = F.world();
    const s = await session(t, w, { mode: 'http' });
    G.serveExt(s.host, { 'media.send_photo': { fid: 'p1' } });
    await s.click('[data-act="tab"][data-tab="chats"]');
    await openMira(s);
    const PNG = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d]);
    const WEBP = Buffer.from('RIFF\x10\x00\x00\x00WEBPVP8 ', 'latin1');
    const cases = [
      // [file, what the page says, whether its bytes go to the host]
      [{ name: 'tide table.txt', mimeType: 'text/plain', buffer: Buffer.from('high water at noon') }, "That file isn't a picture. Send it as a file instead.", false],
      [{ name: 'notes', mimeType: '', buffer: Buffer.from('no picture here') }, "That file isn't a picture. Send it as a file instead.", false],
      [{ name: 'harbour.jpg', mimeType: '', buffer: PNG }, 'Preparing photo…', true],
      [{ name: 'boat', mimeType: '', buffer: WEBP }, 'Preparing photo…', true],
      // A picture of a kind Korvane does not send: the host's own sentence says so.
      [{ name: 'wave.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') }, 'Preparing photo…', true],
    ];
    for (const [file, said, sent] of cases) {
      const before = s.host.callsOf('pick').length;
      const sends = mediaCalls(s, 'send_photo').length;
      await s.click('[data-act="attach-menu"]');
      const [chooser] = await Promise.all([s.page.waitForEvent('filechooser'), s.page.click('.menu [data-kind="photo"]')]);
      await chooser.setFiles(file);
      await s.page.waitForFunction((text) => document.getElementById('toast').textContent === text, said);
      // The sentence shows before the bytes go out, and their upload is no command of the page's:
      // a file that goes is waited for until the send that names it.
      if (sent) while (mediaCalls(s, 'send_photo').length === sends) await sleep(5);
      await s.settle();
      assert.equal(s.host.callsOf('pick').length - before, sent ? 1 : 0, `${file.name}: ${sent ? 'sent' : 'kept back'}`);
      if (!sent) await screenshot(s.page, 'feature-media-not-a-picture');
    }
    assert.equal(mediaCalls(s, 'send_photo').length, 3);
    await s.check();
  });

  test('files dropped on the page: the first 10, one after another, photos by name; Here refuses; elsewhere the page stays', async (t) => {
    const w = F.world();
    const s = await session(t, w, { mode: 'http' });
    const gate = [];
    const inflight = { now: 0, most: 0 };
    const send = async () => {
      inflight.now++;
      inflight.most = Math.max(inflight.most, inflight.now);
      await new Promise((r) => gate.push(r));
      inflight.now--;
      return { fid: 'x' };
    };
    G.serveExt(s.host, { 'media.send_photo': send, 'media.send_file': send });
    await s.click('[data-act="tab"][data-tab="chats"]');
    await openMira(s);
    const names = Array.from({ length: 12 }, (_, i) => ['IMG.JPG', 'notes.txt', 'pic.webp', 'archive.tar.gz', 'noext'][i % 5].replace('.', `${i}.`));
    const files = names.map((n) => [n, `content of ${n}`]);
    const pane = await s.page.$eval('#msgs', (e) => {
      const r = e.getBoundingClientRect();
      return { x: Math.round(r.left + 40), y: Math.round(r.top + 40) };
    });
    assert.deepEqual(await dragFiles(s.page, 'dragenter', files, pane), { prevented: true });
    assert.ok(await s.page.$('.convo.md-drop'), 'outline while over the pane');
    // Over the rail: no outline, and no drop there (the browser would open the file in place of the page).
    assert.deepEqual(await dragFiles(s.page, 'dragover', files, { x: 5, y: 5 }), { prevented: true });
    assert.equal(await s.page.$('.convo.md-drop'), null, 'no outline outside it');
    assert.equal((await dragFiles(s.page, 'drop', files, pane)).prevented, true);
    assert.equal(await s.page.$('.convo.md-drop'), null, 'the drop ends the outline');
    for (let i = 0; i < 10; i++) {
      while (gate.length === 0) await sleep(5);
      assert.equal(inflight.now, 1);
      gate.shift()();
    }
    await s.settle();
    assert.equal(inflight.most, 1);
    const sent = G.extCalls(s.host, 'media').map((c) => c.picked);
    assert.deepEqual(sent, names.slice(0, 10).map((_, i) => `picked-${i + 1}`));
    const want = names.slice(0, 10).map((n) => ({ kind: /\.(jpg|jpeg|png|webp)$/i.test(n) ? 'photo' : 'file', name: n, text: `content of ${n}`, type: 'application/octet-stream' }));
    assert.deepEqual(pickCalls(s), want);
    assert.deepEqual(
      s.host.callsOf('ext').filter((c) => c.module === 'media').map((c) => c.action),
      want.map((p) => (p.kind === 'photo' ? 'send_photo' : 'send_file')),
    );
    // On the Here tab a drop sends nothing and says why.
    await s.page.evaluate(() => goTab('here'));
    await s.settle();
    assert.equal((await dragFiles(s.page, 'drop', files, pane)).prevented, true);
    assert.equal(await s.page.textContent('#toast'), "Photos and files can't be posted to Here");
    // Elsewhere a drop is ignored, and the page stays.
    await s.page.evaluate(() => goTab('radar'));
    await s.page.evaluate(() => toast(''));
    assert.equal((await dragFiles(s.page, 'drop', files, pane)).prevented, true);
    assert.equal(await s.page.textContent('#toast'), '');
    assert.equal(G.extCalls(s.host, 'media').length, 10);
    assert.equal(s.host.callsOf('pick').length, 10);
    // Text dragged from another page is none of this file's business.
    const text = await s.page.evaluate(() => {
      const data = new DataTransfer();
      data.setData('text/plain', 'hello');
      const e = new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: data });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(text, false);
    await s.check();
  });
});

// The loopback host answers a media request or a download with 503 and its sentence when the disk
// has not given the file in time. Save says so and leaves no download behind; a photo and the viewer
// say they could not load and try again on the page's own timer, loading once the host answers.
describe('media: answers that failed', { skip }, () => {
  test('Save answered 503 shows the host\'s sentence; a photo answered 503 says so and loads once the host answers, without a reload', async (t) => {
    const SLOW = 'Korvane could not get to the file in time. Try again in a moment.';
    // One transparent pixel.
    const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
    const w = F.world();
    withMedia(w, [G.mediaMessage('image', { fid: 'p0000001' }), G.mediaMessage('file', { fid: 'f0000001', name: 'tide tåble.txt' })], G.mediaPart({ done: ['p0000001', 'f0000001'] }));
    const now = Date.UTC(2026, 2, 10, 12);
    const s = await session(t, w, { mode: 'http', clock: now, pauseAt: now + 60000 });
    G.serveExt(s.host, { 'media.name': 'tide tåble.txt' });
    let status = 503;
    const asked = [];
    const slow = { status: 503, headers: { 'content-type': 'text/plain', 'cache-control': 'no-store' }, body: SLOW };
    await s.page.route(
      (url) => url.pathname.startsWith('/kormedia/'),
      (route) => {
        asked.push(new URL(route.request().url()).pathname);
        return route.fulfill(status === 200 ? { status, headers: { 'content-type': 'image/png', 'cache-control': 'no-store' }, body: PNG } : slow);
      },
    );
    await s.page.route(
      (url) => url.pathname.startsWith('/_shell/download/'),
      (route) =>
        route.fulfill(
          status === 200
            ? {
                status,
                headers: { 'content-type': 'application/octet-stream', 'content-disposition': "attachment; filename=\"tide t_ble.txt\"; filename*=UTF-8''tide%20t%C3%A5ble.txt", 'cache-control': 'no-store' },
                body: 'high water at noon',
              }
            : slow,
        ),
    );
    const downloads = [];
    s.page.on('download', (d) => downloads.push(d));
    await s.page.evaluate(() => (window.__samePage = true));
    await openMira(s);
    const toastSays = async (text) => {
      await s.page.waitForFunction((want) => !document.getElementById('toast').hidden && document.getElementById('toast').textContent === want, text);
    };
    const unloaded = (selector) => s.page.$eval(selector, (e) => (e.classList.contains('md-unloaded') ? e.querySelector('.md-unloaded-note').textContent : null));
    const shown = (selector) => s.page.waitForFunction((sel) => {
      const frame = document.querySelector(sel);
      const img = frame && frame.querySelector(':scope > img');
      return !!img && !frame.classList.contains('md-unloaded') && img.complete && img.naturalWidth === 1 && getComputedStyle(img).visibility === 'visible';
    }, selector);
    const UNLOADED = 'Could not load this photo. Trying again…';

    // Save: the host's sentence, and no failed download.
    await s.click('#m-f0000001 [data-act="media-save"]');
    await toastSays(SLOW);
    assert.deepEqual(downloads, []);
    // The photo says it could not load, and so does the viewer; the viewer's buttons still work.
    await s.page.waitForSelector('#m-p0000001 .md-photo.md-unloaded');
    assert.equal(await unloaded('#m-p0000001 .md-photo'), UNLOADED);
    await screenshot(s.page, 'feature-photo-unloaded');
    await s.page.click('#m-p0000001 .md-photo');
    await s.page.waitForSelector('.md-viewer.md-unloaded');
    assert.equal(await unloaded('.md-viewer'), UNLOADED);
    await screenshot(s.page, 'feature-viewer-unloaded');
    await s.page.evaluate(() => toast(''));
    await s.click('.md-viewer [data-act="media-save"]');
    await toastSays(SLOW);
    assert.deepEqual(downloads, []);
    // The page's own timer asks again: still 503, still said.
    const before = asked.length;
    await s.page.clock.runFor(2000);
    // (The bubble and the viewer ask for one address: the browser sends it once.)
    for (const end = Date.now() + 60000; asked.length === before; await sleep(5)) assert.ok(Date.now() < end, 'asked again');
    assert.deepEqual([...new Set(asked.slice(before))], ['/kormedia/p0000001']);
    await s.page.waitForFunction(() => document.querySelectorAll('.md-unloaded').length === 2 && [...document.querySelectorAll('.md-unloaded > img')].every((i) => i.complete));
    // The host answers again: the next try loads both, with no reload and no click.
    status = 200;
    await s.page.clock.runFor(4000);
    await shown('#m-p0000001 .md-photo');
    await shown('.md-viewer');
    assert.equal(await s.page.$('.md-unloaded-note'), null);
    assert.equal(await s.page.evaluate(() => window.__samePage), true, 'not reloaded');
    // Save now downloads the file under the host's name.
    await s.page.click('.md-viewer-close');
    const [saved] = await Promise.all([s.page.waitForEvent('download'), s.page.click('#m-f0000001 [data-act="media-save"]')]);
    assert.equal(saved.suggestedFilename(), 'tide tåble.txt');
    assert.equal(readFileSync(await saved.path(), 'utf8'), 'high water at noon');
    assert.equal(downloads.length, 1);
    await s.check();
  });

  test('a file and a photo whose bytes are no longer here say so, and the photo is asked for no more', async (t) => {
    const LOST = 'This file is no longer on this computer';
    const w = F.world();
    // Two the snapshot still lists as here (their bytes went since), two it lists as no longer here.
    withMedia(
      w,
      [
        G.mediaMessage('image', { fid: 'p0000001' }),
        G.mediaMessage('file', { fid: 'f0000001', name: 'tides.txt' }),
        G.mediaMessage('image', { fid: 'p0000002' }),
        G.mediaMessage('file', { fid: 'f0000002', name: 'charts.pdf' }),
        G.mediaMessage('voice', { fid: 'v0000002', dur: 4000 }),
      ],
      G.mediaPart({ done: ['p0000001', 'f0000001'], lost: ['p0000002', 'f0000002', 'v0000002'] }),
    );
    const now = Date.UTC(2026, 2, 10, 12);
    const s = await session(t, w, { mode: 'http', clock: now, pauseAt: now + 60000 });
    G.serveExt(s.host, {
      'media.name': () => {
        throw LOST;
      },
    });
    const asked = [];
    await s.page.route(
      (url) => url.pathname.startsWith('/kormedia/'),
      (route) => {
        asked.push(new URL(route.request().url()).pathname);
        return route.fulfill({ status: 410, headers: { 'cache-control': 'no-store' }, body: '' });
      },
    );
    const downloads = [];
    s.page.on('download', (d) => downloads.push(d));
    await openMira(s);

    // Save says the host's sentence and downloads nothing.
    await s.click('#m-f0000001 [data-act="media-save"]');
    await s.page.waitForFunction((want) => !document.getElementById('toast').hidden && document.getElementById('toast').textContent === want, LOST);
    assert.deepEqual(downloads, []);
    // The photo says it in its place, with no photo left to ask for again.
    await s.page.waitForSelector('#m-p0000001 .md-photo.md-lost');
    assert.deepEqual(
      await s.page.$eval('#m-p0000001 .md-photo', (e) => [e.querySelector('.md-unloaded-note').textContent, e.classList.contains('md-unloaded'), !!e.querySelector('img:not(.md-blur)')]),
      [LOST, false, false],
    );
    await screenshot(s.page, 'feature-photo-lost');
    // The page's clock runs on past every wait: the photo is not asked for again.
    const before = asked.length;
    await s.page.clock.runFor(60000);
    await s.changed();
    assert.equal(asked.length, before, 'asked again');
    assert.deepEqual([...new Set(asked)], ['/kormedia/p0000001']);
    // Those the snapshot lists as no longer here say so from the start, with nothing to open or save.
    assert.equal(await s.page.$eval('#m-p0000002 .md-photo.md-lost .md-unloaded-note', (e) => e.textContent), LOST);
    assert.equal(await s.page.$eval('#m-f0000002 .md-info > span', (e) => e.textContent), LOST);
    assert.equal(await s.page.$('#m-f0000002 [data-act="media-save"]'), null);
    assert.equal(await s.page.$eval('#m-v0000002 .md-line', (e) => e.textContent), '0:04' + LOST);
    await s.check();
  });

  test('a file and a photo whose file is damaged say so, and the photo is asked for no more', async (t) => {
    const DAMAGED = 'This file is damaged on this computer';
    const w = F.world();
    // The snapshot lists both as here: only the host's look at their files finds them damaged.
    withMedia(
      w,
      [G.mediaMessage('image', { fid: 'p0000004' }), G.mediaMessage('file', { fid: 'f0000004', name: 'tides.txt' })],
      G.mediaPart({ done: ['p0000004', 'f0000004'] }),
    );
    const now = Date.UTC(2026, 2, 10, 12);
    const s = await session(t, w, { mode: 'http', clock: now, pauseAt: now + 60000 });
    G.serveExt(s.host, {
      'media.name': () => {
        throw DAMAGED;
      },
    });
    const asked = [];
    await s.page.route(
      (url) => url.pathname.startsWith('/kormedia/'),
      (route) => {
        asked.push(new URL(route.request().url()).pathname);
        return route.fulfill({ status: 409, headers: { 'cache-control': 'no-store' }, body: '' });
      },
    );
    const downloads = [];
    s.page.on('download', (d) => downloads.push(d));
    await openMira(s);

    // Save says so and downloads nothing.
    await s.click('#m-f0000004 [data-act="media-save"]');
    await s.page.waitForFunction((want) => !document.getElementById('toast').hidden && document.getElementById('toast').textContent === want, DAMAGED);
    assert.deepEqual(downloads, []);
    // The photo says so in its place, with no photo left to ask for again.
    await s.page.waitForSelector('#m-p0000004 .md-photo.md-lost');
    assert.deepEqual(
      await s.page.$eval('#m-p0000004 .md-photo', (e) => [e.querySelector('.md-unloaded-note').textContent, e.classList.contains('md-unloaded'), !!e.querySelector('img:not(.md-blur)')]),
      [DAMAGED, false, false],
    );
    const before = asked.length;
    await s.page.clock.runFor(60000);
    await s.changed();
    assert.equal(asked.length, before, 'asked again');
    assert.deepEqual([...new Set(asked)], ['/kormedia/p0000004']);
    await s.check();
  });

  test('a file its sender has no longer, and one this computer has no room for, each say so; with room again it shows coming', async (t) => {
    const LOST = 'This file is no longer on this computer';
    const NO_ROOM = "This file can't arrive: this computer's disk is full";
    const w = F.world();
    withMedia(
      w,
      [G.mediaMessage('file', { fid: 'f0000003', name: 'tides.txt' }), G.mediaMessage('file', { fid: 'f0000004', name: 'charts.pdf', size: 2048 }), G.mediaMessage('image', { fid: 'p0000004' })],
      G.mediaPart({ progress: { f0000003: 0, f0000004: 0, p0000004: 0 }, unavailable: ['f0000003'], noRoom: ['f0000004', 'p0000004'] }),
    );
    const s = await session(t, w);
    await openMira(s);
    // Its sender announced it and sent none of it: no longer waited for.
    assert.equal(await s.page.$eval('#m-f0000003 .md-info > span', (e) => e.textContent), 'This file is no longer available');
    assert.equal(await s.page.$('#m-f0000003 .md-ring'), null);
    // Its pieces come and find no room here: said so, not blamed on its sender, nothing to open.
    assert.equal(await s.page.$eval('#m-f0000004 .md-info > span', (e) => e.textContent), NO_ROOM);
    assert.equal(await s.page.$('#m-f0000004 .md-ring'), null);
    assert.equal(await s.page.$('#m-f0000004 [data-act="media-save"]'), null);
    assert.equal(await s.page.$eval('#m-p0000004 .md-photo.md-lost .md-unloaded-note', (e) => e.textContent), NO_ROOM);
    assert.equal((await texts(s.page, '.md-info > span, .md-unloaded-note')).filter((x) => x === LOST).length, 0);
    await screenshot(s.page, 'feature-file-no-room');
    // Room again: its pieces are written, and it shows coming.
    w.snapshot.ext.media = G.mediaPart({ progress: { f0000003: 0, f0000004: 0.5, p0000004: 0.5 }, unavailable: ['f0000003'] });
    await s.changed();
    assert.equal(await s.page.$eval('#m-f0000004 .md-info > span', (e) => e.textContent), '2 KB · 50%');
    assert.ok(await s.page.$('#m-f0000004 .md-ring'));
    assert.ok(await s.page.$('#m-p0000004 .md-photo.arriving .md-ring'));
    assert.equal(await s.page.$eval('#m-f0000003 .md-info > span', (e) => e.textContent), 'This file is no longer available');
    await s.check();
  });

  // The host looks at the disk at each `name`: one whose file is back answers the name, lists it as
  // here in its next snapshot and tells the page; one still gone answers "no longer on this computer";
  // one whose disk does not answer now answers that it could not read it.
  test('files and a photo shown lost are looked at anew while shown; put back, they are shown back without a reload', async (t) => {
    const LOST = 'This file is no longer on this computer';
    const UNREADABLE = 'Korvane could not read this file. Try again in a moment.';
    const EVERY_MS = 5000;
    const w = F.world();
    const ids = ['f0000005', 'p0000005', 'f0000006'];
    withMedia(
      w,
      [G.mediaMessage('file', { fid: 'f0000005', name: 'tides.txt' }), G.mediaMessage('image', { fid: 'p0000005' }), G.mediaMessage('file', { fid: 'f0000006', name: 'mine.pdf' }, { mine: true, sender: F.ME_ID })],
      G.mediaPart({ lost: ids }),
    );
    const now = Date.UTC(2026, 2, 10, 12);
    const s = await session(t, w, { mode: 'http', clock: now, pauseAt: now + 60000 });
    await s.page.evaluate(() => (window.__samePage = true));
    const asked = [];
    const back = new Set();
    // One transparent pixel: the photo's bytes, once back.
    const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
    await s.page.route(
      (url) => url.pathname.startsWith('/kormedia/'),
      (route) =>
        back.has(new URL(route.request().url()).pathname.slice('/kormedia/'.length))
          ? route.fulfill({ status: 200, headers: { 'content-type': 'image/png', 'cache-control': 'no-store' }, body: PNG })
          : route.fulfill({ status: 410, headers: { 'cache-control': 'no-store' }, body: '' }),
    );
    let failing = false;
    G.serveExt(s.host, {
      'media.name': (args) => {
        asked.push(args.fid);
        if (failing) throw UNREADABLE;
        if (!back.has(args.fid)) throw LOST;
        const lost = ids.filter((id) => !back.has(id));
        w.snapshot.ext.media = G.mediaPart({ done: [...back], lost });
        return args.fid === 'p0000005' ? 'photo.webp' : 'tides.txt';
      },
    });
    const askedReach = async (count) => {
      for (const end = Date.now() + 60000; asked.length < count; await sleep(5)) assert.ok(Date.now() < end, `asked ${count} times`);
      await s.settle();
    };
    const shownLost = () => s.page.$$eval('.md-lost, .md-file', (els) => els.filter((e) => e.textContent.includes('This file is no longer on this computer')).length);
    await openMira(s);
    assert.equal(await shownLost(), 3);
    // Each is looked at once at first, then again on the page's schedule.
    await s.page.clock.runFor(1);
    await askedReach(3);
    assert.deepEqual([...asked].sort(), [...ids].sort());
    await s.page.clock.runFor(EVERY_MS);
    await askedReach(6);
    assert.deepEqual(asked.slice(3).sort(), [...ids].sort());
    // Looks that fail change nothing: still shown lost, and looked at again on time.
    failing = true;
    await s.page.clock.runFor(EVERY_MS);
    await askedReach(9);
    failing = false;
    assert.equal(await shownLost(), 3);
    // The received file and the photo are put back: the next look finds them, and the host tells.
    back.add('f0000005');
    back.add('p0000005');
    await s.page.clock.runFor(EVERY_MS);
    await askedReach(12);
    await s.changed();
    await s.page.waitForFunction(() => {
      const img = document.querySelector('#m-p0000005 button.md-photo > img');
      return !!img && img.complete && img.naturalWidth === 1;
    });
    await s.page.waitForSelector('#m-f0000005 [data-act="media-save"]');
    assert.equal(await s.page.$eval('#m-f0000006 .md-info > span', (e) => e.textContent), LOST);
    assert.equal(await s.page.evaluate(() => window.__samePage), true, 'not reloaded');
    // Only the one still shown lost is looked at from now on, and none once none is shown.
    await s.page.clock.runFor(EVERY_MS);
    await askedReach(13);
    assert.deepEqual(asked.slice(12), ['f0000006']);
    await s.click('[data-act="tab"][data-tab="radar"]');
    await s.page.waitForSelector('.radar-page');
    await s.page.clock.runFor(4 * EVERY_MS);
    await s.settle();
    assert.equal(asked.length, 13, 'looked at with nothing shown');
    await s.check();
  });
  // Files the snapshot lists as here whose host answers otherwise: a photo whose file is damaged, a
  // photo and a file whose folder was moved away (the folder not listed, so the snapshot still
  // shows them here), and a file found damaged by Open. Each says so in its bubble for as long as
  // the host answers so, is looked at anew while shown, and is drawn again within 15 s of being
  // whole, without a reload.
  test('files and photos the host answers damaged or no longer here say so while they are, and are drawn again within 15 s once whole', async (t) => {
    const LOST = 'This file is no longer on this computer';
    const DAMAGED = 'This file is damaged on this computer';
    const rows = [
      { id: 'p0000007', kind: 'image', said: DAMAGED, status: 409 },
      { id: 'p0000008', kind: 'image', said: LOST, status: 410 },
      { id: 'f0000007', kind: 'file', said: DAMAGED, by: 'media-open' },
      { id: 'f0000008', kind: 'file', said: LOST, by: 'media-save' },
    ];
    const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
    const w = F.world();
    withMedia(
      w,
      rows.map((r) => G.mediaMessage(r.kind, { fid: r.id, name: `${r.id}.txt`, size: 2048 })),
      G.mediaPart({ done: rows.map((r) => r.id) }),
    );
    const now = Date.UTC(2026, 2, 10, 12);
    const s = await session(t, w, { mode: 'http', clock: now, pauseAt: now + 600000 });
    await s.page.evaluate(() => (window.__samePage = true));
    const whole = new Set();
    const said = (id) => rows.find((r) => r.id === id).said;
    const looked = [];
    G.serveExt(s.host, {
      'media.name': (args) => {
        looked.push(args.fid);
        if (!whole.has(args.fid)) throw said(args.fid);
        return `${args.fid}.txt`;
      },
    });
    await s.page.route(
      (url) => url.pathname.startsWith('/kormedia/'),
      (route) => {
        const id = new URL(route.request().url()).pathname.slice('/kormedia/'.length);
        if (whole.has(id)) return route.fulfill({ status: 200, headers: { 'content-type': 'image/png', 'cache-control': 'no-store' }, body: PNG });
        return route.fulfill({ status: rows.find((r) => r.id === id).status, headers: { 'cache-control': 'no-store' }, body: '' });
      },
    );
    const downloads = [];
    s.page.on('download', (d) => downloads.push(d));
    // What each bubble says in place of its file, or null when it shows the file.
    const shown = () =>
      s.page.evaluate((ids) => {
        const out = {};
        for (const id of ids) {
          const bubble = document.getElementById(`m-${id}`);
          const note = bubble && bubble.querySelector('.md-lost .md-unloaded-note, .md-file .md-info > span');
          const img = bubble && bubble.querySelector('button.md-photo > img');
          const buttons = bubble ? bubble.querySelectorAll('.md-btn').length : 0;
          if (img) out[id] = img.complete && img.naturalWidth === 1 ? null : 'loading';
          else if (buttons) out[id] = note.textContent === '2 KB' ? null : `${note.textContent} with ${buttons} buttons`;
          else out[id] = note ? note.textContent : 'nothing';
        }
        return out;
      }, rows.map((r) => r.id));
    const lookedReach = async (count) => {
      for (const end = Date.now() + 60000; looked.length < count; await sleep(5)) assert.ok(Date.now() < end, `looked ${count} times`);
      await s.settle();
    };
    await openMira(s);

    // The photos say so once their answers failed; each file once Open or Save was answered.
    await s.page.waitForSelector('#m-p0000007 .md-lost');
    await s.page.waitForSelector('#m-p0000008 .md-lost');
    for (const r of rows.filter((x) => x.by)) {
      await s.click(`#m-${r.id} [data-act="${r.by}"]`);
      await s.page.waitForSelector(`#m-${r.id} .md-file:not(:has(.md-btn))`);
    }
    const all = Object.fromEntries(rows.map((r) => [r.id, r.said]));
    assert.deepEqual(await shown(), all);
    assert.deepEqual(downloads, []);
    await screenshot(s.page, 'feature-damaged-and-gone-in-place');
    // For as long as they are so, they say so: looked at anew on the page's schedule, every one.
    let count = looked.length;
    for (let round = 0; round < 4; round++) {
      await s.page.clock.runFor(5000);
      count += rows.length;
      await lookedReach(count);
      assert.deepEqual(await shown(), all, `round ${round}`);
    }
    // The folder is back and the damaged files are whole again: each is drawn again within 15 s.
    for (const r of rows) whole.add(r.id);
    let waited = 0;
    for (; waited < 15000 && Object.values(await shown()).some((x) => x !== null); waited += 5000) {
      await s.page.clock.runFor(5000);
      await lookedReach(count + rows.length);
      count = looked.length;
      await s.page.waitForFunction(() => [...document.querySelectorAll('button.md-photo > img')].every((i) => i.complete));
    }
    assert.deepEqual(await shown(), Object.fromEntries(rows.map((r) => [r.id, null])), `drawn again after ${waited} ms`);
    assert.equal(await s.page.evaluate(() => window.__samePage), true, 'not reloaded');
    // Shown whole, they are looked at no more.
    await s.page.clock.runFor(20000);
    await s.settle();
    assert.equal(looked.length, count);
    await s.check();
  });

  // The host lists in its snapshot the files it found damaged and has not found whole since: a page
  // shows them so with no answer of its own (opened anew, reloaded), looks at them anew on its
  // schedule, and draws each again without a reload once whole: the file when the snapshot no longer
  // lists it (another page's look found it whole), the photo, from a fresh address, as soon as its own
  // look answers whole.
  test('a file and a photo the snapshot lists damaged say so with no answer, after a reload too, and are drawn again once whole', async (t) => {
    const DAMAGED = 'This file is damaged on this computer';
    const UNREADABLE = 'Korvane could not read this file. Try again in a moment.';
    const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
    const ids = ['f0000009', 'p0000009'];
    const w = F.world();
    withMedia(
      w,
      [G.mediaMessage('file', { fid: 'f0000009', name: 'tides.txt', size: 2048 }), G.mediaMessage('image', { fid: 'p0000009' })],
      G.mediaPart({ done: ids, damaged: ids }),
    );
    const now = Date.UTC(2026, 2, 10, 12);
    const s = await session(t, w, { mode: 'http', clock: now, pauseAt: now + 60000 });
    const whole = new Set();
    const looked = [];
    // Looks at a file not yet whole fail: nothing the page shows damaged comes from an answer.
    G.serveExt(s.host, {
      'media.name': (args) => {
        looked.push(args.fid);
        if (!whole.has(args.fid)) throw UNREADABLE;
        // Found whole: the host lists it damaged no longer, and tells the page.
        w.snapshot.ext.media = G.mediaPart({ done: ids, damaged: w.snapshot.ext.media.damaged.filter((id) => id !== args.fid) });
        return 'photo.webp';
      },
    });
    const asked = [];
    await s.page.route(
      (url) => url.pathname.startsWith('/kormedia/'),
      (route) => {
        const url = new URL(route.request().url());
        asked.push(url.pathname + url.search);
        if (whole.has(url.pathname.slice('/kormedia/'.length))) return route.fulfill({ status: 200, headers: { 'content-type': 'image/png', 'cache-control': 'no-store' }, body: PNG });
        return route.fulfill({ status: 409, headers: { 'cache-control': 'no-store' }, body: '' });
      },
    );
    // What the file's status line says with its buttons, and what the photo shows.
    const shown = () =>
      s.page.evaluate(() => {
        const status = document.querySelector('#m-f0000009 .md-info > span');
        const note = document.querySelector('#m-p0000009 .md-photo.md-lost .md-unloaded-note');
        const img = document.querySelector('#m-p0000009 button.md-photo > img');
        return {
          file: status ? `${status.textContent} with ${document.querySelectorAll('#m-f0000009 .md-btn').length} buttons` : 'nothing',
          photo: note ? note.textContent : img ? (img.complete && img.naturalWidth === 1 ? 'the photo' : 'loading') : 'nothing',
        };
      });
    const bothDamaged = { file: `${DAMAGED} with 0 buttons`, photo: DAMAGED };
    const lookedReach = async (count) => {
      for (const end = Date.now() + 60000; looked.length < count; await sleep(5)) assert.ok(Date.now() < end, `looked ${count} times`);
    };
    const openChatted = async () => {
      await s.page.evaluate((id) => openChat(id), MIRA);
      await s.page.waitForSelector('#m-p0000009');
    };

    // Shown damaged before any look was answered, with nothing to open or save and no photo asked for.
    await openChatted();
    assert.deepEqual(await shown(), bothDamaged);
    assert.deepEqual(looked, []);
    // After a reload too.
    await s.page.reload();
    await s.page.waitForFunction(() => !document.getElementById('app').classList.contains('loading'));
    await s.page.evaluate(() => (window.__samePage = true));
    await openChatted();
    assert.deepEqual(await shown(), bothDamaged);
    assert.deepEqual(asked, []);
    // The new page's clock is paused again (it may have run since the reload): looked at at once, then
    // on the page's schedule; looks that fail change nothing.
    await pauseClock(s.page, (await s.page.evaluate(() => Date.now())) + 1000);
    await lookedReach(2);
    assert.deepEqual(looked.slice(0, 2).sort(), [...ids].sort());
    await s.page.clock.runFor(5000);
    await lookedReach(4);
    assert.deepEqual(await shown(), bothDamaged);
    // The file is found whole by another page's look: the snapshot lists it damaged no longer, and it
    // is drawn again though its own looks still fail.
    w.snapshot.ext.media = G.mediaPart({ done: ids, damaged: ['p0000009'] });
    await s.changed();
    assert.deepEqual(await shown(), { file: '2 KB with 2 buttons', photo: DAMAGED });
    // The photo is whole: its next look finds it so, and it is drawn again at once, from a fresh address.
    whole.add('p0000009');
    const before = looked.length;
    await s.page.clock.runFor(5000);
    await lookedReach(before + 1);
    assert.deepEqual(looked.slice(before), ['p0000009']);
    await s.page.waitForFunction(() => {
      const img = document.querySelector('#m-p0000009 button.md-photo > img');
      return !!img && img.complete && img.naturalWidth === 1;
    });
    assert.ok(asked.length > 0 && asked.every((a) => /^\/kormedia\/p0000009\?try=\d+$/.test(a)), asked.join(' '));
    await s.changed();
    assert.deepEqual(await shown(), { file: '2 KB with 2 buttons', photo: 'the photo' });
    assert.equal(await s.page.evaluate(() => window.__samePage), true, 'not reloaded');
    // Shown whole, they are looked at no more.
    await s.page.clock.runFor(20000);
    await s.changed();
    assert.equal(looked.length, before + 1);
    await s.check();
  });
});

describe('media: without the module or the dialogs', { skip }, () => {
  test('no media module: placeholders stay drawable and a send toasts', async (t) => {
    const w = F.world();
    withMedia(w, [G.mediaMessage('file', { fid: 'f0000001', name: 'a.txt' })], undefined);
    delete w.snapshot.ext.media;
    const s = await session(t, w);
    G.serveExt(s.host, {});
    s.host.on('dialog:open', () => '/home/u/a.txt');
    await s.click('[data-act="tab"][data-tab="chats"]');
    await openMira(s);
    assert.equal(await s.page.textContent('.md-file .md-info span'), '50 KB · waiting');
    await s.click('[data-act="attach-menu"]');
    await s.click('.menu [data-kind="file"]');
    assert.equal(await s.page.textContent('#toast'), G.UNAVAILABLE);
    await s.check();
  });

  test('no dialogs: "File pickers are unavailable"', async (t) => {
    const { context, page, log } = await openPage();
    t.after(() => context.close());
    // A bridge without the dialog interface, in place before the real one (which then stands down).
    await page.addInitScript(() => {
      const listeners = new Map();
      window.__KORVANE__ = Object.freeze({
        invoke: (cmd, args = {}) => window.webkit.messageHandlers.korvane.postMessage({ cmd, args }).then((text) => (text ? JSON.parse(text) : null)),
        mediaAddress: (id) => 'kormedia://localhost/' + encodeURIComponent(id),
        event: Object.freeze({ listen: (name, h) => (listeners.set(name, h), Promise.resolve(() => {})) }),
        __emit: (name, payload) => listeners.get(name) && listeners.get(name)({ event: name, payload }),
      });
    });
    const w = F.world();
    withMedia(w, [G.mediaMessage('file', { fid: 'f0000001' })], G.mediaPart({ done: ['f0000001'] }));
    const host = new MockHost(page);
    serveWorld(host, w);
    G.serveExt(host, { 'media.name': 'x' });
    await host.install();
    await host.goto();
    await page.waitForFunction(() => !document.getElementById('app').classList.contains('loading'));
    await page.evaluate((id) => openChat(id), MIRA);
    await page.click('[data-act="attach-menu"]');
    await page.click('.menu [data-kind="photo"]');
    await page.waitForFunction(() => !document.getElementById('toast').hidden);
    assert.equal(await page.textContent('#toast'), 'File pickers are unavailable');
    await page.evaluate(() => toast(''));
    await page.click('.md-btn[data-act="media-save"]');
    await page.waitForFunction(() => document.getElementById('toast').textContent !== '');
    assert.equal(await page.textContent('#toast'), 'File pickers are unavailable');
    assert.deepEqual(host.callsOf('ext'), []);
    await assertClean(t, page, log, assert);
  });

  test('media parts with missing keys and wrong types draw without a page error', async (t) => {
    const w = F.world();
    withMedia(w, [G.mediaMessage('image', { fid: 'p0000001', w: 'x', h: null }), G.mediaMessage('voice', { fid: 'v0000001', dur: 'x', wave: 5 }), G.mediaMessage('file', { fid: 'f0000001', size: -5, name: 7 })], null);
    const s = await session(t, w);
    await openMira(s);
    for (const part of ['x', [], 5, { done: 'x', gone: {}, progress: [], damaged: 'p0000001' }, { done: [1, null], gone: [{}], damaged: [{}, 5], progress: { p0000001: 'x', f0000001: 7 } }, { done: ['p0000001', 'v0000001', 'f0000001'], progress: { f0000001: -3 } }]) {
      w.snapshot.ext.media = part;
      await s.changed();
    }
    assert.equal(await s.page.textContent('.md-file .md-info span'), '0 B');
    await s.check();
  });
});
