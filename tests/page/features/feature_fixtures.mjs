// Builders for the feature screens: the snapshot's module parts (media, boardnet) and the games
// view with its chess, table, imposter and solo records, keys in the order the native side writes
// them; and an `ext` router for the mocked host.
import { ME_ID } from '../fixtures.mjs';

export const MIRA = '1111111111111111';
export const JONAS = '2222222222222222';
export const SAM = '3333333333333333';
export const GROUP = 'g:00000000000000aa';
export const UNAVAILABLE = "This feature isn't available yet.";

// ---- Games ----------------------------------------------------------------------------------

export function gamePerson(over = {}) {
  return { id: MIRA, name: 'Mira', emoji: '🦊', color: 1, accepted: true, blocked: false, reachable: true, gm: true, gt: true, gx: true, gi: true, me: false, ...over };
}

export const START = [
  ['r', 'n', 'b', 'q', 'k', 'b', 'n', 'r'],
  ['p', 'p', 'p', 'p', 'p', 'p', 'p', 'p'],
  ['', '', '', '', '', '', '', ''],
  ['', '', '', '', '', '', '', ''],
  ['', '', '', '', '', '', '', ''],
  ['', '', '', '', '', '', '', ''],
  ['P', 'P', 'P', 'P', 'P', 'P', 'P', 'P'],
  ['R', 'N', 'B', 'Q', 'K', 'B', 'N', 'R'],
];

export function chessGame(over = {}) {
  return {
    id: 'c1',
    opponent: MIRA,
    color: 'white',
    phase: 'play',
    result: '',
    drawOffer: '',
    turn: 'white',
    myTurn: true,
    check: false,
    board: START.map((r) => r.slice()),
    legal: ['e2e3', 'e2e4', 'd2d3', 'd2d4', 'g1f3'],
    lastMove: '',
    moves: [],
    captured: [],
    actions: ['resign', 'draw'],
    canClaim: false,
    pending: false,
    waiting: false,
    created: Date.UTC(2026, 0, 2),
    ...over,
  };
}

export function tableGame(over = {}) {
  const kind = over.kind || 'four';
  const size = { four: [7, 6], reversi: [8, 8], gomoku: [9, 9], dots: [56, 1], dice: [0, 0] }[kind];
  return {
    id: 't1',
    kind,
    title: { four: 'Four in a Row', reversi: 'Reversi', dots: 'Dots and Boxes', gomoku: 'Gomoku', dice: 'Bluff Dice' }[kind],
    rules: 'Play nicely.',
    group: '',
    host: ME_ID,
    isHost: true,
    members: [ME_ID, MIRA],
    accepted: [ME_ID, MIRA],
    mode: 'app',
    phase: 'play',
    revision: 3,
    turn: ME_ID,
    myTurn: true,
    winner: '',
    pending: false,
    waiting: false,
    canJoin: false,
    canStart: false,
    canRoll: false,
    canRemove: false,
    canChallenge: false,
    moves: 0,
    width: kind === 'dots' ? 5 : size[0],
    height: kind === 'dots' ? 5 : size[1],
    cells: new Array(kind === 'dots' ? 56 : size[0] * size[1]).fill(0),
    legal: kind === 'four' ? [0, 1, 2, 3, 4, 5, 6] : [],
    lastMove: -1,
    scores: {},
    ...over,
  };
}

export function diceGame(over = {}) {
  return tableGame({
    kind: 'dice',
    group: '00000000000000aa',
    members: [ME_ID, MIRA, JONAS],
    accepted: [ME_ID, MIRA, JONAS],
    mode: 'spoken',
    round: 1,
    totalDice: 15,
    sizes: { [ME_ID]: 5, [MIRA]: 5, [JONAS]: 5 },
    dice: [1, 3, 3, 5, 6],
    revealed: {},
    actual: null,
    loser: '',
    canChallenge: true,
    ...over,
  });
}

export function imposterGame(over = {}) {
  return {
    id: 'i1',
    group: '00000000000000aa',
    host: ME_ID,
    isHost: true,
    members: [ME_ID, MIRA, JONAS],
    accepted: [ME_ID, MIRA, JONAS],
    joined: true,
    phase: 'clues',
    mode: 'typed',
    category: 'Animals',
    role: 'crew',
    word: 'otter',
    turn: ME_ID,
    myTurn: true,
    clues: [],
    voters: [],
    voted: false,
    version: 2,
    counts: {},
    suspect: '',
    winner: '',
    won: false,
    revealedWord: '',
    revealedSpy: '',
    waiting: false,
    actions: ['clue', 'cancel'],
    ...over,
  };
}

export function soloEntry(kind, over = {}, board = {}) {
  const [w, h] = { four: [7, 6], reversi: [8, 8], gomoku: [9, 9], dots: [5, 5] }[kind];
  return {
    kind,
    level: 'friendly',
    moves: 0,
    board: { width: w, height: h, cells: new Array(kind === 'dots' ? 56 : w * h).fill(0), legal: [], lastMove: -1, turn: 1, winner: -1, scores: [0, 0], ...board },
    ...over,
  };
}

export function gamesView(over = {}) {
  return {
    me: ME_ID,
    people: [
      gamePerson({ id: ME_ID, name: 'Alex', emoji: '😎', color: 0, me: true }),
      gamePerson(),
      gamePerson({ id: JONAS, name: 'Jonas', emoji: '🐼', color: 2 }),
      gamePerson({ id: SAM, name: 'Sam', emoji: '🚀', color: 4, reachable: false }),
    ],
    groups: [{ id: GROUP, name: 'Lunch crew', emoji: '👥', color: -16744193, members: [ME_ID, MIRA, JONAS], admin: ME_ID }],
    chess: [],
    table: [],
    imposter: [],
    solo: [],
    packs: ['Animals', 'Food', 'Places'],
    error: '',
    unread: {},
    ...over,
  };
}

// ---- Snapshot parts ---------------------------------------------------------------------------

export function mediaPart(over = {}) {
  return { progress: {}, done: [], gone: [], ...over };
}

export function boardPost(over = {}) {
  const now = Date.now();
  return {
    id: 'p1',
    author: MIRA,
    name: 'Mira',
    emoji: '🦊',
    color: 1,
    kind: 'note',
    title: 'Lost keys',
    text: 'Blue keyring near the café.',
    price: '',
    when: '',
    where: '',
    options: [],
    image: false,
    ts: now - 5 * 60000,
    exp: now + 6 * 3600000 - 5 * 60000,
    mine: false,
    counts: {},
    my_choice: null,
    ...over,
  };
}

// ---- The ext router ---------------------------------------------------------------------------

// Routes `ext` calls to handlers by "module.action"; a module without any handler answers as a
// build without that module does.
export function serveExt(host, handlers) {
  host.on('ext', async (args) => {
    const key = `${args.module}.${args.action}`;
    if (key in handlers) {
      const h = handlers[key];
      return typeof h === 'function' ? h(args.args, args) : h;
    }
    if (!Object.keys(handlers).some((k) => k.startsWith(args.module + '.'))) throw UNAVAILABLE;
    throw `unknown action ${args.action}`;
  });
  return handlers;
}

export function extCalls(host, module, action) {
  return host.callsOf('ext').filter((c) => c.module === module && (!action || c.action === action)).map((c) => c.args);
}

// A media message's body: the file's metadata as JSON text.
export function meta(over = {}) {
  return { fid: 'f0000001', name: 'IMG_0042', size: 52000, mime: 'image/webp', w: 1200, h: 900, thumb: 'UklGRhIAAABXRUJQVlA4IAYAAAAwAQCdASo=', dur: 0, wave: '', sha: 'a'.repeat(64), ...over };
}

export function mediaMessage(kind, metaOver = {}, over = {}) {
  const m = meta(metaOver);
  return { id: m.fid, kind, body: JSON.stringify(m), ...over };
}
