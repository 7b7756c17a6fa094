// How the feature screens sit in the window at its first and its smallest size, measured with
// getBoundingClientRect: the photo viewer with tall and wide photos, a file bubble beside its
// buttons, the chess board's coordinates, and the four of a won Four in a Row.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deflateSync } from 'node:zlib';
import { session, skip } from '../session.mjs';
import { ORIGIN } from '../mock_host.mjs';
import { screenshot } from '../harness.mjs';
import * as F from '../fixtures.mjs';
import * as G from './feature_fixtures.mjs';
import { SIZES, sizeName, box, boxes, inside, overlap } from '../boxes.mjs';

const { MIRA } = G;

// A PNG of the given size: a blue field with a white frame 40 px wide, so that a cut edge shows.
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'ascii');
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const frame = x < 40 || y < 40 || x >= width - 40 || y >= height - 40;
      raw.set(frame ? [255, 255, 255] : [0, 130, 252], row + 1 + x * 3);
    }
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

async function openMira(s) {
  await s.page.evaluate((id) => openChat(id), MIRA);
  await s.page.waitForSelector('#msgs .msg');
  await s.settle();
}

// Where the viewer draws the photo: its box, narrowed to the picture as object-fit lays it out.
function drawnPhoto(page) {
  return page.$eval('.md-viewer img', (img) => {
    const r = img.getBoundingClientRect();
    const fit = getComputedStyle(img).objectFit;
    const [nw, nh] = [img.naturalWidth, img.naturalHeight];
    if (fit !== 'contain' || !nw || !nh) return r.toJSON();
    const scale = Math.min(r.width / nw, r.height / nh);
    const [w, h] = [nw * scale, nh * scale];
    const left = r.left + (r.width - w) / 2;
    const top = r.top + (r.height - h) / 2;
    return { left, top, right: left + w, bottom: top + h, width: w, height: h };
  });
}

describe('photo viewer', { skip }, () => {
  const photos = { tall: [2000, 3000], wide: [1800, 1200] };
  const files = Object.fromEntries(Object.entries(photos).map(([name, [w, h]]) => [name, png(w, h)]));
  for (const v of SIZES) {
    test(`tall and 3:2 photos are seen whole with their margins at ${sizeName(v)}`, async (t) => {
      const w = F.world();
      w.chats[MIRA].messages = [
        F.message(G.mediaMessage('image', { fid: 'ptall0001', w: 2000, h: 3000 })),
        F.message(G.mediaMessage('image', { fid: 'pwide0001', w: 1800, h: 1200 }, { mine: true, sender: F.ME_ID, status: 2 })),
      ];
      w.snapshot.ext.media = G.mediaPart({ done: ['ptall0001', 'pwide0001'] });
      const s = await session(t, w, { mode: 'http', viewport: v });
      await s.page.route(ORIGIN + '/kormedia/**', (route) => {
        const id = new URL(route.request().url()).pathname.split('/').pop();
        return route.fulfill({ status: 200, headers: { 'content-type': 'image/png' }, body: files[id.startsWith('ptall') ? 'tall' : 'wide'] });
      });
      await openMira(s);
      for (const [name, fid] of [
        ['tall', 'ptall0001'],
        ['wide', 'pwide0001'],
      ]) {
        await s.click(`[data-act="media-view"][data-id="${fid}"]`);
        await s.page.waitForFunction(() => {
          const img = document.querySelector('.md-viewer img');
          return img && img.complete && img.naturalWidth > 0;
        });
        const photo = await drawnPhoto(s.page);
        // 64 px at the top (the viewer's buttons), 24 px on the other sides.
        const room = { left: 24, top: 64, right: v.width - 24, bottom: v.height - 24 };
        assert.ok(inside(photo, room), `${name}: the whole photo inside the margins: ${JSON.stringify(photo)} in ${JSON.stringify(room)}`);
        // As large as the window allows: it reaches the margins across or up and down.
        const wide = Math.abs(photo.width - (room.right - room.left)) < 1;
        const high = Math.abs(photo.height - (room.bottom - room.top)) < 1;
        assert.ok(wide || high, `${name}: the photo fills the room it has: ${JSON.stringify(photo)}`);
        const [pw, ph] = photos[name];
        assert.ok(Math.abs(photo.width / photo.height - pw / ph) < 0.01, `${name}: its own shape`);
        for (const b of await boxes(s.page, '.md-viewer-bar > *')) assert.ok(!overlap(b, photo), `${name}: the viewer's buttons leave the photo alone`);
        await screenshot(s.page, `layout-viewer-${name}-${v.width}`);
        await s.page.keyboard.press('Escape');
        await s.page.waitForFunction(() => !document.querySelector('.md-viewer'));
      }
      await s.check();
    });
  }
});

describe('file bubbles', { skip }, () => {
  for (const v of SIZES) {
    test(`a file's name keeps its room beside or above Open and Save at ${sizeName(v)}`, async (t) => {
      const w = F.world();
      const name = 'Quarterly budget 2026.xlsx';
      const long = 'Minutes of the neighbourhood garden committee, spring meeting, final version.pdf';
      w.chats[MIRA].messages = [
        F.message(G.mediaMessage('file', { fid: 'ftheirs01', name, size: 52000 })),
        F.message(G.mediaMessage('file', { fid: 'fmine0001', name, size: 52000 }, { mine: true, sender: F.ME_ID, status: 2 })),
        F.message(G.mediaMessage('file', { fid: 'flong0001', name: long, size: 2200000 })),
      ];
      w.snapshot.ext.media = G.mediaPart({ done: ['ftheirs01', 'fmine0001', 'flong0001'] });
      const s = await session(t, w, { viewport: v });
      await openMira(s);
      for (const fid of ['ftheirs01', 'fmine0001', 'flong0001']) {
        const got = await s.page.$eval(`#m-${fid} .md-file`, (bubble) => {
          const r = (e) => e.getBoundingClientRect().toJSON();
          const title = bubble.querySelector('.md-info b');
          const cs = getComputedStyle(bubble);
          return {
            bubble: r(bubble),
            inner: r(bubble).width - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight),
            name: r(title),
            whole: title.scrollWidth <= title.clientWidth + 0.5,
            status: r(bubble.querySelector('.md-info span')),
            buttons: [...bubble.querySelectorAll('.md-btn')].map(r),
          };
        });
        assert.equal(got.buttons.length, 2);
        for (const b of got.buttons) {
          assert.ok(inside(b, got.bubble), `${fid}: a button inside its bubble`);
          assert.ok(!overlap(b, got.name) && !overlap(b, got.status), `${fid}: the buttons leave the name and the size alone`);
        }
        if (fid === 'flong0001') assert.ok(got.name.width >= 0.6 * got.inner, `${fid}: a long name takes most of the bubble: ${got.name.width} of ${got.inner}`);
        else assert.ok(got.whole, `${fid}: "${name}" is shown whole (${got.name.width} px)`);
      }
      await s.page.$eval('#msgs', (e) => (e.scrollTop = e.scrollHeight));
      await screenshot(s.page, `layout-file-bubbles-${v.width}`);
      await s.check();
    });
  }
});

function games(s, view) {
  G.serveExt(s.host, { 'games.state': () => view, 'games.screen': null, 'games.table': null, 'games.remove': null });
}

async function openMatch(s, kind, id) {
  await s.page.evaluate(() => goTab('games'));
  await s.page.waitForSelector('.gm-head');
  await s.settle();
  await s.page.evaluate(([k, i]) => (k === 'solo' ? gmGo('solo:' + i) : openMatch(k, i)), [kind, id]);
  await s.settle();
}

describe('chess coordinates', { skip }, () => {
  for (const v of SIZES) {
    test(`rank numbers and file letters stay clear of every square at ${sizeName(v)}`, async (t) => {
      const s = await session(t, F.world(), { viewport: v });
      for (const color of ['white', 'black']) {
        games(s, G.gamesView({ chess: [G.chessGame({ color })] }));
        await openMatch(s, 'chess', 'c1');
        const squares = await boxes(s.page, '.gm-sq');
        const marks = await s.page.$$eval('.gm-rank, .gm-file', (els) => els.map((e) => ({ text: e.textContent, box: e.getBoundingClientRect().toJSON() })));
        assert.equal(squares.length, 64);
        assert.equal(marks.length, 16);
        const card = await box(s.page, '.gm-board-card');
        for (const m of marks) {
          assert.ok(inside(m.box, card), `${color}: ${m.text} inside the board card`);
          const hit = squares.filter((q) => overlap(q, m.box));
          assert.deepEqual(hit, [], `${color}: ${m.text} over a square ${JSON.stringify(m.box)}`);
        }
        // Each mark stands beside its own rank or under its own file.
        const ranks = marks.filter((m) => /\d/.test(m.text));
        const files = marks.filter((m) => /[a-h]/.test(m.text));
        for (const [i, m] of ranks.entries()) {
          const row = squares[i * 8];
          const mid = (m.box.top + m.box.bottom) / 2;
          assert.ok(mid > row.top && mid < row.bottom && m.box.right <= row.left + 0.5, `${color}: rank ${m.text} beside its row`);
        }
        for (const [i, m] of files.entries()) {
          const col = squares[56 + i];
          const mid = (m.box.left + m.box.right) / 2;
          assert.ok(mid > col.left && mid < col.right && m.box.top >= col.bottom - 0.5, `${color}: file ${m.text} under its column`);
        }
        assert.deepEqual(ranks.map((m) => m.text), color === 'white' ? ['8', '7', '6', '5', '4', '3', '2', '1'] : ['1', '2', '3', '4', '5', '6', '7', '8']);
        await screenshot(s.page, `layout-chess-${color}-${v.width}`);
      }
      await s.check();
    });
  }
});

// The effective opacity of an element: its own times its ancestors'.
function opacities(page, selector) {
  return page.$$eval(selector, (els) =>
    els.map((e) => {
      let o = 1;
      for (let x = e; x; x = x.parentElement) o *= Number(getComputedStyle(x).opacity);
      return { label: e.closest('.gm-cell').getAttribute('aria-label'), opacity: o, box: e.closest('.gm-cell').getBoundingClientRect().toJSON() };
    }),
  );
}

describe('a won Four in a Row', { skip }, () => {
  const cells = (blue, cream) => {
    const c = new Array(42).fill(0);
    for (const i of blue) c[i] = 1;
    for (const i of cream) c[i] = 2;
    return c;
  };
  // Columns 0 to 3 filled, in pairs that never make four, under a cream top row.
  const topRow = () => {
    const c = new Array(42).fill(0);
    for (let r = 0; r < 6; r++) for (let col = 0; col < 4; col++) c[r * 7 + col] = r === 0 ? 2 : ((r + Math.floor(col / 2)) % 2) + 1;
    return c;
  };
  // Cell numbers are row × 7 + column, row 0 at the top.
  const cases = [
    { name: 'a diagonal won by the user', view: () => G.gamesView({ table: [G.tableGame({ phase: 'done', winner: F.ME_ID, legal: [], moves: 11, cells: cells([35, 29, 23, 17, 36, 30], [37, 38, 24, 31, 28]) })] }), kind: 'table', id: 't1', four: [35, 29, 23, 17], colour: 'blue' },
    { name: 'a top row won by the friend', view: () => G.gamesView({ table: [G.tableGame({ phase: 'done', winner: MIRA, legal: [], moves: 24, cells: topRow() })] }), kind: 'table', id: 't1', four: [0, 1, 2, 3], colour: 'cream' },
    { name: 'a column won by Kor', view: () => G.gamesView({ solo: [G.soloEntry('four', { moves: 7 }, { cells: cells([36, 37, 38], [35, 28, 21, 14]), winner: 2, turn: 1 })] }), kind: 'solo', id: 'four', four: [35, 28, 21, 14], colour: 'cream' },
  ];
  for (const v of SIZES) {
    for (const c of cases) {
      test(`${c.name}: the four stand out and the banner leaves them whole, at ${sizeName(v)}`, async (t) => {
        const s = await session(t, F.world(), { viewport: v });
        games(s, c.view());
        await openMatch(s, c.kind, c.id);
        await s.page.waitForSelector('.gm-board-card.ended .gm-banner');
        const discs = await opacities(s.page, '.gm-cell .gm-disc');
        const label = (n) => `Row ${Math.floor(n / 7) + 1}, column ${(n % 7) + 1}, ${c.colour}`;
        const four = discs.filter((d) => c.four.map(label).includes(d.label));
        const rest = discs.filter((d) => !c.four.map(label).includes(d.label));
        assert.equal(four.length, 4);
        for (const d of four) assert.ok(d.opacity > 0.95, `${d.label} in full: ${d.opacity}`);
        for (const d of rest) assert.ok(d.opacity < 0.7, `${d.label} dimmed: ${d.opacity}`);
        assert.equal(await s.page.$$eval('.gm-cell.win', (els) => els.length), 4, 'the four are marked');
        const banner = await box(s.page, '.gm-banner');
        for (const d of four) assert.ok(!overlap(banner, d.box), `the banner leaves ${d.label} whole: ${JSON.stringify(banner)}`);
        await screenshot(s.page, `layout-four-won-${c.name.replaceAll(' ', '-')}-${v.width}`);
        await s.check();
      });
    }
  }

  test('a draw and a running game mark no four', async (t) => {
    const s = await session(t, F.world());
    const full = cells([], []).map((_, i) => ((Math.floor(i / 7) + Math.floor((i % 7) / 2)) % 2) + 1);
    games(s, G.gamesView({ table: [G.tableGame({ phase: 'done', winner: 'draw', legal: [], moves: 42, cells: full }), G.tableGame({ id: 't2', moves: 3, cells: cells([35, 36, 37], []) })] }));
    await openMatch(s, 'table', 't1');
    await s.page.waitForSelector('.gm-board-card.ended');
    assert.equal(await s.page.$('.gm-cell.win'), null);
    await openMatch(s, 'table', 't2');
    assert.equal(await s.page.$('.gm-cell.win'), null);
    await s.check();
  });
});
