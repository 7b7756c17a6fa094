// Feature screen benchmarks against the mocked host (a script, not a test: it prints figures and
// the goals beside them, and never fails on time). Run: node bench/features_bench.mjs
//
//  - the board with 300 posts: a snapshot applied (parse, render, layout) with one post changed,
//    and an identical one;
//  - a chess square clicked to the board redrawn with the selection (and laid out);
//  - an unchanged games view of 64 games answered again: the comparison, and DOM writes (none);
//  - the board's shrinking ladder on a 4000 × 3000 photo (decode, scale, encode), and on noise
//    where every step fails;
//  - a 400-message conversation with 100 media messages, a snapshot and chat view with one change
//    applied.
import { openPage, closeBrowser } from '../harness.mjs';
import { startPage } from '../mock_host.mjs';
import * as F from '../fixtures.mjs';
import * as G from '../features/feature_fixtures.mjs';

const fmt = (x) => x.toFixed(2);

async function fresh(w, extHandlers = {}) {
  const { context, page } = await openPage();
  const host = await startPage(page, w);
  G.serveExt(host, extHandlers);
  return { context, page, host };
}

async function boardApply() {
  const w = F.world();
  const now = Date.now();
  w.snapshot.ext.boardnet = {
    posts: Array.from({ length: 300 }, (_, i) =>
      G.boardPost({
        id: 'p' + i,
        kind: ['note', 'offer', 'invite', 'vote'][i % 4],
        title: `Post number ${i}`,
        text: 'Something happening around here, come and see. '.repeat(1 + (i % 3)),
        options: i % 4 === 3 ? ['Yes', 'No', 'Maybe'] : [],
        counts: { 0: i % 5, 1: i % 3 },
        ts: now - i * 60000,
        exp: now + 6 * 3600000 - i * 60000,
      }),
    ),
  };
  const { context, page } = await fresh(w, { 'boardnet.image': '' });
  await page.evaluate(() => {
    ui.here = 'board';
    return goTab('here');
  });
  const result = await page.evaluate((text) => {
    const once = (t) => {
      const start = performance.now();
      S = JSON.parse(t);
      render();
      void document.body.offsetHeight;
      return performance.now() - start;
    };
    const changed = [];
    const identical = [];
    for (let i = 0; i < 40; i++) {
      const snap = JSON.parse(text);
      snap.ext.boardnet.posts[5].counts = { 0: i };
      const t = JSON.stringify(snap);
      changed.push(once(t));
      identical.push(once(t));
    }
    const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    return { changed: med(changed), identical: med(identical), cards: document.querySelectorAll('.board-card').length };
  }, JSON.stringify(w.snapshot));
  await context.close();
  return result;
}

function gamesList() {
  const chess = Array.from({ length: 32 }, (_, i) => G.chessGame({ id: 'c' + i, created: i, moves: ['e4', 'e5', 'Nf3'].slice(0, i % 4) }));
  const table = Array.from({ length: 24 }, (_, i) => G.tableGame({ id: 't' + i, kind: ['four', 'reversi', 'dots', 'gomoku'][i % 4] }));
  const imposter = Array.from({ length: 8 }, (_, i) => G.imposterGame({ id: 'i' + i }));
  return G.gamesView({ chess, table, imposter });
}

async function chessClick() {
  const view = gamesList();
  const { context, page } = await fresh(F.world(), { 'games.state': view, 'games.screen': null });
  await page.evaluate(() => goTab('games'));
  await page.waitForSelector('.gm-head');
  await page.evaluate(() => openMatch('chess', 'c0'));
  await page.waitForSelector('.gm-chess');
  const result = await page.evaluate(async () => {
    const times = [];
    for (let i = 0; i < 40; i++) {
      const sq = i % 2 ? 'd2' : 'e2';
      const start = performance.now();
      document.querySelector(`[data-sq="${sq}"]`).click();
      for (let k = 0; k < 20 && !document.querySelector(`.gm-sq.sel[data-sq="${sq}"]`); k++) await null;
      void document.body.offsetHeight;
      times.push(performance.now() - start);
    }
    return [...times].sort((a, b) => a - b)[20];
  });
  await context.close();
  return result;
}

async function unchangedView() {
  const view = gamesList();
  const { context, page } = await fresh(F.world(), { 'games.state': view, 'games.screen': null });
  await page.evaluate(() => goTab('games'));
  await page.waitForSelector('.gm-row');
  const result = await page.evaluate(async (text) => {
    // The module's answer arrives already parsed: the time is the page's own comparison.
    const inner = window.ext;
    let writes = 0;
    const watch = new MutationObserver((list) => (writes += list.length));
    watch.observe(document.getElementById('main'), { childList: true, subtree: true, attributes: true, characterData: true });
    const times = [];
    for (let i = 0; i < 60; i++) {
      const answer = JSON.parse(text);
      window.ext = () => Promise.resolve(answer);
      const start = performance.now();
      await gamesLoad();
      times.push(performance.now() - start);
    }
    window.ext = inner;
    await null;
    watch.disconnect();
    return { time: [...times].sort((a, b) => a - b)[30], writes, games: document.querySelectorAll('.gm-row').length };
  }, JSON.stringify(view));
  await context.close();
  return result;
}

async function ladder() {
  const { context, page } = await fresh(F.world(), {});
  const result = await page.evaluate(async () => {
    const picture = async (noise) => {
      const c = document.createElement('canvas');
      c.width = 4000;
      c.height = 3000;
      const ctx = c.getContext('2d');
      if (noise) {
        const img = ctx.createImageData(4000, 3000);
        for (let i = 0; i < img.data.length; i++) img.data[i] = (Math.random() * 256) | 0;
        ctx.putImageData(img, 0, 0);
      } else {
        const g = ctx.createLinearGradient(0, 0, 4000, 3000);
        g.addColorStop(0, '#0082FC');
        g.addColorStop(0.5, '#FFF6E9');
        g.addColorStop(1, '#FF7A59');
        ctx.fillStyle = g;
        ctx.fillRect(0, 0, 4000, 3000);
        for (let i = 0; i < 400; i++) {
          ctx.fillStyle = `hsl(${i * 7}, 70%, 50%)`;
          ctx.beginPath();
          ctx.arc((i * 97) % 4000, (i * 53) % 3000, 40 + (i % 90), 0, 7);
          ctx.fill();
        }
      }
      return new Promise((r) => c.toBlob(r, 'image/jpeg', 0.9));
    };
    const out = {};
    for (const [name, noise] of [['photo', false], ['noise', true]]) {
      const blob = await picture(noise);
      const runs = [];
      let size = 0;
      for (let i = 0; i < 5; i++) {
        const start = performance.now();
        const b64 = await boardShrink(blob);
        runs.push(performance.now() - start);
        size = b64 ? atob(b64).length : 0;
      }
      out[name] = { time: [...runs].sort((a, b) => a - b)[2], size, input: blob.size };
    }
    return out;
  });
  await context.close();
  return result;
}

async function mediaConversation() {
  const w = F.world();
  const messages = [];
  const done = [];
  for (let i = 0; i < 400; i++) {
    if (i % 4 === 0) {
      const kind = ['image', 'voice', 'file'][(i / 4) % 3];
      const fid = 'm' + String(i).padStart(7, '0');
      messages.push(F.message({ ...G.mediaMessage(kind, { fid, name: `file ${i}.pdf`, dur: 12000, wave: Buffer.from(Array.from({ length: 40 }, (_, k) => (k * 6) % 256)).toString('base64') }), ts: Date.now() - (400 - i) * 30000 }));
      if (i % 8 === 0) done.push(fid);
    } else {
      messages.push(F.message({ id: 'x' + String(i).padStart(7, '0'), body: `Message ${i} lorem ipsum dolor sit amet`, ts: Date.now() - (400 - i) * 30000 }));
    }
  }
  w.chats[G.MIRA].messages = messages;
  w.snapshot.ext.media = G.mediaPart({ done, progress: { m0000004: 0.5 } });
  const { context, page } = await fresh(w, {});
  await page.evaluate((id) => openChat(id), G.MIRA);
  await page.waitForSelector('.md-voice');
  const result = await page.evaluate(
    ([snapText, viewText]) => {
      const times = [];
      for (let i = 0; i < 40; i++) {
        const snap = JSON.parse(snapText);
        snap.ext.media.progress.m0000004 = (i % 10) / 10;
        const view = JSON.parse(viewText);
        view.messages[399].body = 'changed ' + i;
        const st = JSON.stringify(snap);
        const vt = JSON.stringify(view);
        const start = performance.now();
        S = JSON.parse(st);
        chatView = JSON.parse(vt);
        render();
        void document.body.offsetHeight;
        times.push(performance.now() - start);
      }
      return { time: [...times].sort((a, b) => a - b)[20], media: document.querySelectorAll('.md-photo, .md-voice, .md-file').length };
    },
    [JSON.stringify(w.snapshot), JSON.stringify(w.chats[G.MIRA])],
  );
  await context.close();
  return result;
}

const board = await boardApply();
console.log(`board, 300 posts, one changed (parse, render, layout; median of 40): ${fmt(board.changed)} ms (${board.cards} cards)   goal < 8 ms`);
console.log(`board, 300 posts, identical (median of 40): ${fmt(board.identical)} ms`);
console.log(`chess square click to the redrawn board (median of 40): ${fmt(await chessClick())} ms   goal < 16 ms`);
const same = await unchangedView();
console.log(`unchanged 64-game view answered again (median of 60): ${fmt(same.time)} ms, ${same.writes} DOM writes (${same.games} rows)   goal < 1 ms, none`);
const shrink = await ladder();
console.log(`shrinking ladder, 4000 × 3000 photo (${shrink.photo.input} bytes JPEG, median of 5): ${fmt(shrink.photo.time)} ms → ${shrink.photo.size} bytes   goal < 500 ms`);
console.log(`shrinking ladder, 4000 × 3000 noise, every step fails (median of 5): ${fmt(shrink.noise.time)} ms → ${shrink.noise.size ? shrink.noise.size + ' bytes' : 'nothing fits'}`);
const convo = await mediaConversation();
console.log(`400-message view with 100 media, one change applied (median of 40): ${fmt(convo.time)} ms (${convo.media} media)   goal < 8 ms`);
await closeBrowser();
