// The Games tab against a mocked games module: loading and redrawing, chess, the table games,
// Bluff Dice, Imposter and the solo boards.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { session, skip, sleep } from '../session.mjs';
import * as F from '../fixtures.mjs';
import { screenshot } from '../harness.mjs';
import * as G from './feature_fixtures.mjs';
import { SIZES, sizeName, box, boxes, inside, viewport, onTop } from '../boxes.mjs';

const { MIRA, JONAS, GROUP } = G;

// A games module whose view the test changes; every other action answers {} unless given.
function games(s, view, extra = {}) {
  const state = { view };
  G.serveExt(s.host, {
    'games.state': () => state.view,
    'games.screen': null,
    'games.chess': null,
    'games.table': null,
    'games.imposter': null,
    'games.remove': null,
    'games.solo-start': null,
    'games.solo-play': null,
    'games.solo-bot': null,
    'games.chess-invite': { id: 'c9' },
    'games.table-invite': { id: 't9' },
    'games.imposter-invite': { id: 'i9' },
    ...extra,
  });
  return state;
}

async function openGames(s) {
  await s.click('[data-act="tab"][data-tab="games"]');
  await s.page.waitForSelector('.gm-head');
  await s.settle();
}

async function openMatch(s, kind, id) {
  await s.page.evaluate(([k, i]) => openMatch(k, i), [kind, id]);
  await s.settle();
}

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));
const gamesCalls = (s, action) => G.extCalls(s.host, 'games', action);

describe('games: loading and drawing', { skip }, () => {
  test('an unchanged view is not drawn again; an idle tab asks state once per render', async (t) => {
    const s = await session(t, F.world());
    const state = games(s, G.gamesView({ chess: [G.chessGame()] }));
    await openGames(s);
    assert.deepEqual(await texts(s.page, '.gm-poster b'), ['Chess', 'Imposter', 'Four in a Row', 'Reversi', 'Bluff Dice', 'Dots and Boxes', 'Gomoku', 'More games']);
    assert.deepEqual(gamesCalls(s, 'screen'), [{ on: true }]);
    await s.page.evaluate(() => {
      window.__renders = 0;
      const inner = window.gamesPage;
      window.gamesPage = () => {
        window.__renders++;
        inner();
      };
      window.__writes = 0;
      new MutationObserver((list) => (window.__writes += list.length)).observe(document.getElementById('main'), { childList: true, subtree: true, characterData: true, attributes: true });
    });
    const before = gamesCalls(s, 'state').length;
    for (let i = 0; i < 5; i++) {
      await s.changed();
      await s.settle();
    }
    const renders = await s.page.evaluate(() => window.__renders);
    assert.equal(renders, 5);
    assert.equal(gamesCalls(s, 'state').length - before, renders, 'one state call per render');
    assert.equal(await s.page.evaluate(() => window.__writes), 0, 'no DOM write');
    assert.deepEqual(gamesCalls(s, 'screen'), [{ on: true }], 'screen sent only on a change');
    // A changed view draws without a render of its own.
    state.view = G.gamesView({ chess: [G.chessGame({ myTurn: false, turn: 'black' })] });
    await s.changed();
    await s.settle();
    await s.page.waitForFunction(() => document.querySelector('.gm-row').textContent.includes("Your friend's turn"));
    // Leaving through a tab button turns the flag off.
    await s.click('[data-act="tab"][data-tab="radar"]');
    assert.deepEqual(gamesCalls(s, 'screen'), [{ on: true }, { on: false }]);
    await s.check();
  });

  test('library: invitations, rows newest first, error line, empty list', async (t) => {
    const s = await session(t, F.world());
    const view = G.gamesView({
      chess: [
        G.chessGame({ id: 'old', created: 1, phase: 'play', result: 'You won by checkmate', legal: [] }),
        G.chessGame({ id: 'inv', color: 'black', phase: 'offer', created: 5, legal: [], actions: ['accept', 'decline'] }),
      ],
      table: [G.tableGame({ id: 'lob', phase: 'lobby', host: MIRA, isHost: false, accepted: [MIRA], title: 'Four <b>x</b>' })],
      imposter: [G.imposterGame({ id: 'imp', phase: 'lobby', host: JONAS, isHost: false, joined: false, actions: ['join', 'leave'] })],
      error: 'Could not save game. Free storage and try again.',
    });
    games(s, view);
    await openGames(s);
    assert.deepEqual(await texts(s.page, '.gm-invite .row-text'), ['MiraChess invitation', 'Four <b>x</b>Mira invites you', 'ImposterJonas invites you · Lunch crew']);
    assert.deepEqual(await texts(s.page, '.gm-row .row-text span'), [
      'Chess · Chess invitation · accept or decline',
      'Chess · You won by checkmate',
      'Mira · Invitation · join or decline',
      'Imposter · 3 players · Invitation · join or decline',
    ]);
    assert.equal(await s.page.textContent('.gm-error'), 'Could not save game. Free storage and try again.');
    // Remove on the finished game only.
    assert.deepEqual(await s.page.$$eval('.gm-row', (rows) => rows.map((r) => !!r.querySelector('[data-act="gm-remove"]'))), [false, true, false, false]);
    await s.click('.gm-invite [data-a="accept"]');
    assert.deepEqual(gamesCalls(s, 'chess'), [{ id: 'inv', action: 'accept' }]);
    await s.page.waitForSelector('.gm-chess');
    await s.check();
  });
});

describe('games: chess', { skip }, () => {
  test('orientation, marks, reselecting, a move, Escape', async (t) => {
    const s = await session(t, F.world());
    const state = games(s, G.gamesView({ chess: [G.chessGame({ lastMove: 'g8f6' })] }));
    await openGames(s);
    await openMatch(s, 'chess', 'c1');
    const first = () => s.page.$eval('.gm-sq', (e) => e.getAttribute('aria-label'));
    assert.equal(await first(), 'a8, Black rook');
    assert.equal(await s.page.$eval('.gm-sq:nth-child(64)', (e) => e.dataset.sq), 'h1');
    assert.deepEqual(await s.page.$$eval('.gm-sq.last', (els) => els.map((e) => e.dataset.sq).sort()), ['f6', 'g8']);
    await s.click('[data-sq="e2"]');
    assert.deepEqual(await s.page.$$eval('.gm-sq.sel, .gm-sq.target', (els) => els.map((e) => e.dataset.sq + ':' + e.className.split(' ').slice(1).join('.'))), [
      'e4:target.movable',
      'e3:target.movable',
      'e2:sel.movable',
    ]);
    // Another own piece while one is selected: the new one is selected, nothing is sent.
    await s.click('[data-sq="d2"]');
    assert.equal(await s.page.$$eval('.gm-sq.sel', (els) => els.map((e) => e.dataset.sq).join()), 'd2');
    // The selection survives refreshes, with the view unchanged or changed.
    await s.changed();
    await s.settle();
    state.view = G.gamesView({ chess: [G.chessGame({ lastMove: 'g8f6' })], unread: { [MIRA]: 1 } });
    await s.changed();
    await s.settle();
    await s.page.waitForSelector('.gm-chat-btn .count');
    assert.equal(await s.page.$$eval('.gm-sq.sel', (els) => els.map((e) => e.dataset.sq).join()), 'd2');
    await s.page.keyboard.press('Escape');
    assert.equal(await s.page.$('.gm-sq.sel'), null);
    await s.click('[data-sq="g1"]');
    await s.click('[data-sq="f3"]');
    assert.deepEqual(gamesCalls(s, 'chess'), [{ id: 'c1', action: 'move', move: 'g1f3' }]);
    assert.equal(await s.page.$('.gm-sq.sel'), null);
    // Black sees the first rank at the top, file h on the left; a board without legal moves is not live.
    state.view = G.gamesView({ chess: [G.chessGame({ color: 'black', turn: 'white', myTurn: false, legal: [], check: true })] });
    await s.changed();
    await s.settle();
    await s.page.waitForFunction(() => document.querySelector('.gm-sq').getAttribute('aria-label') === 'h1, White rook');
    assert.equal(await s.page.$('.gm-chess.live'), null);
    assert.equal(await s.page.$eval('.gm-sq.check', (e) => e.dataset.sq), 'e1');
    assert.equal(await s.page.textContent('.gm-status span'), 'Check · protect your king');
    await s.check();
  });

  test('promotion: four choices in the order given; a plain move opens no sheet', async (t) => {
    const s = await session(t, F.world());
    const board = G.START.map((r) => r.slice());
    board[1][4] = 'P';
    board[0][4] = '';
    games(s, G.gamesView({ chess: [G.chessGame({ board, legal: ['e7e8q', 'e7e8r', 'e7e8b', 'e7e8n', 'd2d4'] })] }));
    await openGames(s);
    await openMatch(s, 'chess', 'c1');
    await s.click('[data-sq="d2"]');
    await s.click('[data-sq="d4"]');
    assert.equal(await s.page.isVisible('#sheet'), false);
    await s.click('[data-sq="e7"]');
    await s.click('[data-sq="e8"]');
    assert.deepEqual(await texts(s.page, '.gm-promo'), ['Queen', 'Rook', 'Bishop', 'Knight']);
    assert.deepEqual(await s.page.$$eval('.gm-promo img', (els) => els.map((e) => e.getAttribute('src'))), [
      'assets/game/chess_w_q.webp',
      'assets/game/chess_w_r.webp',
      'assets/game/chess_w_b.webp',
      'assets/game/chess_w_n.webp',
    ]);
    await s.click('.gm-promo[data-move="e7e8n"]');
    assert.equal(await s.page.isVisible('#sheet'), false);
    assert.deepEqual(gamesCalls(s, 'chess'), [
      { id: 'c1', action: 'move', move: 'd2d4' },
      { id: 'c1', action: 'move', move: 'e7e8n' },
    ]);
    await s.check();
  });

  test('buttons by phase: Cancel invitation disabled, draw offers, resign asks, finished games', async (t) => {
    const s = await session(t, F.world());
    const state = games(s, G.gamesView({ chess: [G.chessGame({ phase: 'offer', legal: [], actions: [] })] }));
    await openGames(s);
    await openMatch(s, 'chess', 'c1');
    const buttons = () => s.page.$$eval('.gm-buttons button', (els) => els.map((e) => e.textContent + (e.disabled ? '(off)' : '')));
    assert.deepEqual(await buttons(), ['Cancel invitation(off)']);
    state.view = G.gamesView({ chess: [G.chessGame({ drawOffer: 'opponent', canClaim: true })] });
    await s.changed();
    await s.settle();
    assert.deepEqual(await buttons(), ['Keep playing', 'Accept draw', 'Claim draw', 'Resign game']);
    await s.click('[data-act="gm-resign"]');
    assert.deepEqual(await texts(s.page, '.sheet-buttons button'), ['Keep playing', 'Resign']);
    await s.click('[data-act="gm-resign-now"]');
    assert.deepEqual(gamesCalls(s, 'chess'), [{ id: 'c1', action: 'resign' }]);
    state.view = G.gamesView({ chess: [G.chessGame({ result: 'Draw by agreement', legal: [] })] });
    await s.changed();
    await s.settle();
    assert.deepEqual(await buttons(), ['Remove finished game', 'New game']);
    assert.equal(await s.page.textContent('.gm-banner'), 'Draw by agreement');
    // Removing the game on screen goes back to the chess page.
    await s.click('[data-act="gm-remove"]');
    assert.deepEqual(gamesCalls(s, 'remove'), [{ kind: 'chess', id: 'c1' }]);
    assert.equal(await s.page.evaluate(() => GS.view), 'chess');
    await s.check();
  });

  test('a refused action toasts the text and fetches the view again', async (t) => {
    const s = await session(t, F.world());
    games(s, G.gamesView({ chess: [G.chessGame()] }), {
      'games.chess': () => {
        throw 'This action is not available. Wait for the latest game update, then try again.';
      },
    });
    await openGames(s);
    await openMatch(s, 'chess', 'c1');
    const before = gamesCalls(s, 'state').length;
    await s.click('[data-sq="e2"]');
    await s.click('[data-sq="e4"]');
    assert.equal(await s.page.textContent('#toast'), 'This action is not available. Wait for the latest game update, then try again.');
    assert.equal(gamesCalls(s, 'state').length, before + 1);
    await s.check();
  });

  test('Play with: chess for an accepted person out of range, boards need range; a group sheet', async (t) => {
    const s = await session(t, F.world());
    const view = G.gamesView();
    view.people[1].reachable = false;
    view.people[1].gx = false;
    games(s, view, {
      'games.chess-invite': () => {
        view.chess.push(G.chessGame({ id: 'c9', phase: 'offer', legal: [] }));
        return { id: 'c9' };
      },
    });
    await s.page.evaluate((id) => gameInvite(id), MIRA);
    await s.settle();
    assert.equal(await s.page.textContent('.sheet-title'), 'Play with Mira');
    assert.equal(await s.page.textContent('.sheet-text'), 'They need to be in range to get the invitation.');
    assert.deepEqual(await s.page.$$eval('#sheet .gm-poster', (els) => els.map((e) => e.dataset.kind + (e.disabled ? '(off)' : ''))), ['chess', 'four(off)', 'reversi(off)', 'dots(off)', 'gomoku(off)']);
    assert.equal(await s.page.evaluate(() => ui.tab), 'games');
    assert.deepEqual(s.host.callsOf('open_chat').at(-1), { id: null });
    await s.click('#sheet .gm-poster[data-kind="chess"]');
    assert.deepEqual(gamesCalls(s, 'chess-invite'), [{ peer: MIRA }]);
    assert.equal(await s.page.evaluate(() => [GS.view, GS.kind, GS.id].join()), 'match,chess,c9');
    // The same person in range with every flag: all five posters.
    view.people[1].reachable = true;
    view.people[1].gx = true;
    await s.page.evaluate((id) => gameInvite(id), MIRA);
    await s.settle();
    assert.equal(await s.page.$$eval('#sheet .gm-poster:disabled', (els) => els.length), 0);
    await s.click('#sheet .gm-poster[data-kind="dots"]');
    assert.deepEqual(gamesCalls(s, 'table-invite'), [{ kind: 'dots', group: '', members: [MIRA], mode: 'app' }]);
    // A group: six posters; one goes to its page with the group fixed.
    await s.page.evaluate((id) => gameInvite(id), GROUP);
    await s.settle();
    assert.equal(await s.page.textContent('.sheet-title'), 'Start a group game');
    assert.deepEqual(await s.page.$$eval('#sheet .gm-poster', (els) => els.map((e) => e.dataset.kind)), ['imposter', 'dice', 'four', 'reversi', 'dots', 'gomoku']);
    await s.click('#sheet .gm-poster[data-kind="dice"]');
    assert.equal(await s.page.evaluate(() => [GS.view, GS.group, GS.fixedGroup, GS.mode].join()), 'kind:dice,g:00000000000000aa,true,spoken');
    assert.equal(await s.page.$('[data-act="gm-group"][data-id=""]'), null, 'no Change group');
    await s.check();
  });
});

describe('games: table games and Bluff Dice', { skip }, () => {
  test('Four in a Row: a full column takes no click; a cell sends its column', async (t) => {
    const s = await session(t, F.world());
    const cells = new Array(42).fill(0);
    for (let r = 0; r < 6; r++) cells[r * 7 + 3] = (r % 2) + 1;
    games(s, G.gamesView({ table: [G.tableGame({ cells, legal: [0, 1, 2, 4, 5, 6], moves: 6 })] }));
    await openGames(s);
    await openMatch(s, 'table', 't1');
    assert.deepEqual(await s.page.$$eval('.gm-drop', (els) => els.map((e) => e.disabled)), [false, false, false, true, false, false, false]);
    assert.equal(await s.page.$$eval('.gm-cell[data-v="3"]', (els) => els.length), 0, 'no clickable cell in the full column');
    assert.equal(await s.page.$eval('.gm-cell:nth-child(4)', (e) => e.getAttribute('aria-label')), 'Row 1, column 4, blue');
    await s.click('.gm-cell[aria-label="Row 6, column 6, empty"]');
    await s.click('.gm-drop[data-v="0"]');
    assert.deepEqual(gamesCalls(s, 'table'), [
      { id: 't1', action: 'move', value: '5' },
      { id: 't1', action: 'move', value: '0' },
    ]);
    assert.equal(await s.page.textContent('.gm-status span'), 'Click a column to drop your counter.');
    await s.check();
  });

  test('every lobby with every seat taken: guests wait for the host by name, the host may start; the members and the rule show once', async (t) => {
    const s = await session(t, F.world());
    const group = GROUP.slice(2);
    const three = [MIRA, F.ME_ID, JONAS];
    // Every kind's lobby, its host Mira (the user a guest) or the user.
    const lobby = (kind, over) =>
      kind === 'imposter'
        ? G.imposterGame({ phase: 'lobby', host: MIRA, isHost: false, members: three, accepted: three, joined: true, turn: '', myTurn: false, actions: ['leave'], ...over })
        : G.tableGame({ kind, phase: 'lobby', turn: '', myTurn: false, legal: [], host: MIRA, isHost: false, ...(kind === 'dice' ? { group, members: three, accepted: three } : {}), ...over });
    const asHost = { host: F.ME_ID, isHost: true };
    const state = games(s, G.gamesView({ table: [lobby('four', {})] }));
    await openGames(s);
    const seen = () =>
      s.page.evaluate(() => {
        const stage = document.querySelector('.gm-stage');
        const leaves = [...stage.querySelectorAll('*')].filter((e) => e.childElementCount === 0);
        const sub = document.querySelector('.gm-status span');
        return {
          caption: document.querySelector('.gm-status b').textContent,
          sub: sub ? sub.textContent : '',
          heading: document.querySelector('.gm-lobby h2').textContent + ' · ' + document.querySelector('.gm-lobby .blue').textContent,
          // How often each member's name stands alone on the stage.
          members: Object.fromEntries(['You', 'Mira', 'Jonas'].map((n) => [n, leaves.filter((e) => e.textContent === n).length])),
          rule: leaves.filter((e) => /join/i.test(e.textContent) && !/^(Joined|Join game|Invitation · join or decline|\d+\/\d+ joined)$/.test(e.textContent)).map((e) => e.textContent),
          buttons: [...stage.querySelectorAll('.gm-lobby .gm-buttons button')].map((b) => b.textContent + (b.disabled ? ' (disabled)' : '')),
        };
      });
    const rule = ['Everyone joins before the host starts.'];
    const cases = [
      ['four', {}, { caption: 'Waiting for Mira to start', sub: '', buttons: [] }],
      ['four', asHost, { caption: "Everyone's in · you can start", sub: '', buttons: ['Start game'] }],
      ['reversi', {}, { caption: 'Waiting for Mira to start', sub: '', buttons: [] }],
      ['dots', asHost, { caption: "Everyone's in · you can start", sub: '', buttons: ['Start game'] }],
      ['gomoku', {}, { caption: 'Waiting for Mira to start', sub: '', buttons: [] }],
      ['dice', {}, { caption: 'Waiting for Mira to start', sub: '', buttons: [] }],
      ['dice', asHost, { caption: "Everyone's in · you can start", sub: '', buttons: ['Start game'] }],
      ['imposter', {}, { caption: 'Waiting for Mira to start', sub: 'Lunch crew', buttons: [] }],
      ['imposter', { ...asHost, actions: ['start', 'cancel'] }, { caption: "Everyone's in · you can start", sub: 'Lunch crew', buttons: ['Start round'] }],
    ];
    for (const [kind, over, want] of cases) {
      const game = lobby(kind, over);
      const imposter = kind === 'imposter';
      const name = `${kind} as ${over.isHost ? 'host' : 'guest'}`;
      state.view = G.gamesView(imposter ? { imposter: [game] } : { table: [game] });
      await s.page.evaluate(() => gmGo('lib'));
      await s.changed();
      await s.settle();
      // The library row reads as the match does.
      assert.deepEqual((await texts(s.page, '.gm-row .row-text span')).map((r) => r.split(' · ').slice(imposter ? 2 : 1).join(' · ')), [want.caption], name);
      await openMatch(s, imposter ? 'imposter' : 'table', game.id);
      const you = game.members.length === 3 ? { You: 1, Mira: 1, Jonas: 1 } : { You: 1, Mira: 1, Jonas: 0 };
      for (const v of SIZES) {
        await s.page.setViewportSize(v);
        const n = game.members.length;
        assert.deepEqual(await seen(), { ...want, heading: `The gang's all here · ${n}/${n} joined`, members: you, rule }, `${name} at ${sizeName(v)}`);
        // The host's Start is on the first screen, without scrolling.
        if (over.isHost) assert.ok(inside(await box(s.page, '.gm-lobby .gm-buttons button'), viewport(v)), `${name}: Start in the window at ${sizeName(v)}`);
        await screenshot(s.page, `feature-games-lobby-${kind}-${over.isHost ? 'host' : 'guest'}-${v.width}`);
      }
      await s.page.setViewportSize(SIZES[0]);
    }
    // A seat still open: everyone waits for players, and only the host's Start shows, disabled.
    const open = [
      [lobby('four', { accepted: [MIRA, F.ME_ID], members: three }), { caption: 'Waiting for players', buttons: [] }],
      [lobby('dice', { ...asHost, accepted: [F.ME_ID, MIRA] }), { caption: 'Waiting for players', buttons: ['Start game (disabled)'] }],
      [lobby('imposter', { accepted: [MIRA, F.ME_ID] }), { caption: 'Waiting for players', buttons: [] }],
      [lobby('four', { accepted: [MIRA] }), { caption: 'Invitation · join or decline', buttons: ['Join game'] }],
      [lobby('imposter', { accepted: [MIRA], joined: false, actions: ['join', 'leave'] }), { caption: 'Invitation · join or decline', buttons: ['Join game'] }],
    ];
    for (const [game, want] of open) {
      const imposter = game.kind === undefined;
      state.view = G.gamesView(imposter ? { imposter: [game] } : { table: [game] });
      await s.page.evaluate(() => gmGo('lib'));
      await s.changed();
      await s.settle();
      await openMatch(s, imposter ? 'imposter' : 'table', game.id);
      const now = await seen();
      assert.deepEqual({ caption: now.caption, buttons: now.buttons }, want);
      assert.ok(now.heading.startsWith("The gang's almost here · "), now.heading);
      assert.deepEqual(now.rule, rule);
      assert.ok(Object.values(now.members).every((c) => c <= 1), `each member once: ${JSON.stringify(now.members)}`);
    }
    await s.check();
  });

  test('Dots and Boxes: line and box numbering', async (t) => {
    const s = await session(t, F.world());
    const cells = new Array(56).fill(0);
    cells[0] = 1;
    cells[20] = 2;
    cells[40] = 1;
    cells[55] = 2;
    games(s, G.gamesView({ table: [G.tableGame({ kind: 'dots', cells, legal: [4, 19, 21, 39], moves: 3, scores: { [F.ME_ID]: 1, [MIRA]: 1 } })] }));
    await openGames(s);
    await openMatch(s, 'table', 't1');
    // Each legal line's hit strip, as x, y, width and height: 4 and 19 run across, 21 and 39 down.
    const hits = await s.page.$$eval('.gm-hit', (els) => els.map((e) => ['v', 'x', 'y', 'width', 'height'].map((k) => (k === 'v' ? e.dataset.v : e.getAttribute(k))).join(' ')));
    assert.deepEqual(hits, ['4 10 26.5 20 7', '19 70 86.5 20 7', '21 26.5 10 7 20', '39 86.5 70 7 20']);
    assert.deepEqual(await s.page.$$eval('.gm-dots text', (els) => els.map((e) => `${e.textContent}@${e.getAttribute('x')},${e.getAttribute('y')}`)), ['B@20,20', 'C@80,80']);
    assert.deepEqual(await s.page.$$eval('.gm-line.drawn', (els) => els.map((e) => e.getAttribute('stroke'))), ['#0082FC', '#BA9651']);
    await s.click('.gm-hit[data-v="21"]');
    assert.deepEqual(gamesCalls(s, 'table'), [{ id: 't1', action: 'move', value: '21' }]);
    assert.deepEqual(await texts(s.page, '.gm-panel .gm-player .row-text span'), ['Blue · 1', 'Cream · 1']);
    await s.check();
  });

  test('bids: the composed bid starts above the standing one; stepper bound; equal bids refused', async (t) => {
    const s = await session(t, F.world());
    const cases = [
      [{ quantity: 4, face: 6, bidder: MIRA }, '5 × 1'],
      [{ quantity: 4, face: 3, bidder: MIRA }, '4 × 4'],
      [undefined, '1 × 1'],
    ];
    const state = games(s, G.gamesView({ table: [G.diceGame({ bid: cases[0][0] })] }));
    await openGames(s);
    await openMatch(s, 'table', 't1');
    for (const [i, [bid, expected]] of cases.entries()) {
      state.view = G.gamesView({ table: [G.diceGame({ bid, revision: 10 + i })] });
      await s.changed();
      await s.settle();
      await s.page.waitForFunction((r) => GS.bid && GS.bid.revision === r, 10 + i);
      assert.equal(await s.page.textContent('[data-act="gm-bid"]'), 'Bid ' + expected, JSON.stringify(bid));
    }
    // Standing 4 × 3: 4 × 3 itself and 4 × 2 are refused, 5 × 2 is allowed.
    state.view = G.gamesView({ table: [G.diceGame({ bid: { quantity: 4, face: 3, bidder: MIRA }, revision: 20, totalDice: 5 })] });
    await s.changed();
    await s.settle();
    await s.page.waitForFunction(() => GS.bid.revision === 20);
    const bidState = () => s.page.$eval('[data-act="gm-bid"]', (e) => e.textContent + (e.disabled ? '(off)' : ''));
    await s.click('.gm-face[data-v="3"]');
    assert.equal(await bidState(), 'Bid 4 × 3(off)');
    await s.click('.gm-face[data-v="2"]');
    assert.equal(await bidState(), 'Bid 4 × 2(off)');
    await s.click('[data-act="gm-q"][data-v="1"]');
    assert.equal(await bidState(), 'Bid 5 × 2');
    assert.equal(await s.page.$eval('[data-act="gm-q"][data-v="1"]', (e) => e.disabled), true, 'no quantity above totalDice');
    await s.page.evaluate(() => EXT_ACTIONS['gm-q'](document.querySelector('[data-act="gm-q"][data-v="1"]')));
    assert.equal(await bidState(), 'Bid 5 × 2');
    await s.click('[data-act="gm-bid"]');
    assert.deepEqual(gamesCalls(s, 'table'), [{ id: 't1', action: 'bid', value: '5:2' }]);
    // Peeking shows the own dice; the next round hides them again.
    assert.equal(await s.page.$$eval('.gm-own .gm-die', (els) => els.map((e) => e.getAttribute('aria-label')).join()), 'Hidden die,Hidden die,Hidden die,Hidden die,Hidden die');
    await s.click('[data-act="gm-peek"]');
    assert.equal(await s.page.$$eval('.gm-own .gm-die', (els) => els.map((e) => e.getAttribute('aria-label')).join()), 'Die 1,Die 3,Die 3,Die 5,Die 6');
    state.view = G.gamesView({ table: [G.diceGame({ round: 2, revision: 21 })] });
    await s.changed();
    await s.settle();
    await s.page.waitForFunction(() => GS.bid.revision === 21);
    assert.equal(await s.page.textContent('[data-act="gm-peek"]'), 'Peek at dice');
    await s.check();
  });

  test('the reveal; a game canceled before any reveal shows "?"', async (t) => {
    const s = await session(t, F.world());
    const state = games(
      s,
      G.gamesView({
        table: [G.diceGame({ phase: 'reveal', bid: { quantity: 3, face: 5, bidder: MIRA }, actual: 2, loser: MIRA, sizes: { [F.ME_ID]: 5, [MIRA]: 0, [JONAS]: 5 }, revealed: { [MIRA]: [5], [F.ME_ID]: [1, 5] } })],
      }),
    );
    await openGames(s);
    await openMatch(s, 'table', 't1');
    assert.deepEqual(await texts(s.page, '.gm-middle p'), ['Bid: 3 × 5 · Actual: 2', 'Mira loses one die and will watch the rest of the game.']);
    assert.deepEqual(await texts(s.page, '.gm-revealed b'), ['You', 'Mira']);
    assert.equal(await s.page.textContent('[data-a="roll"]'), 'Next round');
    state.view = G.gamesView({ table: [G.diceGame({ phase: 'canceled', bid: undefined, actual: undefined, loser: '' })] });
    await s.changed();
    await s.settle();
    await s.page.waitForFunction(() => document.querySelector('.gm-status b').textContent === 'Canceled');
    assert.deepEqual(await texts(s.page, '.gm-middle p'), ['Bid: ? × ? · Actual: ?']);
    await s.check();
  });

  test('choosing players: a ninth Bluff Dice player is refused; a board game takes one friend', async (t) => {
    const s = await session(t, F.world());
    const others = Array.from({ length: 8 }, (_, i) => (0x4000000000000000n + BigInt(i)).toString(16));
    const view = G.gamesView({
      people: [...G.gamesView().people, ...others.map((id, i) => G.gamePerson({ id, name: 'P' + i }))],
      groups: [{ id: GROUP, name: 'Big', emoji: '👥', color: 3, members: [F.ME_ID, ...others], admin: F.ME_ID }],
    });
    games(s, view);
    await openGames(s);
    await s.page.evaluate(() => gmGo('kind:dice'));
    await s.click('[data-act="gm-group"]');
    for (let i = 0; i < 7; i++) await s.click(`.gm-member[data-id="${others[i]}"]`);
    assert.equal(await s.page.$eval(`.gm-member[data-id="${others[7]}"]`, (e) => e.disabled), true, 'ninth refused');
    assert.equal(await s.page.$eval(`.gm-member[data-id="${others[0]}"]`, (e) => e.disabled), false, 'a chosen one can be dropped');
    assert.equal(await s.page.textContent('[data-act="gm-table-invite"]'), 'Invite 8 players');
    await s.click('[data-act="gm-mode"][data-v="app"]');
    await s.click('[data-act="gm-table-invite"]');
    assert.deepEqual(gamesCalls(s, 'table-invite'), [{ kind: 'dice', group: GROUP, members: others.slice(0, 7), mode: 'app' }]);
    // Four in a Row without a group: ready friends only, invited at once.
    await s.page.evaluate(() => gmGo('kind:four'));
    assert.deepEqual(await texts(s.page, '.gm-invite b'), ['Mira', 'Jonas', 'P0', 'P1', 'P2', 'P3', 'P4', 'P5', 'P6', 'P7']);
    await s.click(`[data-act="gm-table-invite"][data-peer="${JONAS}"]`);
    assert.deepEqual(gamesCalls(s, 'table-invite').at(-1), { kind: 'four', group: '', members: [JONAS], mode: 'app' });
    await s.check();
  });

  test('a silent game: Remove asks first and says it goes from this device alone', async (t) => {
    const s = await session(t, F.world());
    games(s, G.gamesView({ table: [G.tableGame({ phase: 'play', host: MIRA, isHost: false, pending: true, silent: true })] }));
    await openGames(s);
    assert.equal(await s.page.$$eval('.gm-row [data-act="gm-remove"]', (els) => els.length), 0);
    await s.click('.gm-row [data-act="gm-remove-silent"]');
    assert.equal(
      await s.page.textContent('#sheet .sheet-text'),
      'Nobody else in this game has sent anything for a day. This removes the game on this device alone.',
    );
    assert.deepEqual(gamesCalls(s, 'remove'), []);
    await s.click('#sheet [data-act="close-sheet"]');
    await openMatch(s, 'table', 't1');
    await s.click('.gm-match [data-act="gm-remove-silent"]');
    await s.click('[data-act="gm-remove-silent-now"]');
    assert.deepEqual(gamesCalls(s, 'remove'), [{ kind: 'table', id: 't1' }]);
    assert.equal(await s.page.evaluate(() => GS.view), 'lib');
    await s.check();
  });

  test('removing a table game on screen returns to the library', async (t) => {
    const s = await session(t, F.world());
    games(s, G.gamesView({ table: [G.tableGame({ phase: 'done', winner: MIRA, canRemove: true, moves: 9 })] }));
    await openGames(s);
    await openMatch(s, 'table', 't1');
    assert.equal(await s.page.textContent('.gm-banner'), 'Mira wins');
    await s.click('[data-act="gm-remove"]');
    assert.deepEqual(gamesCalls(s, 'remove'), [{ kind: 'table', id: 't1' }]);
    assert.equal(await s.page.evaluate(() => GS.view), 'lib');
    await s.check();
  });
});

describe('games: Imposter and solo', { skip }, () => {
  test('a two-word clue is refused; the clue survives refreshes with its focus; a two-word guess is sent', async (t) => {
    const s = await session(t, F.world());
    const state = games(s, G.gamesView({ imposter: [G.imposterGame()] }));
    await openGames(s);
    await openMatch(s, 'imposter', 'i1');
    await s.page.fill('#gm-clue', 'ice cream');
    await s.page.evaluate(() => document.getElementById('gm-clue').setSelectionRange(2, 5));
    // A changed view redraws the page; the field keeps text, focus and selection.
    state.view = G.gamesView({ imposter: [G.imposterGame({ clues: [{ player: MIRA, clue: '<i>fur</i>' }] })] });
    await s.changed();
    await s.settle();
    await s.page.waitForSelector('.gm-panel .card');
    assert.deepEqual(await s.page.evaluate(() => [document.activeElement.id, document.activeElement.value, document.activeElement.selectionStart, document.activeElement.selectionEnd]), ['gm-clue', 'ice cream', 2, 5]);
    assert.deepEqual(await texts(s.page, '.gm-panel .card .row-text span'), ['<i>fur</i>']);
    await s.page.keyboard.press('Enter');
    await s.settle();
    assert.equal(await s.page.textContent('#toast'), "One word: letters, numbers, - or '");
    assert.deepEqual(gamesCalls(s, 'imposter'), []);
    await s.page.fill('#gm-clue', "  o'tter-ish ");
    await s.click('#gm-clue-send');
    assert.deepEqual(gamesCalls(s, 'imposter'), [{ id: 'i1', action: 'clue', value: "o'tter-ish" }]);
    assert.equal(await s.page.$eval('#gm-clue', (e) => e.value), '');
    state.view = G.gamesView({ imposter: [G.imposterGame({ phase: 'guess', role: 'imposter', suspect: F.ME_ID, actions: ['guess'] })] });
    await s.changed();
    await s.settle();
    await s.page.waitForSelector('#gm-guess');
    assert.equal(await s.page.textContent('.gm-middle:last-child h2'), "You've been caught");
    for (const bad of ['   ', 'ice.cream']) {
      await s.page.fill('#gm-guess', bad);
      await s.click('#gm-guess-send');
      assert.equal(await s.page.textContent('#toast'), 'Letters, numbers and spaces only');
    }
    await s.page.fill('#gm-guess', 'ice cream');
    await s.click('#gm-guess-send');
    assert.deepEqual(gamesCalls(s, 'imposter').at(-1), { id: 'i1', action: 'guess', value: 'ice cream' });
    await s.check();
  });

  test('the secret card, votes with live totals, a confirmed vote', async (t) => {
    const s = await session(t, F.world());
    const state = games(s, G.gamesView({ imposter: [G.imposterGame({ mode: 'spoken', actions: ['discuss', 'cancel'] })] }));
    await openGames(s);
    await openMatch(s, 'imposter', 'i1');
    assert.equal(await s.page.textContent('.gm-secret h2'), 'Your secret card');
    await s.click('.gm-secret [data-act="gm-peek"]');
    assert.equal(await s.page.textContent('.gm-secret h2'), 'Otter');
    assert.equal(await s.page.textContent('.gm-order'), 'You → Mira → Jonas');
    state.view = G.gamesView({ imposter: [G.imposterGame({ phase: 'vote', actions: ['vote', 'cancel'], voters: [JONAS], counts: { [MIRA]: 1 } })] });
    await s.changed();
    await s.settle();
    await s.page.waitForFunction(() => document.querySelector('.gm-secret h2').textContent === 'Your secret card');
    assert.equal(await s.page.$$eval('.gm-vote', (els) => els.map((e) => e.dataset.peer).join()), [MIRA, JONAS].join());
    assert.deepEqual(await texts(s.page, '.gm-middle .gm-seat-n'), ['0', '1', '0']);
    await s.click(`.gm-vote[data-peer="${MIRA}"]`);
    assert.equal(await s.page.textContent('.sheet-title'), 'Vote for Mira?');
    assert.equal(await s.page.$eval('[data-act="gm-vote-now"]', (e) => e.className), 'pill blue');
    await s.click('[data-act="gm-vote-now"]');
    assert.deepEqual(gamesCalls(s, 'imposter'), [{ id: 'i1', action: 'vote', value: MIRA }]);
    await s.check();
  });

  test('solo: one solo-bot 350 ms after Kor is to move, however many redraws', async (t) => {
    const now = Date.UTC(2026, 2, 10, 12);
    const s = await session(t, F.world(), { clock: now, pauseAt: now + 1000 });
    const state = games(s, G.gamesView({ solo: [G.soloEntry('four', { level: 'thoughtful', moves: 1 }, { turn: 2, legal: [0, 1, 2, 3, 4, 5, 6] })] }));
    await openGames(s);
    await s.page.evaluate(() => gmGo('solo:four'));
    assert.equal(await s.page.evaluate(() => GS.level), 'thoughtful');
    assert.equal(await s.page.textContent('.gm-status b'), 'Kor is thinking…');
    assert.equal(await s.page.$$eval('.gm-cell[data-act], .gm-drop:not(:disabled)', (els) => els.length), 0, 'no clicks while Kor moves');
    for (let i = 0; i < 6; i++) {
      await s.page.evaluate(() => render());
      await s.page.clock.runFor(50);
    }
    await s.settle();
    assert.equal(gamesCalls(s, 'solo-bot').length, 0);
    state.view = G.gamesView({ solo: [G.soloEntry('four', { level: 'thoughtful', moves: 2 }, { turn: 1, legal: [0, 1, 2, 3, 4, 5, 6] })] });
    await s.page.clock.runFor(60);
    await s.settle();
    assert.deepEqual(gamesCalls(s, 'solo-bot'), [{ kind: 'four' }]);
    await s.page.waitForFunction(() => document.querySelector('.gm-status b').textContent === 'Your turn');
    await s.page.clock.runFor(1000);
    assert.equal(gamesCalls(s, 'solo-bot').length, 1);
    await s.click('.gm-drop[data-v="3"]');
    assert.deepEqual(gamesCalls(s, 'solo-play'), [{ kind: 'four', at: 3 }]);
    await s.click('[data-act="gm-level"][data-v="friendly"]');
    await s.click('[data-act="gm-solo-start"]');
    assert.deepEqual(gamesCalls(s, 'solo-start'), [{ kind: 'four', level: 'friendly' }]);
    await s.check();
  });
});

describe('games: without the module, and hostile views', { skip }, () => {
  test('no games module: the bare page, a toast for an action, the core screens still work', async (t) => {
    const s = await session(t, F.world());
    G.serveExt(s.host, {});
    await s.click('[data-act="tab"][data-tab="games"]');
    await s.page.waitForSelector('.head');
    assert.match(await s.page.textContent('#main'), /GamesA little me time\. Or a friendly match\./);
    await s.page.evaluate(() => gameAct('solo-start', { kind: 'four', level: 'friendly' }));
    assert.equal(await s.page.textContent('#toast'), G.UNAVAILABLE);
    await s.click('[data-act="tab"][data-tab="chats"]');
    await s.page.evaluate(() => openChat('1111111111111111'));
    await s.page.waitForSelector('#msgs .msg');
    await s.check();
  });

  test('views with missing keys and wrong types draw without a page error', async (t) => {
    const s = await session(t, F.world());
    const bad = [
      null,
      [],
      'x',
      { me: 5, people: 'x', groups: [null, 1], chess: [{}], table: [{}], imposter: [{}], solo: [{}], packs: {}, unread: [] },
      G.gamesView({
        chess: [G.chessGame({ board: 'x', legal: [1, null, 'zz'], moves: 'x', captured: {}, actions: null })],
        table: [G.tableGame({ cells: null, legal: 'x', members: 'x', scores: 3 }), G.diceGame({ bid: 'x', sizes: null, dice: 'x', revealed: [], totalDice: 'x' })],
        imposter: [G.imposterGame({ clues: [null, { player: 1 }], counts: 'x', members: [1, null], actions: 'x' })],
        solo: [G.soloEntry('dots', {}, { cells: 'x', legal: null, scores: null }), { kind: 'gomoku', board: [] }],
      }),
    ];
    const state = games(s, bad[0]);
    await openGames(s);
    for (const v of bad) {
      state.view = v;
      await s.changed();
      await s.settle();
      for (const view of ['lib', 'chess', 'imposter', 'kind:dice', 'kind:four', 'solo:dots', 'solo:gomoku']) await s.page.evaluate((x) => gmGo(x), view);
      for (const [kind, id] of [['chess', 'c1'], ['table', 't1'], ['imposter', 'i1']]) await openMatch(s, kind, id);
    }
    await s.check();
  });
});

describe('games: the chat beside a match', { skip }, () => {
  test('opens beside the board, keeps the composer across redraws, closes when the match is left', async (t) => {
    const s = await session(t, F.world());
    const state = games(s, G.gamesView({ chess: [G.chessGame()], unread: { [MIRA]: 2 } }));
    await openGames(s);
    await openMatch(s, 'chess', 'c1');
    assert.equal(await s.page.textContent('.gm-chat-btn .count'), '2');
    await s.click('[data-act="gm-chat"]');
    await s.page.waitForSelector('.gm-split #convo #compose');
    assert.deepEqual(s.host.callsOf('open_chat').at(-1), { id: MIRA });
    assert.equal(await s.page.getAttribute('.gm-chat-btn', 'aria-pressed'), 'true');
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'compose');
    await s.page.keyboard.type('good move');
    state.view = G.gamesView({ chess: [G.chessGame({ moves: ['e4'], turn: 'black', myTurn: false, legal: [] })] });
    await s.changed();
    await s.settle();
    await s.page.waitForFunction(() => document.querySelector('.gm-moves li'));
    assert.deepEqual(await s.page.evaluate(() => [document.activeElement.id, document.activeElement.value]), ['compose', 'good move']);
    await s.click('[data-act="gm-nav"][data-v="chess"]');
    assert.deepEqual(s.host.callsOf('open_chat').at(-1), { id: null });
    assert.equal(await s.page.$('#convo'), null);
    await s.check();
  });

  test('a chat the program does not answer for is not opened: the page says why and its state stays as shown', async (t) => {
    const s = await session(t, F.world());
    games(s, G.gamesView({ chess: [G.chessGame()] }));
    await openGames(s);
    await openMatch(s, 'chess', 'c1');
    s.host.on('chat', () => {
      throw 'Korvane is not responding';
    });
    await s.click('[data-act="gm-chat"]');
    assert.deepEqual(
      await s.page.evaluate(() => ({ chat: ui.chat, shown: !!document.getElementById('convo'), pressed: document.querySelector('.gm-chat-btn').getAttribute('aria-pressed'), said: document.getElementById('toast').textContent })),
      { chat: null, shown: false, pressed: 'false', said: 'Korvane is not responding' },
    );
    await s.check();
  });
});

describe('games: layout at every window size', { skip }, () => {
  for (const v of SIZES) {
    test(`the library's posters span their card's width and wrap no caption past three lines at ${sizeName(v)}`, async (t) => {
      const s = await session(t, F.world(), { viewport: v });
      games(s, G.gamesView({ chess: [G.chessGame()] }));
      await openGames(s);
      const seen = await s.page.evaluate(() => {
        const grid = document.querySelector('.gm-posters').getBoundingClientRect();
        const posters = [...document.querySelectorAll('.gm-poster')].map((p) => p.getBoundingClientRect());
        const lines = [...document.querySelectorAll('.gm-poster span')].map((e) => Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight)));
        return { gap: grid.right - Math.max(...posters.map((p) => p.right)), lines };
      });
      assert.ok(seen.gap < 1, `no empty card beside the posters: ${seen.gap} px`);
      assert.ok(seen.lines.every((n) => n <= 3), `caption lines ${seen.lines}`);
      await screenshot(s.page, `layout-games-library-${v.width}`);
      await s.check();
    });

    test(`a split match keeps a board of at least 320 px at ${sizeName(v)}`, async (t) => {
      const s = await session(t, F.world(), { viewport: v });
      const four = new Array(42).fill(0);
      four[38] = 1;
      games(s, G.gamesView({ chess: [G.chessGame()], table: [G.tableGame({ cells: four, moves: 1, lastMove: 38, legal: [0, 1, 2, 3, 4, 5, 6] })], imposter: [G.imposterGame()] }));
      await openGames(s);
      for (const [kind, id, board] of [
        ['chess', 'c1', '.gm-chess'],
        ['table', 't1', '.gm-grid-box'],
      ]) {
        await openMatch(s, kind, id);
        await s.click('[data-act="gm-chat"]');
        await s.page.waitForSelector('.gm-split #convo #compose');
        const b = await box(s.page, board);
        const chat = await box(s.page, '.gm-chat-col');
        assert.ok(Math.min(b.width, b.height) >= 320, `${kind}: a board of ${b.width}×${b.height}`);
        assert.ok(inside(b, viewport(v)), `${kind}: the board in the window ${JSON.stringify(b)}`);
        assert.ok(b.right <= chat.left, `${kind}: the board beside the chat`);
        assert.ok(chat.width >= 280 && inside(chat, viewport(v)), `${kind}: the chat column ${JSON.stringify(chat)}`);
        // The side panel is still there, under the board, and every square takes a click.
        const panel = await box(s.page, '.gm-panel');
        assert.ok(panel.top >= b.bottom && panel.height > 0, `${kind}: the panel under the board ${JSON.stringify(panel)}`);
        const square = kind === 'chess' ? '.gm-sq[data-sq="e2"]' : '.gm-cell';
        assert.ok(inside(await box(s.page, square), viewport(v)), `${kind}: a square in the window`);
        await screenshot(s.page, `layout-games-split-${kind}-${v.width}`);
        await s.click('[data-act="gm-chat"]');
        await s.page.waitForFunction(() => !document.querySelector('.gm-split'));
      }
      // Imposter has no board: its clue field and button stay within reach (the stage scrolls).
      await openMatch(s, 'imposter', 'i1');
      await s.click('[data-act="gm-chat"]');
      await s.page.waitForSelector('.gm-split #convo #compose');
      for (const control of ['#gm-clue', '#gm-clue-send']) {
        assert.ok(await onTop(s.page, control), `${control} can be reached`);
        assert.ok(inside(await box(s.page, control), await box(s.page, '.gm-split-main')), `${control} inside the match`);
      }
      await screenshot(s.page, `layout-games-split-imposter-${v.width}`);
      await s.check();
    });

    test(`invitations sit beside or under their captions at ${sizeName(v)}`, async (t) => {
      const s = await session(t, F.world(), { viewport: v });
      games(
        s,
        G.gamesView({
          chess: [G.chessGame({ id: 'inv', color: 'black', phase: 'offer', legal: [], actions: ['accept', 'decline'] })],
          table: [G.tableGame({ id: 'lob', kind: 'dots', phase: 'lobby', host: MIRA, isHost: false, accepted: [MIRA], group: GROUP.slice(2) })],
          imposter: [G.imposterGame({ id: 'imp', phase: 'lobby', host: JONAS, isHost: false, joined: false, actions: ['join', 'leave'] })],
        }),
      );
      await openGames(s);
      const rows = await s.page.$$eval('.gm-invite', (els) =>
        els.map((row) => {
          const r = (e) => e.getBoundingClientRect().toJSON();
          const text = row.querySelector('.row-text');
          return {
            row: r(row),
            text: r(text),
            lines: [...text.children].map((c) => ({ box: r(c), whole: c.scrollWidth <= c.clientWidth + 0.5 && c.scrollHeight <= c.clientHeight + 0.5, text: c.textContent })),
            buttons: [...row.querySelectorAll('button')].map(r),
          };
        }),
      );
      assert.equal(rows.length, 3);
      const card = await box(s.page, '.gm-lib-side .gm-card');
      for (const { row, text, lines, buttons } of rows) {
        for (const line of lines) assert.ok(line.whole, `the caption "${line.text}" is not cut`);
        assert.ok(inside(row, card), 'the row inside its card');
        assert.equal(buttons.length, 2);
        for (const b of buttons) {
          assert.ok(inside(b, row), 'the button inside its row');
          const beside = b.left >= text.right - 0.5 && b.top < text.bottom;
          const under = b.top >= text.bottom - 0.5 && b.left >= text.left - 0.5;
          assert.ok(beside || under, `a button beside or under the caption: ${JSON.stringify({ b, text })}`);
        }
        // The two buttons stay together on one line.
        assert.ok(Math.abs(buttons[0].top - buttons[1].top) < 1, 'Decline and Accept side by side');
      }
      await s.page.$eval('.gm-lib-side', (e) => e.scrollIntoView({ block: 'start' }));
      await screenshot(s.page, `layout-games-invitations-${v.width}`);
      await s.check();
    });
  }

  for (const scheme of ['light', 'dark']) {
    test(`"To move" is blue and a check is red; an empty library shows the party Kor, ${scheme}`, async (t) => {
      const s = await session(t, F.world(), { colorScheme: scheme });
      const state = games(s, G.gamesView({ chess: [G.chessGame({ check: true })] }));
      await openGames(s);
      await openMatch(s, 'chess', 'c1');
      const blue = await s.page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--blue').trim());
      const red = await s.page.evaluate(() => {
        const probe = document.createElement('i');
        probe.style.color = 'var(--red)';
        document.body.appendChild(probe);
        const c = getComputedStyle(probe).color;
        probe.remove();
        return c;
      });
      assert.equal(blue, '#0082FC');
      const toMove = await s.page.$$eval('.gm-player .row-text > span', (els) => els.filter((e) => e.textContent === 'To move').map((e) => getComputedStyle(e).color));
      assert.deepEqual(toMove, ['rgb(0, 130, 252)']);
      assert.equal(await s.page.$eval('.gm-status .red', (e) => getComputedStyle(e).color), red);
      await screenshot(s.page, `layout-games-chess-${scheme}`);
      state.view = G.gamesView({});
      await s.page.evaluate(() => gmGo('lib'));
      await s.changed();
      await s.settle();
      await s.page.waitForSelector('.gm-lib-side .empty');
      assert.equal(await s.page.getAttribute('.gm-lib-side .empty img', 'src'), 'assets/kor/kor_party.webp');
      assert.equal(await s.page.textContent('.gm-lib-side .empty h3'), 'No games yet');
      await s.check();
    });
  }
});
