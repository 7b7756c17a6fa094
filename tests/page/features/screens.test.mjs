// Accessibility and screenshots of every feature screen, light and dark: axe-core's serious and
// critical findings fail (colour contrast of the fixed palette is recorded, as for the core
// screens), and each screen is saved to build/artifacts/page/ under "feature-".
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { ARTIFACTS, screenshot } from '../harness.mjs';
import { session, skip } from '../session.mjs';
import * as F from '../fixtures.mjs';
import * as G from './feature_fixtures.mjs';

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const { MIRA, JONAS } = G;

function gamesWorld() {
  const dots = new Array(56).fill(0);
  [0, 1, 4, 5, 20, 21, 25].forEach((i, k) => (dots[i] = (k % 2) + 1));
  dots[40] = 1;
  const reversi = new Array(64).fill(0);
  reversi[27] = 1;
  reversi[28] = 2;
  reversi[35] = 2;
  reversi[36] = 1;
  const four = new Array(42).fill(0);
  four[38] = 1;
  four[31] = 2;
  four[39] = 1;
  const board = G.START.map((r) => r.slice());
  board[6][4] = '';
  board[4][4] = 'P';
  return G.gamesView({
    chess: [
      G.chessGame({ board, lastMove: 'e2e4', moves: ['e4'], turn: 'black', myTurn: false, legal: [] }),
      G.chessGame({ id: 'c2', opponent: JONAS, color: 'black', phase: 'offer', legal: [], actions: ['accept', 'decline'], created: 9 }),
    ],
    table: [
      G.tableGame({ cells: four, moves: 3, lastMove: 39 }),
      G.tableGame({ id: 't2', kind: 'dots', cells: dots, legal: [2, 3, 30, 31], moves: 8, scores: { [F.ME_ID]: 1 } }),
      G.tableGame({ id: 't3', kind: 'reversi', cells: reversi, legal: [19, 26, 37, 44], moves: 4, scores: { [F.ME_ID]: 2, [MIRA]: 2 } }),
      G.diceGame({ id: 't4', bid: { quantity: 3, face: 4, bidder: MIRA } }),
    ],
    imposter: [G.imposterGame({ phase: 'vote', actions: ['vote', 'cancel'], voters: [JONAS], counts: { [MIRA]: 1 }, clues: [{ player: MIRA, clue: 'river' }] })],
    solo: [G.soloEntry('gomoku', { moves: 2 }, { cells: Object.assign(new Array(81).fill(0), { 40: 1, 41: 2 }), legal: [30, 31, 32], lastMove: 41 })],
  });
}

async function withGames(s, view) {
  G.serveExt(s.host, { 'games.state': view, 'games.screen': null });
  await s.page.evaluate(() => goTab('games'));
  await s.page.waitForSelector('.gm-head');
  await s.settle();
}

const game = (view, kind, id) => async (s) => {
  await withGames(s, view);
  await s.page.evaluate(([k, i]) => (k ? openMatch(k, i) : gmGo(i)), [kind, id]);
  await s.settle();
};

function boardWorld(s, w) {
  const now = Date.now();
  w.snapshot.ext.boardnet = {
    posts: [
      G.boardPost({ id: 'b1', kind: 'vote', title: 'Lunch spot?', text: '', options: ['Pizza', 'Tacos', 'Soup'], counts: { 0: 3, 1: 1 }, my_choice: 0 }),
      G.boardPost({ id: 'b2', kind: 'offer', title: 'Road bike', text: 'Red, three gears, new tyres.', price: '$40', name: 'Jonas', emoji: '🐼', color: 2, ts: now - 3600000 }),
      G.boardPost({ id: 'b3', kind: 'invite', title: 'Board games night', text: 'Bring snacks', when: 'Tonight 8pm', where: 'Hall B', counts: { 0: 5, 1: 2 }, ts: now - 7200000 }),
      G.boardPost({ id: 'b4', mine: true, title: '', text: 'Found a blue umbrella by the library entrance, left it with the front desk.', ts: now - 200000 }),
      G.boardPost({ id: 'b5', kind: 'note', title: 'Quiet zone', text: 'Second floor is quiet study only after 6.', name: 'Sam', emoji: '🚀', color: 4 }),
    ],
  };
  G.serveExt(s.host, { 'boardnet.image': '' });
}

async function openBoardScreen(s, w) {
  boardWorld(s, w);
  await s.changed();
  await s.page.evaluate(() => goTab('here'));
  await s.click('[data-act="here-tab"][data-v="board"]');
  await s.page.waitForSelector('.b-head');
}

// A conversation with every media state; finished photos come from the loopback address.
async function openMediaChat(s, w) {
  const photo = await s.page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 480;
    c.height = 320;
    const ctx = c.getContext('2d');
    const g = ctx.createLinearGradient(0, 0, 480, 320);
    g.addColorStop(0, '#FF7A59');
    g.addColorStop(1, '#0082FC');
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, 480, 320);
    const small = document.createElement('canvas');
    small.width = 24;
    small.height = 32;
    small.getContext('2d').drawImage(c, 0, 0, 24, 32);
    return [c.toDataURL('image/png').split(',')[1], small.toDataURL('image/webp', 0.5).split(',')[1]];
  });
  const thumb = photo[1];
  await s.page.route(/\/kormedia\//, (route) => route.fulfill({ status: 200, headers: { 'content-type': 'image/png' }, body: Buffer.from(photo[0], 'base64') }));
  const wave = Buffer.from(Array.from({ length: 48 }, (_, i) => Math.round(128 + 110 * Math.sin(i / 3)))).toString('base64');
  w.chats[MIRA].messages = [
    F.message({ ...G.mediaMessage('image', { fid: 'p0000001', w: 480, h: 320, thumb }), ts: Date.now() - 9000 }),
    F.message({ ...G.mediaMessage('image', { fid: 'p0000002', w: 900, h: 1200, thumb }), ts: Date.now() - 8000, mine: true, sender: F.ME_ID, status: 1 }),
    F.message({ ...G.mediaMessage('voice', { fid: 'v0000001', dur: 14000, wave }), ts: Date.now() - 7000 }),
    F.message({ ...G.mediaMessage('voice', { fid: 'v0000002', dur: 6000 }), ts: Date.now() - 6000, mine: true, sender: F.ME_ID, status: 2 }),
    F.message({ ...G.mediaMessage('file', { fid: 'f0000001', name: 'Quarterly report with a rather long name.pdf', size: 2400000 }), ts: Date.now() - 5000 }),
    F.message({ ...G.mediaMessage('file', { fid: 'f0000002', name: 'notes.txt', size: 4000 }), ts: Date.now() - 4000, mine: true, sender: F.ME_ID, status: 1 }),
    F.message({ ...G.mediaMessage('file', { fid: 'f0000003', name: 'old.zip' }), ts: Date.now() - 3000 }),
  ];
  w.snapshot.ext.media = G.mediaPart({ done: ['p0000001', 'v0000001', 'f0000001'], gone: ['f0000003'], progress: { p0000002: 0.4, f0000002: 0.6 } });
  await s.changed();
  await s.page.evaluate(() => goTab('chats'));
  await s.page.evaluate((id) => openChat(id), MIRA);
  await s.page.waitForSelector('.md-voice');
}

export const SCREENS = {
  'media-chat': openMediaChat,
  'media-viewer': async (s, w) => {
    await openMediaChat(s, w);
    await s.click('[data-act="media-view"]');
  },
  'media-poll': async (s, w) => {
    await openMediaChat(s, w);
    await s.click('[data-act="attach-menu"]');
    await s.click('.menu [data-act="media-poll"]');
    await s.page.fill('#poll-q', 'Where do we meet?');
    await s.page.fill('#poll-o-0', 'Library');
  },
  board: async (s, w) => {
    await openBoardScreen(s, w);
    await s.click('.board-card[data-id="b1"] .b-texts');
  },
  'board-editor': async (s, w) => {
    await openBoardScreen(s, w);
    await s.click('[data-act="board-new"]');
    await s.click('[data-act="board-kind"][data-v="invite"]');
    await s.page.type('#b-title', 'Picnic');
    await s.page.type('#b-when', 'Sunday noon');
  },
  'games-library': game(gamesWorld(), null, 'lib'),
  'games-chess': game(gamesWorld(), 'chess', 'c1'),
  'games-chess-page': game(gamesWorld(), null, 'chess'),
  'games-four': game(gamesWorld(), 'table', 't1'),
  'games-dots': game(gamesWorld(), 'table', 't2'),
  'games-reversi': game(gamesWorld(), 'table', 't3'),
  'games-dice': game(gamesWorld(), 'table', 't4'),
  'games-dice-page': game(gamesWorld(), null, 'kind:dice'),
  'games-imposter': game(gamesWorld(), 'imposter', 'i1'),
  'games-imposter-page': game(gamesWorld(), null, 'imposter'),
  'games-solo': game(gamesWorld(), null, 'solo:gomoku'),
  'games-play-with': async (s) => {
    await withGames(s, gamesWorld());
    await s.page.evaluate((id) => gameInvite(id), MIRA);
    await s.settle();
  },
};

const contrast = [];

describe('feature screens: axe and screenshots', { skip }, () => {
  for (const scheme of ['light', 'dark']) {
    for (const [name, open] of Object.entries(SCREENS)) {
      test(`${name}, ${scheme}`, async (t) => {
        const w = F.world();
        const s = await session(t, w, { colorScheme: scheme, mode: name.startsWith('media') ? 'http' : undefined });
        await open(s, w);
        // Every picture on the screen loaded: a wrong asset path shows as a broken image.
        await s.page.waitForFunction(() => [...document.images].every((i) => i.complete));
        const broken = await s.page.evaluate(() => [...document.images].filter((i) => !i.naturalWidth).map((i) => i.getAttribute('src')));
        assert.deepEqual(broken, []);
        await screenshot(s.page, `feature-${name}-${scheme}`);
        await s.page.evaluate(AXE);
        const result = await s.page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
        const bad = result.violations.filter((v) => (v.impact === 'serious' || v.impact === 'critical') && v.id !== 'color-contrast');
        for (const v of result.violations.filter((x) => x.id === 'color-contrast')) {
          contrast.push({ screen: `${name}/${scheme}`, nodes: v.nodes.map((n) => n.target.join(' ') + ' — ' + (n.any[0] ? n.any[0].message : '')) });
        }
        assert.deepEqual(
          bad.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`),
          [],
        );
        await s.check();
      });
    }
  }
  test('colour contrast findings are written for the record', () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(join(ARTIFACTS, 'axe-contrast-features.json'), JSON.stringify(contrast, null, 1));
  });
});
