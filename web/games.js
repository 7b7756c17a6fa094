// The Games tab: the library with its invitations, chess, the table games (Four in a Row,
// Reversi, Dots and Boxes, Gomoku, Bluff Dice), Imposter and the solo boards against Kor.
//
// The engines in the native side own every rule. This file asks for the games view with the
// `games` action `state`, draws it, and sends the player's choices back; a refusal comes back as a
// text shown in the toast, and the view is fetched again after every action, so the screen always
// shows the engines' latest state. Everything a peer chose (names, clues, titles) is escaped.
'use strict';

const CATALOG = [
  ['chess', 'Chess', '2 players · No clock'],
  ['imposter', 'Imposter', '3–8 players · Group game'],
  ['four', 'Four in a Row', 'Solo or 1v1 · Connect four'],
  ['reversi', 'Reversi', 'Solo or 1v1 · Flip the board'],
  ['dice', 'Bluff Dice', '3–8 players · In app or in person'],
  ['dots', 'Dots and Boxes', 'Solo or 1v1 · Claim the squares'],
  ['gomoku', 'Gomoku', 'Solo or 1v1 · Five in a row'],
  ['more', 'More games', 'Coming soon'],
];
const TITLES = { four: 'Four in a Row', reversi: 'Reversi', dice: 'Bluff Dice', dots: 'Dots and Boxes', gomoku: 'Gomoku', chess: 'Chess', imposter: 'Imposter' };
const BOARDS = ['four', 'reversi', 'dots', 'gomoku'];
const ADDITIONS = ['dots', 'gomoku'];
const PIECE_NAMES = { p: 'pawn', r: 'rook', n: 'knight', b: 'bishop', q: 'queen', k: 'king' };
const TAGLINES = {
  dice: 'Keep them guessing.',
  four: 'Four makes a winning line.',
  dots: 'One more line. One more box.',
  gomoku: 'Five stones. Your winning line.',
  reversi: 'Turn the board around.',
};
const HOW_TO = {
  dots: 'Join two neighboring dots. Close the fourth side of a box to claim it and take another turn. One line can claim two boxes. Most boxes wins after all 16 are claimed. Blue starts.',
  gomoku:
    'Take turns placing a stone on an empty square. Make five or more in a row across, down or diagonally. This compact freestyle game uses a 9 × 9 board, with no forbidden moves or opening restrictions. Blue starts.',
  four: 'Drop a counter into a column. Connect four across, down or diagonally to win. Blue moves first.',
  reversi: 'Place a disc to trap cream or blue discs between your own. All trapped lines flip. Turns pass automatically if there is no legal move. Most discs wins when neither player can move.',
  dice: 'Each player starts with five private dice. Bid how many dice of a face exist across all players. Raise the quantity, or keep it and raise the face. On your turn, call a bluff instead. If at least that many exist, the challenger loses one die; otherwise the bidder loses one. No wild faces. The loser starts next, or the next player if eliminated. Last player with dice wins.',
};
const NO_READY = 'No game-ready contacts in range. Both of you need a Korvane version with games and must accept each other in Chats.';
const CLUE_RULE = /^[A-Za-z0-9'-]{1,32}$/;
const GUESS_RULE = /^[A-Za-z0-9' -]{1,48}$/;
const BOT_DELAY_MS = 350;

// The tab's own memory; lost on reload.
const GS = {
  st: null,
  json: '',
  view: 'lib',
  kind: null,
  id: null,
  group: null,
  members: [],
  fixedGroup: false,
  mode: 'spoken',
  category: 'Animals',
  level: 'friendly',
  sel: null,
  peek: false,
  peekFor: null,
  bid: null,
  clue: '',
  guess: '',
  screen: null,
  botTimer: null,
  chat: null,
};

// ---- Reading the view: any key may be missing or of the wrong type -----------------------------

const gArr = (x) => (Array.isArray(x) ? x : []);
const gObj = (x) => (x && typeof x === 'object' && !Array.isArray(x) ? x : {});
const gStr = (x) => (typeof x === 'string' ? x : typeof x === 'number' && Number.isFinite(x) ? String(x) : '');
const gNum = (x, fallback = 0) => (typeof x === 'number' && Number.isFinite(x) ? x : fallback);
const gRecords = (x) => gArr(x).filter((r) => r && typeof r === 'object' && !Array.isArray(r));

function gView() {
  return GS.st ? gObj(GS.st) : null;
}
function gMe() {
  const st = gView();
  return gStr(st && st.me) || (S && typeof S.id === 'string' ? S.id : '');
}
function gPeople() {
  return gRecords(gView() && gView().people);
}
function gPerson(id) {
  return gPeople().find((p) => p.id === id) || null;
}
function gName(id, fallback = 'Someone') {
  const p = gPerson(id);
  return p ? shownName(gStr(p.name), fallback) : fallback;
}
function gGroups() {
  return gRecords(gView() && gView().groups);
}
function gGroup(id) {
  if (!id) return null;
  const full = String(id).startsWith('g:') ? id : 'g:' + id;
  return gGroups().find((g) => g.id === full) || null;
}
function gList(key) {
  return gRecords(gView() && gView()[key]);
}
function gFind(kind, id) {
  return gList(kind).find((g) => g.id === id) || null;
}
function gUnread(convo) {
  return gNum(gObj(gView() && gView().unread)[convo]);
}
const gHas = (list, x) => gArr(list).includes(x);
const gCap = (s) => (s ? s.charAt(0).toUpperCase() + s.slice(1) : s);

// ---- Loading, the screen flag and the action wrapper --------------------------------------------

// Compares the answer's JSON text with the last one: an unchanged view draws nothing.
async function gamesLoad() {
  let st;
  try {
    st = await ext('games', 'state', {});
  } catch (err) {
    console.warn('games state failed:', err);
    return;
  }
  const json = JSON.stringify(st === undefined ? null : st);
  if (json === GS.json) return;
  GS.json = json;
  GS.st = st && typeof st === 'object' && !Array.isArray(st) ? st : {};
  if (ui.tab === 'games') gamesDraw();
}

function gamesScreen(on) {
  if (GS.screen === on) return;
  GS.screen = on;
  ext('games', 'screen', { on }).catch(() => {});
}

// Leaving the tab through a tab button or opening a chat turns the flag off; the capture phase
// sees the click before the shell's handler runs it.
document.addEventListener(
  'click',
  (e) => {
    const el = e.target instanceof Element ? e.target.closest('[data-act]') : null;
    if (!el) return;
    if ((el.dataset.act === 'tab' && el.dataset.tab !== 'games') || el.dataset.act === 'open') gamesScreen(false);
  },
  true,
);

// Every games action a click triggers: a refusal is toasted, and the view is fetched again.
async function gameAct(action, args) {
  let answer;
  try {
    answer = await ext('games', action, args);
  } catch (err) {
    toast(String(err));
    await gamesLoad();
    return null;
  }
  await gamesLoad();
  return answer && typeof answer === 'object' ? answer : {};
}

// ---- Hooks ------------------------------------------------------------------------------------

function gamesPage() {
  gamesScreen(true);
  gamesDraw();
  gamesLoad();
}

async function gameInvite(convo) {
  await gamesLoad();
  ui.tab = 'games';
  try {
    await call('open_chat', { id: null });
  } catch (err) {
    console.warn('open_chat failed:', err);
  }
  if (isGroup(convo)) {
    const g = gGroup(convo);
    const poster = (code, caption) =>
      `<button class="gm-poster small" data-act="gm-start-group" data-kind="${code}" data-id="${esc(convo)}">${gCover(code)}<b>${esc(TITLES[code])}</b><span>${esc(caption)}</span></button>`;
    openSheet(
      closeButton() +
        `<h3 class="sheet-title">Start a group game</h3><p class="sheet-text">Everyone plays on their own device.${g ? ' · ' + esc(plainName(gStr(g.name))) : ''}</p>` +
        `<div class="gm-posters small">${poster('imposter', '3–8 players')}${poster('dice', '3–8 players')}${BOARDS.map((k) => poster(k, 'Pick one friend')).join('')}</div>`,
      true,
    );
  } else {
    const p = gPerson(convo);
    const name = p ? shownName(gStr(p.name), 'them') : 'them';
    const reachable = !!(p && p.reachable === true);
    const ok = !!(p && p.accepted === true && p.blocked !== true);
    const chessOk = ok && p.gm === true;
    const boardOk = (k) => ok && p.gt === true && (!ADDITIONS.includes(k) || p.gx === true) && reachable;
    const poster = (code, caption, enabled) =>
      `<button class="gm-poster small" data-act="gm-start-1v1" data-kind="${code}" data-id="${esc(convo)}"${enabled ? '' : ' disabled'}>${gCover(code)}<b>${esc(TITLES[code])}</b><span>${esc(caption)}</span></button>`;
    const any = chessOk || BOARDS.some(boardOk);
    openSheet(
      closeButton() +
        `<h3 class="sheet-title">Play with ${esc(name)}</h3><p class="sheet-text">${reachable ? 'They get an invitation to accept or decline.' : 'They need to be in range to get the invitation.'}</p>` +
        `<div class="gm-posters small">${poster('chess', 'You play White', chessOk)}${BOARDS.map((k) => poster(k, 'You play Blue', boardOk(k))).join('')}</div>` +
        (any ? '' : '<p class="muted gm-note">Both of you need a Korvane version with games and must accept each other in Chats.</p>'),
      true,
    );
  }
  render();
}

// ---- Navigation -------------------------------------------------------------------------------

function resetChoices(keepFixed) {
  const fixed = keepFixed && GS.fixedGroup ? GS.group : null;
  GS.group = fixed;
  GS.fixedGroup = !!fixed;
  GS.members = [gMe()];
  GS.mode = 'spoken';
}

function leaveMatchChat() {
  if (!GS.chat) return;
  if (ui.chat === GS.chat) {
    ui.chat = null;
    chatView = null;
  }
  GS.chat = null;
  call('open_chat', { id: null }).catch((err) => console.warn('open_chat failed:', err));
}

// Goes to a view; a match also takes its kind and id.
function gmGo(view, kind = null, id = null) {
  const leavingMatch = GS.view === 'match' && !(view === 'match' && GS.kind === kind && GS.id === id);
  if (leavingMatch) leaveMatchChat();
  if (view !== 'match') {
    resetChoices(view === 'imposter' || view === 'kind:dice');
    if (view.startsWith('solo:')) {
      const saved = gList('solo').find((s) => s.kind === view.slice(5));
      if (saved && (saved.level === 'friendly' || saved.level === 'thoughtful')) GS.level = saved.level;
    }
  }
  GS.view = view;
  GS.kind = kind;
  GS.id = id;
  GS.sel = null;
  GS.peek = false;
  GS.clue = '';
  GS.guess = '';
  gamesDraw();
}

function openMatch(kind, id) {
  if (!id) return;
  gmGo('match', kind, id);
}

// ---- Drawing ----------------------------------------------------------------------------------

function gCover(code) {
  return `<img class="gm-cover" src="assets/game/${code}_cover.webp" alt="" width="200" height="300" draggable="false">`;
}

function gmHead(title, back, sub, chatId) {
  const backBtn = back ? `<button class="icon-btn gm-back" data-act="gm-nav" data-v="${esc(back)}" title="Back" aria-label="Back">${icon('Back')}</button>` : '';
  let chat = '';
  if (chatId) {
    const open = GS.chat === chatId;
    const n = gUnread(chatId);
    chat = `<button class="pill ${open ? 'blue' : 'grey'} gm-chat-btn" data-act="gm-chat" data-id="${esc(chatId)}" aria-pressed="${open}">${icon('Chat', 'sm')}Chat${n ? `<span class="count">${esc(n)}</span>` : ''}</button>`;
  }
  const err = gStr(gView() && gView().error);
  return (
    `<header class="gm-head">${backBtn}<div class="gm-title"><h1>${esc(title)}</h1>${sub ? `<p>${esc(sub)}</p>` : ''}</div>${chat}</header>` +
    (err ? `<p class="gm-error" role="alert">${esc(plainSentence(err))}</p>` : '')
  );
}

// Keeps the clue and guess fields' focus and selection, and the side chat's composer, across a
// redraw.
function gamesDraw() {
  if (ui.tab !== 'games') return;
  const st = gView();
  if (!st) {
    MAIN.html = `<div class="page"><div class="page-inner">${pageHead('Games', 'A little me time. Or a friendly match.')}</div></div>`;
    return;
  }
  if (GS.view === 'match' && !gFind(GS.kind, GS.id)) {
    leaveMatchChat();
    GS.view = 'lib';
    GS.kind = null;
    GS.id = null;
  }
  const active = document.activeElement;
  const field = active && (active.id === 'gm-clue' || active.id === 'gm-guess') ? [active.id, active.selectionStart, active.selectionEnd] : null;
  const composer = GS.chat ? keepComposer() : null;
  if (composer && ui.chat) ui.draft[ui.chat] = composer.text;
  let html;
  if (GS.view === 'match') html = gMatchPage();
  else if (GS.view === 'chess') html = chessPage();
  else if (GS.view === 'imposter') html = imposterPage();
  else if (GS.view.startsWith('kind:')) html = kindPage(GS.view.slice(5));
  else if (GS.view.startsWith('solo:')) html = soloPage(GS.view.slice(5));
  else html = libraryPage();
  const split = GS.view === 'match' && GS.chat && ui.chat === GS.chat;
  MAIN.html = split ? `<div class="gm-split"><div class="gm-split-main">${html}</div><section class="convo-col gm-chat-col" id="convo"></section></div>` : html;
  if (split) {
    renderConvo(null, true);
    const box = document.getElementById('compose');
    if (box && composer) {
      box.value = composer.text;
      if (composer.focus) {
        box.focus();
        box.setSelectionRange(composer.start, composer.end);
      }
    }
  }
  if (field) {
    const el = document.getElementById(field[0]);
    if (el && document.activeElement !== el) {
      el.focus();
      el.setSelectionRange(field[1], field[2]);
    }
  }
}

// ---- Library ----------------------------------------------------------------------------------

function chessFinished(g) {
  return g.phase !== 'offer' && (g.phase !== 'play' || !!gStr(g.result)) && !g.pending;
}

function chessCaption(g) {
  const me = g.color === 'black' ? 'black' : 'white';
  if (g.phase === 'offer') return me === 'black' ? 'Chess invitation · accept or decline' : 'Invitation sent · waiting for your friend';
  if (g.phase === 'declined') return 'Invitation declined';
  if (g.phase === 'canceled') return 'Invitation canceled';
  if (gStr(g.result)) return gStr(g.result);
  if (g.drawOffer === 'me') return 'Draw offered · waiting for reply';
  if (g.drawOffer === 'opponent') return 'Your friend offers a draw';
  if (g.turn === me) return 'Your turn';
  return "Your friend's turn";
}

function tableCaption(g) {
  const me = gMe();
  switch (g.phase) {
    case 'lobby':
      return gLobby(g, false).caption;
    case 'play':
      return g.turn === me ? 'Your turn' : `${gName(g.turn)}'s turn`;
    case 'reveal':
      return 'Dice revealed';
    case 'done':
      if (g.winner === 'draw') return "It's a draw";
      return g.winner === me ? 'You win' : `${gName(g.winner)} wins`;
    default:
      return 'Canceled';
  }
}

function tablePartner(g) {
  const group = gStr(g.group);
  if (group) {
    const grp = gGroup(group);
    return grp ? plainName(gStr(grp.name)) : 'Group game';
  }
  const other = gArr(g.members).find((m) => m !== gMe());
  return gName(other);
}

function impLabel(g) {
  switch (g.phase) {
    case 'lobby':
      return gLobby(g, true).caption;
    case 'clues':
      return 'Clue round';
    case 'discussion':
      return 'Discuss together';
    case 'vote':
      return 'Voting';
    case 'guess':
      return 'Final guess';
    case 'done':
      return g.winner === 'crew' ? 'Group wins' : 'Imposter wins';
    default:
      return 'Canceled';
  }
}

// A finished game is removed at once; one whose other side has sent nothing for a day ("silent")
// only after the user confirms that it goes from this device alone.
function gRemoveOr(kind, id, removable, silent) {
  if (removable) return `<button class="pill grey sm-pill" data-act="gm-remove" data-kind="${kind}" data-id="${esc(id)}">Remove</button>`;
  if (silent === true) return `<button class="pill grey sm-pill" data-act="gm-remove-silent" data-kind="${kind}" data-id="${esc(id)}">Remove</button>`;
  return icon('Chevron', 'sm gm-chev');
}

// The match screen's way out of a silent game.
function gSilentRemove(kind, g, wide = true) {
  return g.silent === true ? `<button class="pill grey${wide ? ' wide' : ''}" data-act="gm-remove-silent" data-kind="${kind}" data-id="${esc(g.id)}">Remove game</button>` : '';
}

function chessRow(g) {
  const me = g.color === 'black' ? 'black' : 'white';
  const opp = gPerson(g.opponent) || { emoji: '', color: 0 };
  const dot = (g.phase === 'play' && !gStr(g.result) && g.myTurn === true) || (g.phase === 'offer' && me === 'black');
  return (
    `<div class="gm-row" data-act="gm-open" data-kind="chess" data-id="${esc(g.id)}"><button class="gm-row-main" data-act="gm-open" data-kind="chess" data-id="${esc(g.id)}">${avatar(opp, 44)}` +
    `<div class="row-text"><b>${esc(gName(g.opponent))}</b><span>Chess · ${esc(chessCaption(g))}${g.pending ? ' · Waiting for delivery' : ''}</span></div></button>` +
    `${dot ? '<i class="gm-dot" role="img" aria-label="Your move"></i>' : ''}${gRemoveOr('chess', g.id, chessFinished(g), g.silent)}</div>`
  );
}

function tableRow(g) {
  const me = gMe();
  const dot = !g.pending && ((g.phase === 'play' && g.turn === me) || g.canJoin === true || g.canStart === true || g.canRoll === true);
  const kind = TITLES[g.kind] ? g.kind : 'four';
  return (
    `<div class="gm-row" data-act="gm-open" data-kind="table" data-id="${esc(g.id)}"><button class="gm-row-main" data-act="gm-open" data-kind="table" data-id="${esc(g.id)}"><img class="gm-row-cover" src="assets/game/${kind}_cover.webp" alt="" width="44" height="66">` +
    `<div class="row-text"><b>${esc(gStr(g.title) || TITLES[kind])}</b><span>${esc(tablePartner(g))} · ${esc(tableCaption(g))}</span></div></button>` +
    `${dot ? '<i class="gm-dot" role="img" aria-label="Your move"></i>' : ''}${gRemoveOr('table', g.id, g.canRemove === true, g.silent)}</div>`
  );
}

function impRow(g) {
  const grp = gGroup(gStr(g.group));
  const actions = gArr(g.actions);
  const dot = actions.some((a) => a !== 'cancel' && a !== 'leave' && a !== 'remove');
  return (
    `<div class="gm-row" data-act="gm-open" data-kind="imposter" data-id="${esc(g.id)}"><button class="gm-row-main" data-act="gm-open" data-kind="imposter" data-id="${esc(g.id)}"><img class="gm-row-cover" src="assets/game/imposter_cover.webp" alt="" width="44" height="66">` +
    `<div class="row-text"><b>${esc(grp ? plainName(gStr(grp.name)) : 'Group game')}</b><span>Imposter · ${gArr(g.members).length} players · ${esc(impLabel(g))}</span></div></button>` +
    `${dot ? '<i class="gm-dot" role="img" aria-label="Your move"></i>' : ''}${gRemoveOr('imposter', g.id, actions.includes('remove'), g.silent)}</div>`
  );
}

const gByCreated = (list) => list.slice().sort((a, b) => gNum(b.created) - gNum(a.created));

function invitationRows() {
  const me = gMe();
  const rows = [];
  for (const g of gList('chess')) {
    if (g.phase !== 'offer' || g.color !== 'black') continue;
    rows.push(
      `<div class="gm-invite">${avatar(gPerson(g.opponent) || {}, 40)}<div class="row-text"><b>${esc(gName(g.opponent))}</b><span>Chess invitation</span></div>` +
        `<div class="gm-invite-actions"><button class="pill grey" data-act="gm-chess" data-id="${esc(g.id)}" data-a="decline">Decline</button><button class="pill blue" data-act="gm-chess" data-id="${esc(g.id)}" data-a="accept" data-open="1">Accept</button></div></div>`,
    );
  }
  for (const g of gList('table')) {
    if (g.phase !== 'lobby' || gHas(g.accepted, me)) continue;
    const group = gStr(g.group);
    const grp = gGroup(group);
    rows.push(
      `<div class="gm-invite">${avatar(gPerson(g.host) || {}, 40)}<div class="row-text"><b>${esc(gStr(g.title) || TITLES[g.kind] || 'Game')}</b>` +
        `<span>${esc(gName(g.host))} invites you${group ? ' · ' + esc(grp ? plainName(gStr(grp.name)) : 'Group game') : ''}</span></div>` +
        `<div class="gm-invite-actions"><button class="pill grey" data-act="gm-table" data-id="${esc(g.id)}" data-a="leave">Decline</button><button class="pill blue" data-act="gm-table" data-id="${esc(g.id)}" data-a="join" data-open="1">Join</button></div></div>`,
    );
  }
  for (const g of gList('imposter')) {
    if (g.phase !== 'lobby' || g.joined === true) continue;
    const grp = gGroup(gStr(g.group));
    rows.push(
      `<div class="gm-invite">${avatar(gPerson(g.host) || {}, 40)}<div class="row-text"><b>Imposter</b><span>${esc(gName(g.host))} invites you · ${esc(grp ? plainName(gStr(grp.name)) : 'Group game')}</span></div>` +
        `<div class="gm-invite-actions"><button class="pill grey" data-act="gm-imp" data-id="${esc(g.id)}" data-a="leave">Decline</button><button class="pill blue" data-act="gm-imp" data-id="${esc(g.id)}" data-a="join" data-open="1">Join</button></div></div>`,
    );
  }
  return rows;
}

function libraryPage() {
  const posters = CATALOG.map(([code, title, caption]) =>
    code === 'more'
      ? `<button class="gm-poster" disabled>${gCover(code)}<b>${esc(title)}</b><span>${esc(caption)}</span></button>`
      : `<button class="gm-poster" data-act="gm-nav" data-v="${code === 'chess' || code === 'imposter' ? code : 'kind:' + code}">${gCover(code)}<b>${esc(title)}</b><span>${esc(caption)}</span></button>`,
  ).join('');
  const invites = invitationRows();
  const games = [...gByCreated(gList('chess')).map(chessRow), ...gList('table').reverse().map(tableRow), ...gList('imposter').reverse().map(impRow)];
  const list = games.length
    ? games.join('')
    : '<div class="empty small"><img src="assets/kor/kor_party.webp" alt="" width="120" height="120"><h3>No games yet</h3><p>Pick a game. Play solo or invite a friend.</p></div>';
  return (
    `<div class="page gm-page"><div class="page-inner">${gmHead('Games', null, 'A little me time. Or a friendly match.')}` +
    `<div class="gm-lib"><div class="gm-posters">${posters}</div><div class="gm-lib-side">` +
    (invites.length ? `<section class="card gm-card"><h2 class="card-title">Invitations</h2>${invites.join('')}</section>` : '') +
    `<section class="card gm-card"><h2 class="card-title">Your games</h2>${list}</section></div></div></div></div>`
  );
}

// ---- Chess ------------------------------------------------------------------------------------

function chessReady() {
  const me = gMe();
  return gPeople().filter((p) => p.id !== me && p.me !== true && p.accepted === true && p.blocked !== true && p.gm === true && p.reachable === true);
}

function chessPage() {
  const games = gByCreated(gList('chess'));
  const ready = chessReady();
  const friends = ready.length
    ? ready
        .map(
          (p) =>
            `<div class="gm-invite">${avatar(p, 40)}<div class="row-text"><b>${escShown(gStr(p.name))}</b><span>Ready to play</span></div>` +
            `<button class="pill blue" data-act="gm-chess-invite" data-id="${esc(p.id)}">Invite</button></div>`,
        )
        .join('')
    : `<p class="muted">${esc(NO_READY)}</p>`;
  return (
    `<div class="page gm-page"><div class="page-inner">${gmHead('Chess', 'lib', '')}<div class="gm-two">` +
    `<div><section class="card gm-hero">${gCover('chess')}<div><h2>Your next move.</h2><b class="blue">2 players · No clock</b><p class="muted">A friendly match, wherever you meet. Invite someone to play.</p></div></section>` +
    (games.length ? `<section class="card gm-card"><h2 class="card-title">Your games</h2>${games.map(chessRow).join('')}</section>` : '') +
    `</div><div><section class="card gm-card"><h2 class="card-title">Choose a friend</h2>${friends}</section></div></div></div></div>`
  );
}

// The screen's squares: the own side at the bottom.
function chessSquares(color) {
  const files = 'abcdefgh';
  const out = [];
  for (let r = 0; r < 8; r++) {
    const row = [];
    for (let c = 0; c < 8; c++) {
      const rank = color === 'black' ? r + 1 : 8 - r;
      const file = color === 'black' ? 7 - c : c;
      row.push(files[file] + rank);
    }
    out.push(row);
  }
  return out;
}

function pieceAt(board, sq) {
  const rank = Number(sq[1]);
  const file = 'abcdefgh'.indexOf(sq[0]);
  const row = gArr(gArr(board)[8 - rank]);
  const p = gStr(row[file]);
  return /^[prnbqkPRNBQK]$/.test(p) ? p : '';
}

function pieceImg(p) {
  const white = p === p.toUpperCase();
  const l = p.toLowerCase();
  return `<img class="gm-piece" src="assets/game/chess_${white ? 'w' : 'b'}_${l}.webp" alt="${white ? 'White' : 'Black'} ${PIECE_NAMES[l]}" draggable="false">`;
}

function chessBoard(g) {
  const color = g.color === 'black' ? 'black' : 'white';
  const legal = gArr(g.legal).filter((m) => typeof m === 'string' && /^[a-h][1-8][a-h][1-8][qrbn]?$/.test(m));
  const live = legal.length > 0;
  const last = gStr(g.lastMove);
  const lastSquares = /^[a-h][1-8][a-h][1-8]/.test(last) ? [last.slice(0, 2), last.slice(2, 4)] : [];
  const sel = GS.sel;
  const dests = new Set(sel ? legal.filter((m) => m.startsWith(sel)).map((m) => m.slice(2, 4)) : []);
  const running = g.phase === 'play' && !gStr(g.result);
  const checkKing = running && g.check === true ? (g.turn === 'black' ? 'k' : 'K') : null;
  const mine = (p) => p && (color === 'white' ? p === p.toUpperCase() : p === p.toLowerCase());
  const squares = chessSquares(color);
  let cells = '';
  let marks = '';
  squares.forEach((row, r) => {
    row.forEach((sq, c) => {
      const p = pieceAt(g.board, sq);
      const cls = ['gm-sq'];
      if (sq === sel) cls.push('sel');
      else if (lastSquares.includes(sq)) cls.push('last');
      if (dests.has(sq)) cls.push(p ? 'capture' : 'target');
      if (checkKing && p === checkKing) cls.push('check');
      if ((live && mine(p)) || dests.has(sq)) cls.push('movable');
      const label = sq + (p ? `, ${p === p.toUpperCase() ? 'White' : 'Black'} ${PIECE_NAMES[p.toLowerCase()]}` : '');
      // Rank numbers stand in a narrow column left of the board and file letters in a row under
      // it, clear of the pieces, outside the buttons' names.
      if (c === 0) marks += `<span class="gm-rank" style="grid-area:${r + 1} / 1" aria-hidden="true">${sq[1]}</span>`;
      if (r === 7) marks += `<span class="gm-file" style="grid-area:9 / ${c + 2}" aria-hidden="true">${sq[0]}</span>`;
      cells += `<button class="${cls.join(' ')}" style="grid-area:${r + 1} / ${c + 2}" data-act="gm-sq" data-sq="${sq}" aria-label="${label}"${live ? '' : ' disabled'}>${p ? pieceImg(p) : ''}</button>`;
    });
  });
  return `<div class="gm-chess${live ? ' live' : ''}">${cells}${marks}</div>`;
}

function chessPanel(g, who) {
  const color = g.color === 'black' ? 'black' : 'white';
  const side = who === 'me' ? color : color === 'white' ? 'black' : 'white';
  const running = g.phase === 'play' && !gStr(g.result);
  const toMove = running && g.turn === side;
  // Each player's panel shows the pieces they took: the other colour's letters.
  const taken = gArr(g.captured).filter((p) => typeof p === 'string' && /^[prnbqkPRNBQK]$/.test(p) && (side === 'white' ? p === p.toLowerCase() : p === p.toUpperCase()));
  const p = who === 'me' ? (S && S.me) || {} : gPerson(g.opponent) || {};
  const name = who === 'me' ? 'You' : gName(g.opponent);
  const line = taken.length
    ? `<span class="gm-taken">${taken.map(pieceImg).join('')}</span>`
    : toMove
      ? '<span class="blue">To move</span>'
      : '<span>No captures yet</span>';
  const king = side === 'white' ? 'K' : 'k';
  return (
    `<div class="gm-player${toMove ? ' on' : ''}">${avatar(p, 40)}<div class="row-text"><b>${esc(name)}</b>${line}</div>` +
    `<span class="chip gm-side">${pieceImg(king)}${side === 'white' ? 'White' : 'Black'}</span></div>`
  );
}

function chessButtons(g) {
  const actions = gArr(g.actions);
  const id = esc(g.id);
  const invited = g.color === 'black';
  if (g.phase === 'offer') {
    return invited
      ? `<button class="pill grey" data-act="gm-chess" data-id="${id}" data-a="decline">Decline</button><button class="pill blue" data-act="gm-chess" data-id="${id}" data-a="accept">Accept</button>`
      : `<button class="pill grey" data-act="gm-chess" data-id="${id}" data-a="cancel"${actions.includes('cancel') ? '' : ' disabled'}>Cancel invitation</button>${gSilentRemove('chess', g, false)}`;
  }
  if (g.phase === 'play' && !gStr(g.result)) {
    let out = '';
    if (g.drawOffer === 'opponent') {
      out += `<button class="pill grey" data-act="gm-chess" data-id="${id}" data-a="drawno">Keep playing</button><button class="pill blue" data-act="gm-chess" data-id="${id}" data-a="drawyes">Accept draw</button>`;
    } else if (actions.includes('draw')) {
      out += `<button class="pill grey" data-act="gm-chess" data-id="${id}" data-a="draw">Offer draw</button>`;
    }
    if (g.canClaim === true) out += `<button class="pill grey" data-act="gm-chess" data-id="${id}" data-a="claim">Claim draw</button>`;
    out += `<button class="pill red" data-act="gm-resign" data-id="${id}"${actions.includes('resign') ? '' : ' disabled'}>Resign game</button>`;
    return out + gSilentRemove('chess', g, false);
  }
  return (
    `<button class="pill grey" data-act="gm-remove" data-kind="chess" data-id="${id}">Remove finished game</button>` +
    `<button class="pill blue" data-act="gm-chess-invite" data-id="${esc(g.opponent)}">New game</button>`
  );
}

function chessMatch(g) {
  const caption = chessCaption(g);
  const running = g.phase === 'play' && !gStr(g.result);
  let hint;
  if (g.waiting === true || g.pending === true) hint = 'Waiting for delivery';
  else if (running && g.check === true) hint = '<span class="red">Check · protect your king</span>';
  else if (gArr(g.legal).length) hint = 'Click a piece to see its possible moves';
  else hint = '2 players · No clock';
  if (!hint.startsWith('<')) hint = esc(hint);
  const moves = gArr(g.moves).map(gStr);
  let pairs = '';
  for (let i = 0; i < moves.length; i += 2) pairs += `<li><span>${i / 2 + 1}.</span><b>${esc(moves[i])}</b><b>${esc(moves[i + 1] || '')}</b></li>`;
  const result = gStr(g.result);
  return (
    `<div class="gm-match">${gmHead('Chess', 'chess', 'with ' + gName(g.opponent), gStr(g.opponent))}<div class="gm-stage">` +
    `<section class="card gm-board-card${result ? ' ended' : ''}"><div class="gm-fit gm-square">${chessBoard(g)}</div>${result ? `<div class="gm-banner">${esc(result)}</div>` : ''}</section>` +
    `<aside class="gm-panel">${chessPanel(g, 'opp')}${chessPanel(g, 'me')}` +
    `<div class="gm-status"><b>${esc(caption)}</b><span>${hint}</span></div><div class="gm-buttons">${chessButtons(g)}</div>` +
    `<section class="card gm-card"><h2 class="card-title">Moves</h2><p class="muted">${moves.length} played</p><ol class="gm-moves">${pairs}</ol></section></aside></div></div>`
  );
}

function chessMove(g, sq) {
  const legal = gArr(g.legal).filter((m) => typeof m === 'string');
  if (!legal.length) return;
  if (GS.sel) {
    const moves = legal.filter((m) => m.slice(0, 2) === GS.sel && m.slice(2, 4) === sq);
    if (moves.length > 1) {
      const white = g.color !== 'black';
      const buttons = moves
        .map((m) => {
          const l = m.slice(4, 5) || 'q';
          const p = white ? l.toUpperCase() : l;
          return `<button class="gm-promo" data-act="gm-promo" data-id="${esc(g.id)}" data-move="${esc(m)}">${pieceImg(p)}<span>${gCap(PIECE_NAMES[l] || l)}</span></button>`;
        })
        .join('');
      openSheet(`<h3 class="sheet-title">Promote pawn</h3><div class="gm-promos">${buttons}</div><div class="sheet-buttons"><button class="pill grey" data-act="close-sheet">Cancel</button></div>`);
      return;
    }
    if (moves.length === 1) {
      GS.sel = null;
      gamesDraw();
      return gameAct('chess', { id: g.id, action: 'move', move: moves[0] });
    }
  }
  GS.sel = GS.sel !== sq && legal.some((m) => m.slice(0, 2) === sq) ? sq : null;
  gamesDraw();
}

// Escape clears the chess selection while no sheet is open: the capture phase runs before the
// shell's own Escape closes a sheet.
document.addEventListener(
  'keydown',
  (e) => {
    if (e.key === 'Escape' && !sheetIsOpen() && ui.tab === 'games' && GS.sel) {
      GS.sel = null;
      gamesDraw();
    }
    if (e.key === 'Enter' && e.target && (e.target.id === 'gm-clue' || e.target.id === 'gm-guess')) {
      e.preventDefault();
      const button = document.getElementById(e.target.id + '-send');
      if (button && !button.disabled) button.click();
    }
  },
  true,
);

document.addEventListener('input', (e) => {
  if (e.target.id === 'gm-clue') GS.clue = e.target.value;
  if (e.target.id === 'gm-guess') GS.guess = e.target.value;
});

// ---- Table games: pages, lobby and boards -----------------------------------------------------

function tableReady(p, kind) {
  return p.id !== gMe() && p.me !== true && p.blocked !== true && p.gt === true && (!ADDITIONS.includes(kind) || p.gx === true) && p.reachable === true;
}

function impReady(p) {
  return p.blocked !== true && p.gi === true && p.reachable === true;
}

function gGroupChooser(empty) {
  const groups = gGroups();
  if (!groups.length) return `<section class="card gm-card"><h2 class="card-title">Choose a group</h2><p class="muted">${esc(empty)}</p></section>`;
  return (
    '<section class="card gm-card"><h2 class="card-title">Choose a group</h2>' +
    groups
      .map((g) => {
        const n = gArr(g.members).length;
        return `<button class="gm-row" data-act="gm-group" data-id="${esc(g.id)}">${avatar(g, 40)}<div class="row-text"><b>${esc(plainName(gStr(g.name)))}</b><span>${n} members</span></div>${icon('Chevron', 'sm gm-chev')}</button>`;
      })
      .join('') +
    '</section>'
  );
}

// The members of the chosen group as checkable rows; max counts the user.
function gMemberRows(max, ready, enabledWhen) {
  const grp = gGroup(GS.group);
  const me = gMe();
  const chosen = GS.members.length;
  return gArr(grp && grp.members)
    .filter((id) => typeof id === 'string' && id !== me)
    .map((id) => {
      const p = gPerson(id) || { id, emoji: '', color: 0 };
      const on = GS.members.includes(id);
      const ok = ready(p);
      const enabled = enabledWhen(on, ok, chosen < max);
      return (
        `<button class="gm-row gm-member${on ? ' on' : ''}" role="checkbox" aria-checked="${on}" data-act="gm-member" data-id="${esc(id)}"${enabled ? '' : ' disabled'}>${avatar(p, 40)}` +
        `<div class="row-text"><b>${esc(gName(id))}</b><span>${ok ? 'Ready to invite' : 'Needs a Korvane version with games and a connection'}</span></div><i class="gm-check${on ? ' on' : ''}">${on ? icon('Check', 'sm') : ''}</i></button>`
      );
    })
    .join('');
}

function gGroupHead(grp) {
  return `<div class="gm-group-head">${avatar(grp, 40)}<h2 class="card-title">${esc(plainName(gStr(grp.name)))}</h2>${GS.fixedGroup ? '' : '<button class="pill grey sm-pill" data-act="gm-group" data-id="">Change group</button>'}</div>`;
}

function kindPage(kind) {
  if (!TITLES[kind] || kind === 'chess' || kind === 'imposter') return libraryPage();
  const title = TITLES[kind];
  const dice = kind === 'dice';
  let choice;
  if (dice || GS.group) {
    const grp = gGroup(GS.group);
    if (!grp) {
      choice = gGroupChooser('Create a group in Chats with at least two friends to play.');
    } else {
      const max = dice ? 8 : 2;
      const n = GS.members.length;
      const okCount = dice ? n >= 3 && n <= 8 : n === 2;
      const modes = dice
        ? `<div class="segment gm-switch"><button class="${GS.mode === 'spoken' ? 'on' : ''}" data-act="gm-mode" data-v="spoken">In person</button><button class="${GS.mode === 'app' ? 'on' : ''}" data-act="gm-mode" data-v="app">In app</button></div>` +
          `<p class="muted">${GS.mode === 'app' ? 'Use the bid buttons. No speaking or typing needed.' : 'Say your bid out loud, then confirm it here. Keep your dice private on your own laptop or phone.'}</p>`
        : '';
      choice =
        `<section class="card gm-card">${gGroupHead(grp)}<p class="muted">${dice ? 'Choose 2–7 friends. You play too.' : 'Choose one friend. You play Blue first.'}</p>` +
        gMemberRows(max, (p) => tableReady(p, kind), (on, ok, room) => on || (ok && room)) +
        modes +
        `<button class="pill blue wide" data-act="gm-table-invite" data-kind="${kind}"${okCount ? '' : ' disabled'}>Invite ${n} players</button></section>`;
    }
  } else {
    const ready = gPeople().filter((p) => p.accepted === true && tableReady(p, kind));
    choice =
      '<section class="card gm-card"><h2 class="card-title">Choose a friend</h2>' +
      (ready.length
        ? ready
            .map(
              (p) =>
                `<div class="gm-invite">${avatar(p, 40)}<div class="row-text"><b>${escShown(gStr(p.name))}</b><span>Ready to play</span></div><button class="pill blue" data-act="gm-table-invite" data-kind="${kind}" data-peer="${esc(p.id)}">Invite</button></div>`,
            )
            .join('')
        : `<p class="muted">${esc(NO_READY)}</p>`) +
      '</section>';
  }
  const games = gList('table')
    .filter((g) => g.kind === kind)
    .reverse();
  return (
    `<div class="page gm-page"><div class="page-inner">${gmHead(title, 'lib', '')}<div class="gm-two"><div>` +
    `<section class="card gm-hero">${gCover(kind)}<div><h2>${esc(TAGLINES[kind])}</h2><b class="blue">${dice ? '3–8 players · Private dice' : 'Solo or 2 players · No clock'}</b><p class="muted">Play on your own devices, together or nearby.</p></div></section>` +
    `<section class="card gm-card"><h2 class="card-title">How to play</h2><p>${esc(HOW_TO[kind])}</p><p class="muted">Nearby matches use one device per player. The host stays connected to run the game.</p></section>` +
    (BOARDS.includes(kind)
      ? `<section class="card gm-card"><h2 class="card-title">Play on your own</h2><p class="muted">Challenge Kor, your offline computer opponent. Your game saves automatically.</p><button class="pill blue" data-act="gm-nav" data-v="solo:${kind}">Play solo</button></section>`
      : '') +
    `</div><div>${choice}` +
    (games.length ? `<section class="card gm-card"><h2 class="card-title">Your ${esc(title)} games</h2>${games.map(tableRow).join('')}</section>` : '') +
    '</div></div></div></div>'
  );
}

// One lobby for every game (the table games, Bluff Dice, Imposter): who is in, and the caption the
// library row and the match's status box show. An invitation asks to join; with a seat open everyone
// waits for players; with every seat taken the host may start and the guests wait for the host.
function gLobby(g, imposter) {
  const me = gMe();
  const members = gArr(g.members).filter((m) => typeof m === 'string');
  const accepted = gArr(g.accepted);
  const joinedCount = members.filter((m) => accepted.includes(m)).length;
  const joined = imposter ? g.joined === true : accepted.includes(me);
  const allIn = members.length > 0 && joinedCount === members.length;
  const isHost = g.isHost === true;
  let caption = 'Waiting for players';
  if (!joined) caption = 'Invitation · join or decline';
  else if (allIn) caption = isHost ? "Everyone's in · you can start" : `Waiting for ${gName(g.host)} to start`;
  return { members, accepted, joinedCount, joined, allIn, isHost, caption };
}

// The lobby card lists the members and says the joining rule: the page around it says neither again.
function gLobbyCard(g, imposter) {
  const me = gMe();
  const { members, accepted, joinedCount, joined, allIn, isHost } = gLobby(g, imposter);
  const busy = g.pending === true || g.waiting === true;
  const kind = imposter ? 'gm-imp' : 'gm-table';
  return (
    `<section class="card gm-lobby"><h2>${allIn ? "The gang's all here" : "The gang's almost here"}</h2><b class="blue">${joinedCount}/${members.length} joined</b>` +
    members
      .map((m) => {
        const on = accepted.includes(m);
        return `<div class="gm-player">${avatar(m === me ? (S && S.me) || {} : gPerson(m) || {}, 36)}<div class="row-text"><b>${esc(m === me ? 'You' : gName(m))}</b><span class="${on ? 'blue' : ''}">${on ? 'Joined' : 'Invited'}</span></div></div>`;
      })
      .join('') +
    '<p class="muted">Everyone joins before the host starts.</p><div class="gm-buttons">' +
    (joined ? '' : `<button class="pill blue" data-act="${kind}" data-id="${esc(g.id)}" data-a="join"${busy ? ' disabled' : ''}>Join game</button>`) +
    (isHost ? `<button class="pill blue" data-act="${kind}" data-id="${esc(g.id)}" data-a="start"${allIn && !busy ? '' : ' disabled'}>${imposter ? 'Start round' : 'Start game'}</button>` : '') +
    '</div></section>'
  );
}

function gLeaveButton(g) {
  const me = gMe();
  if (g.canRemove === true) return `<button class="pill grey wide" data-act="gm-remove" data-kind="table" data-id="${esc(g.id)}">Remove finished game</button>`;
  const label = g.phase === 'lobby' && !gHas(g.accepted, me) ? 'Decline invitation' : 'Leave game';
  return `<button class="pill red wide" data-act="gm-leave" data-kind="table" data-a="leave" data-id="${esc(g.id)}"${g.pending === true ? ' disabled' : ''}>${label}</button>${gSilentRemove('table', g)}`;
}

// A disc: blue for 1, cream for 2, with a dark outline and a small smiling face.
function gDisc(v) {
  const fill = v === 1 ? '#0082FC' : '#FFF6E9';
  const ink = v === 1 ? '#FFFFFF' : '#101E34';
  return (
    `<svg class="gm-disc" viewBox="0 0 100 100" aria-hidden="true"><circle cx="50" cy="50" r="44" fill="${fill}" stroke="#101E34" stroke-width="6"/>` +
    `<circle cx="38" cy="44" r="4.5" fill="${ink}"/><circle cx="62" cy="44" r="4.5" fill="${ink}"/><path d="M37 58 Q50 70 63 58" fill="none" stroke="${ink}" stroke-width="4.5" stroke-linecap="round"/></svg>`
  );
}

function gCell(v) {
  return v === 1 || v === 2 ? v : 0;
}

// Four in a Row, Reversi and Gomoku. act and data say where a click goes.
// The cells of every line of four or more discs of the given value (1 or 2) on a grid board.
function winningCells(cells, w, h, value) {
  const out = new Set();
  if (value !== 1 && value !== 2) return out;
  const at = (r, c) => (r >= 0 && r < h && c >= 0 && c < w ? gCell(cells[r * w + c]) : 0);
  for (let r = 0; r < h; r++) {
    for (let c = 0; c < w; c++) {
      for (const [dr, dc] of [[0, 1], [1, 0], [1, 1], [1, -1]]) {
        // Only from a line's first disc: the one before it is not the same.
        if (at(r, c) !== value || at(r - dr, c - dc) === value) continue;
        const line = [];
        for (let k = 0; at(r + k * dr, c + k * dc) === value; k++) line.push((r + k * dr) * w + c + k * dc);
        if (line.length >= 4) line.forEach((n) => out.add(n));
      }
    }
  }
  return out;
}

// win: the value (1 or 2) of the side that won a finished Four in a Row, whose four are marked.
function gridBoard(kind, b, live, act, data, win = 0) {
  const w = Math.max(1, Math.min(32, Math.trunc(gNum(b.width, 7))));
  const h = Math.max(1, Math.min(32, Math.trunc(gNum(b.height, 6))));
  const cells = gArr(b.cells);
  const won = kind === 'four' ? winningCells(cells, w, h, win) : new Set();
  const legal = live ? gArr(b.legal).filter((x) => typeof x === 'number') : [];
  const last = typeof b.lastMove === 'number' ? b.lastMove : -1;
  const four = kind === 'four';
  let drops = '';
  if (four) {
    for (let c = 0; c < w; c++) {
      drops += `<button class="gm-drop" data-act="${act}"${data} data-v="${c}" aria-label="Drop in column ${c + 1}"${legal.includes(c) ? '' : ' disabled'}>↓</button>`;
    }
    drops = `<div class="gm-drops" style="--w:${w}">${drops}</div>`;
  }
  let grid = '';
  for (let r = 0; r < h; r++) {
    for (let c = 0; c < w; c++) {
      const n = r * w + c;
      const v = gCell(cells[n]);
      const move = four ? c : n;
      const takes = legal.includes(move) && (!four || v === 0);
      const cls = ['gm-cell', (r + c) % 2 ? 'odd' : 'even'];
      if (takes) cls.push('legal');
      if (!four && n === last) cls.push('last');
      if (won.has(n)) cls.push('win');
      const hint = kind === 'reversi' && takes && v === 0 ? '<i class="gm-hint"></i>' : '';
      const label = `Row ${r + 1}, column ${c + 1}, ${v === 1 ? 'blue' : v === 2 ? 'cream' : 'empty'}`;
      grid += takes
        ? `<button class="${cls.join(' ')}" data-act="${act}"${data} data-v="${move}" aria-label="${label}">${v ? gDisc(v) : hint}</button>`
        : `<div class="${cls.join(' ')}" role="img" aria-label="${label}">${v ? gDisc(v) : ''}</div>`;
    }
  }
  const ratio = four ? `${w} / ${h + 0.8}` : `${w} / ${h}`;
  return `<div class="gm-grid-box k-${kind}${won.size ? ' has-win' : ''}" style="--ar:${ratio};--w:${w}">${drops}<div class="gm-grid" style="--w:${w};--h:${h}">${grid}</div></div>`;
}

// Dots and Boxes: 5 × 5 dots; lines 0–19 across, 20–39 down, boxes 40–55.
function dotsBoard(b, live, act, data) {
  const cells = gArr(b.cells);
  const legal = live ? gArr(b.legal).filter((x) => typeof x === 'number') : [];
  const lineColour = ['#C9CDD4', '#0082FC', '#BA9651'];
  let boxes = '';
  for (let i = 40; i < 56; i++) {
    const v = gCell(cells[i]);
    if (!v) continue;
    const k = i - 40;
    const x = 10 + 20 * (k % 4);
    const y = 10 + 20 * Math.floor(k / 4);
    boxes +=
      `<rect x="${x + 2.2}" y="${y + 2.2}" width="15.6" height="15.6" rx="3" fill="${v === 1 ? '#D6EBFF' : '#F2DFB4'}"/>` +
      `<text x="${x + 10}" y="${y + 10}" text-anchor="middle" dominant-baseline="central" font-size="8" font-weight="700" fill="${v === 1 ? '#0082FC' : '#65430F'}">${v === 1 ? 'B' : 'C'}</text>`;
  }
  let lines = '';
  let hits = '';
  for (let e = 0; e < 40; e++) {
    let x1;
    let y1;
    let x2;
    let y2;
    if (e < 20) {
      x1 = 10 + 20 * (e % 4);
      y1 = 10 + 20 * Math.floor(e / 4);
      x2 = x1 + 20;
      y2 = y1;
    } else {
      const k = e - 20;
      x1 = 10 + 20 * (k % 5);
      y1 = 10 + 20 * Math.floor(k / 5);
      x2 = x1;
      y2 = y1 + 20;
    }
    const v = gCell(cells[e]);
    lines += `<line class="gm-line${v ? ' drawn' : ''}" x1="${x1}" y1="${y1}" x2="${x2}" y2="${y2}" stroke="${lineColour[v]}" stroke-width="${v ? 2.4 : 1.2}" stroke-linecap="round"/>`;
    if (legal.includes(e)) {
      // A wide invisible strip along the line takes the click.
      const across = y1 === y2;
      hits += `<rect class="gm-hit" data-act="${act}"${data} data-v="${e}" role="button" aria-label="Line ${e}" x="${across ? x1 : x1 - 3.5}" y="${across ? y1 - 3.5 : y1}" width="${across ? 20 : 7}" height="${across ? 7 : 20}" fill="transparent"/>`;
    }
  }
  let dots = '';
  for (let r = 0; r < 5; r++) for (let c = 0; c < 5; c++) dots += `<circle cx="${10 + 20 * c}" cy="${10 + 20 * r}" r="1.9" fill="#101E34"/>`;
  return `<div class="gm-grid-box k-dots" style="--ar:1 / 1"><svg class="gm-dots" viewBox="0 0 100 100" role="group" aria-label="Dots and Boxes board">${boxes}${lines}${dots}${hits}</svg></div>`;
}

function gBoard(kind, b, live, act, data, win = 0) {
  return kind === 'dots' ? dotsBoard(b, live, act, data) : gridBoard(kind, b, live, act, data, win);
}

function gScore(g, id) {
  return gNum(gObj(g.scores)[id]);
}

function gScoreLine(kind, s1, s2) {
  if (kind === 'dots') return `Blue ${s1} · Cream ${s2} · 16 boxes`;
  if (kind === 'reversi') return `Blue ${s1} · Cream ${s2}`;
  if (kind === 'gomoku') return '9 × 9 · five or more in a row';
  return '7 × 6 · four in a row';
}

function gBoardHint(kind, over, live) {
  if (over) return '';
  if (!live) return 'Waiting for the next move.';
  if (kind === 'dots') return 'Click a line between two dots.';
  if (kind === 'gomoku') return 'Click an empty square to place your stone.';
  if (kind === 'four') return 'Click a column to drop your counter.';
  return 'Click a blue dot to flip the discs.';
}

function tableChatId(g) {
  const group = gStr(g.group);
  if (group) return 'g:' + group;
  return gArr(g.members).find((m) => typeof m === 'string' && m !== gMe()) || '';
}

function tableMatch(g) {
  const kind = BOARDS.includes(g.kind) ? g.kind : 'four';
  const me = gMe();
  const members = gArr(g.members).filter((m) => typeof m === 'string');
  const showBoard = g.phase === 'play' || gNum(g.moves) > 0;
  const live = g.phase === 'play' && g.turn === me && g.pending !== true;
  const over = g.phase === 'done' || g.phase === 'canceled';
  const caption = tableCaption(g);
  const s1 = gScore(g, members[0]);
  const s2 = gScore(g, members[1]);
  const hint = gBoardHint(kind, over, live);
  // Before the board shows, the lobby card lists the members and says how the game starts: the
  // panel beside it gives the caption alone.
  let sub = '';
  if (g.pending === true) sub = 'Waiting for delivery…';
  else if (showBoard) sub = hint || gScoreLine(kind, s1, s2);
  const scored = kind === 'dots' || kind === 'reversi';
  const rows = showBoard
    ? members
        .map((m, i) => {
          const line = (i === 0 ? 'Blue' : 'Cream') + (scored ? ` · ${gScore(g, m)}` : '');
          return `<div class="gm-player${g.phase === 'play' && g.turn === m ? ' on' : ''}">${avatar(m === me ? (S && S.me) || {} : gPerson(m) || {}, 36)}<div class="row-text"><b>${esc(m === me ? 'You' : gName(m))}</b><span>${esc(line)}</span></div>${gDisc(i === 0 ? 1 : 2)}</div>`;
        })
        .join('')
    : '';
  const board = showBoard
    ? `<section class="card gm-board-card gm-table-card${over ? ' ended' : ''}"><div class="gm-fit">${gBoard(kind, g, live, 'gm-move', ` data-id="${esc(g.id)}"`, g.phase === 'done' ? members.indexOf(g.winner) + 1 : 0)}</div>${g.phase === 'done' ? `<div class="gm-banner">${esc(caption)}</div>` : ''}</section>`
    : `<div class="gm-stage-col">${gLobbyCard(g, false)}</div>`;
  return (
    `<div class="gm-match">${gmHead(gStr(g.title) || TITLES[kind], 'kind:' + kind, tablePartner(g), tableChatId(g))}<div class="gm-stage">${board}` +
    `<aside class="gm-panel"><div class="gm-status"><b>${esc(caption)}</b>${sub ? `<span>${esc(sub)}</span>` : ''}</div>${rows}` +
    (showBoard ? `<p class="muted small">${esc(gScoreLine(kind, s1, s2))}</p>` : '') +
    `<section class="card gm-card"><h2 class="card-title">How to play</h2><p>${esc(gStr(g.rules))}</p></section>${gLeaveButton(g)}</aside></div></div>`
  );
}

// ---- Bluff Dice -------------------------------------------------------------------------------

const GM_PIPS = {
  1: [[50, 50]],
  2: [[25, 25], [75, 75]],
  3: [[25, 25], [50, 50], [75, 75]],
  4: [[25, 25], [75, 25], [25, 75], [75, 75]],
  5: [[25, 25], [75, 25], [50, 50], [25, 75], [75, 75]],
  6: [[25, 25], [25, 50], [25, 75], [75, 25], [75, 50], [75, 75]],
};

function gDie(face) {
  const f = GM_PIPS[face] ? face : 0;
  const pips = f ? GM_PIPS[f].map(([x, y]) => `<circle cx="${x}" cy="${y}" r="8.5" fill="#101E34"/>`).join('') : '<text x="50" y="54" text-anchor="middle" dominant-baseline="middle" font-size="46" font-weight="700" fill="#101E34">?</text>';
  return `<svg class="gm-die" viewBox="0 0 100 100" role="img" aria-label="${f ? 'Die ' + f : 'Hidden die'}"><rect x="5" y="5" width="90" height="90" rx="18" fill="#FFF6E9" stroke="#101E34" stroke-width="5"/>${pips}</svg>`;
}

function standingBid(g) {
  const bid = gObj(g.bid);
  const q = gNum(bid.quantity);
  const f = gNum(bid.face);
  return q > 0 && f > 0 ? { q, f, bidder: gStr(bid.bidder) } : null;
}

// The bid being composed starts just above the standing one whenever the game moves on.
function composedBid(g) {
  const revision = gNum(g.revision);
  if (!GS.bid || GS.bid.id !== g.id || GS.bid.revision !== revision) {
    const s = standingBid(g);
    let q = 1;
    let f = 1;
    if (s && s.f >= 6) q = s.q + 1;
    else if (s) {
      q = s.q;
      f = s.f + 1;
    }
    GS.bid = { id: g.id, revision, q, f };
  }
  return GS.bid;
}

function bidAllowed(g, q, f) {
  const total = Math.max(1, gNum(g.totalDice, 1));
  if (q < 1 || q > total || f < 1 || f > 6) return false;
  const s = standingBid(g);
  return !s || q > s.q || (q === s.q && f > s.f);
}

function gKeepPeek(g, key) {
  if (GS.peekFor !== key) {
    GS.peekFor = key;
    GS.peek = false;
  }
}

function diceMatch(g) {
  const me = gMe();
  const members = gArr(g.members).filter((m) => typeof m === 'string');
  const round = gNum(g.round);
  const total = gNum(g.totalDice);
  const sizes = gObj(g.sizes);
  gKeepPeek(g, `${g.id}|${round}|${gStr(g.phase)}`);
  const pending = g.pending === true;
  let sub = tablePartner(g);
  if (round >= 1) sub += ` · Round ${round} · ${total} dice`;
  const seats = members
    .map((m) => {
      const n = gNum(sizes[m]);
      const line = round >= 1 ? (n === 0 ? 'Watching' : 'dice') : gHas(g.accepted, m) ? 'Joined' : 'Invited';
      return (
        `<div class="gm-seat${g.phase === 'play' && g.turn === m ? ' on' : ''}"><span class="gm-seat-av">${avatar(m === me ? (S && S.me) || {} : gPerson(m) || {}, 52)}${round >= 1 ? `<b class="gm-seat-n">${n}</b>` : ''}</span>` +
        `<b>${esc(m === me ? 'You' : gName(m))}</b><span>${esc(line)}</span></div>`
      );
    })
    .join('');
  let middle;
  if (g.phase === 'lobby') {
    middle = gLobbyCard(g, false);
  } else if (g.phase === 'play') {
    const s = standingBid(g);
    const bidLine = s
      ? `<p class="gm-bid-line"><b>${esc(s.bidder === me ? 'You' : gName(s.bidder))}</b> ${s.bidder === me ? 'bid' : 'bids'} <b>${s.q} ×</b>${gDie(s.f)}</p>`
      : `<p class="gm-bid-line"><b>No bid yet</b> ${esc(g.turn === me ? 'You open' : gName(g.turn) + ' opens')}</p>`;
    const dice = gArr(g.dice).filter((f) => typeof f === 'number');
    const own = dice.length
      ? `<div class="gm-own"><h3>Your private dice</h3><button class="pill grey" data-act="gm-peek">${GS.peek ? 'Hide dice' : 'Peek at dice'}</button><div class="gm-dice">${dice.map((f) => gDie(GS.peek ? f : 0)).join('')}</div></div>`
      : `<p class="muted">You're watching this game. Your friends are still playing.</p>`;
    middle = `<section class="card gm-middle">${bidLine}${own}</section>`;
  } else {
    const s = gObj(g.bid);
    const q = gNum(s.quantity) || '?';
    const f = gNum(s.face) || '?';
    const actual = typeof g.actual === 'number' ? g.actual : '?';
    const loser = gStr(g.loser);
    let lose = '';
    if (loser) {
      const out = gNum(sizes[loser], 1) === 0 ? ' and will watch the rest of the game' : '';
      lose = `<p>${esc(loser === me ? 'You lose' : gName(loser) + ' loses')} one die${out}.</p>`;
    }
    const revealed = gObj(g.revealed);
    const shown = members
      .filter((m) => Array.isArray(revealed[m]) && revealed[m].length)
      .map((m) => `<div class="gm-revealed"><b>${esc(m === me ? 'You' : gName(m))}</b><div class="gm-dice">${revealed[m].map((x) => gDie(typeof x === 'number' ? x : 0)).join('')}</div></div>`)
      .join('');
    middle = `<section class="card gm-middle"><h2>All dice revealed</h2><p>Bid: ${q} × ${f} · Actual: ${actual}</p>${lose}${shown}</section>`;
  }
  let side;
  if (g.phase === 'play') {
    side = g.mode === 'spoken' ? '<p class="muted">Say your bid out loud, then confirm it below. Each person keeps their own device.</p>' : '';
    if (g.turn === me && !pending) {
      const b = composedBid(g);
      const maxQ = Math.max(1, gNum(g.totalDice, 1));
      const faces = [1, 2, 3, 4, 5, 6]
        .map((f) => `<button class="gm-face${b.f === f ? ' on' : ''}" data-act="gm-f" data-v="${f}" aria-label="Face ${f}" aria-pressed="${b.f === f}">${gDie(f)}</button>`)
        .join('');
      side +=
        `<section class="card gm-card gm-bid"><h2 class="card-title">Your bid</h2><div class="gm-stepper"><button class="icon-btn" data-act="gm-q" data-v="-1" aria-label="Fewer"${b.q <= 1 ? ' disabled' : ''}>−</button>` +
        `<b>${b.q} ${b.q === 1 ? 'die' : 'dice'}</b><button class="icon-btn" data-act="gm-q" data-v="1" aria-label="More"${b.q >= maxQ ? ' disabled' : ''}>+</button></div>` +
        `<div class="gm-faces">${faces}</div><button class="pill blue wide" data-act="gm-bid" data-id="${esc(g.id)}"${bidAllowed(g, b.q, b.f) ? '' : ' disabled'}>Bid ${b.q} × ${b.f}</button>` +
        (g.canChallenge === true ? `<button class="pill red wide" data-act="gm-challenge" data-id="${esc(g.id)}">Call bluff · reveal all dice</button>` : '') +
        '</section>';
    } else {
      side += `<div class="gm-status"><b>${esc(tableCaption(g))}</b><span>${pending ? 'Waiting for delivery…' : `Round ${round} · ${total} dice remaining`}</span></div>`;
    }
  } else if (g.phase === 'reveal') {
    side =
      '<div class="gm-status"><b>Dice revealed</b><span>The host starts the next round when everyone is ready.</span></div>' +
      (g.isHost === true ? `<button class="pill blue wide" data-act="gm-table" data-id="${esc(g.id)}" data-a="roll"${pending ? ' disabled' : ''}>Next round</button>` : '');
  } else {
    // In the lobby the card beside says who is in and how the game starts: the box gives the caption.
    let line = g.phase === 'done' ? 'Last player with dice wins.' : 'This game ended.';
    if (g.phase === 'lobby') line = pending ? 'Waiting for delivery…' : '';
    side = `<div class="gm-status"><b>${esc(tableCaption(g))}</b>${line ? `<span>${line}</span>` : ''}</div>`;
  }
  // The lobby card lists the members: the table of seats comes with the first round.
  return (
    `<div class="gm-match">${gmHead('Bluff Dice', 'kind:dice', sub, tableChatId(g))}<div class="gm-stage">` +
    `<div class="gm-stage-col">${g.phase === 'lobby' ? '' : `<div class="gm-seats">${seats}</div>`}${middle}</div>` +
    `<aside class="gm-panel">${side}<section class="card gm-card"><h2 class="card-title">How to play</h2><p>${esc(gStr(g.rules))}</p></section>${gLeaveButton(g)}</aside></div></div>`
  );
}

// ---- Solo against Kor -------------------------------------------------------------------------

function scheduleBot(kind) {
  if (GS.botTimer) return;
  GS.botTimer = setTimeout(async () => {
    try {
      await ext('games', 'solo-bot', { kind });
    } catch {
      // A refused computer move is silent: the next redraw that still shows Kor to move tries again.
    }
    GS.botTimer = null;
    await gamesLoad();
  }, BOT_DELAY_MS);
}

function gLevelSwitch() {
  return (
    '<div class="segment gm-switch">' +
    ['friendly', 'thoughtful'].map((l) => `<button class="${GS.level === l ? 'on' : ''}" data-act="gm-level" data-v="${l}">${gCap(l)}</button>`).join('') +
    '</div>'
  );
}

function soloPage(kind) {
  if (!BOARDS.includes(kind)) return libraryPage();
  const title = TITLES[kind];
  const saved = gList('solo').find((s) => s.kind === kind);
  const b = saved && saved.board && typeof saved.board === 'object' && !Array.isArray(saved.board) ? saved.board : null;
  const winner = b ? gNum(b.winner, -1) : -1;
  const turn = b ? gNum(b.turn) : 0;
  let line;
  if (!b) line = 'A little practice. A new challenge.';
  else if (winner === 0) line = "It's a draw";
  else if (winner === 1) line = 'You win';
  else if (winner === 2) line = 'Kor wins';
  else if (turn === 1) line = 'Your turn';
  else line = 'Kor is thinking…';
  const running = b && winner === -1;
  const live = !!(running && turn === 1);
  if (running && turn === 2) scheduleBot(kind);
  const scores = b ? gArr(b.scores) : [];
  const s1 = gNum(scores[0]);
  const s2 = gNum(scores[1]);
  const scored = kind === 'dots' || kind === 'reversi';
  let boardCard;
  if (b) {
    boardCard = `<section class="card gm-board-card${running ? '' : ' ended'}"><div class="gm-fit">${gBoard(kind, b, live, 'gm-move', ` data-solo="${kind}"`, winner)}</div>${running ? '' : `<div class="gm-banner">${esc(line)}</div>`}</section>`;
  } else {
    boardCard = `<section class="card gm-board-card gm-solo-empty">${gCover(kind)}<h2>${esc(title)}</h2><p class="muted">Pick how Kor plays, then start.</p></section>`;
  }
  const moves = saved ? gNum(saved.moves) : 0;
  const hint = b ? gBoardHint(kind, !running, live) || gScoreLine(kind, s1, s2) : '';
  const level = saved && typeof saved.level === 'string' ? saved.level : GS.level;
  const side = b
    ? `<div class="gm-player${turn === 1 && running ? ' on' : ''}">${avatar((S && S.me) || {}, 36)}<div class="row-text"><b>You</b><span>Blue${scored ? ` · ${s1}` : ''}</span></div>${gDisc(1)}</div>` +
      `<div class="gm-player${turn === 2 && running ? ' on' : ''}"><span class="gm-kor"><img src="assets/kor/kor_cool.webp" alt="" width="36" height="36"></span><div class="row-text"><b>Kor</b><span>${esc(gCap(level))}${scored ? ` · ${s2}` : ''}</span></div>${gDisc(2)}</div>` +
      `<p class="muted small">${esc(hint)} · ${moves} ${moves === 1 ? 'move' : 'moves'}</p>` +
      `<section class="card gm-card"><h2 class="card-title">New solo game</h2><p class="muted">This replaces your saved ${esc(title)} solo board.</p>${gLevelSwitch()}<button class="pill grey wide" data-act="gm-solo-start" data-kind="${kind}">Start new game</button></section>`
    : `<section class="card gm-card"><h2 class="card-title">How Kor plays</h2>${gLevelSwitch()}<button class="pill blue wide" data-act="gm-solo-start" data-kind="${kind}">Start solo game</button></section>`;
  return (
    `<div class="gm-match">${gmHead(title, 'kind:' + kind, 'Solo · You vs Kor')}<div class="gm-stage">${boardCard}` +
    `<aside class="gm-panel"><div class="gm-status"><b>${esc(line)}</b><span>You play Blue. Kor plays Cream. Leave anytime; your board stays here.</span></div>${side}` +
    `<section class="card gm-card"><h2 class="card-title">How to play</h2><p>${esc(HOW_TO[kind])}</p></section></aside></div></div>`
  );
}

// ---- Imposter ---------------------------------------------------------------------------------

function imposterPage() {
  const games = gList('imposter').reverse();
  let right;
  const grp = gGroup(GS.group);
  if (!grp) {
    right = gGroups().length
      ? '<section class="card gm-card"><h2 class="card-title">Choose a group</h2>' +
        gGroups()
          .map(
            (g) =>
              `<button class="gm-row" data-act="gm-group" data-id="${esc(g.id)}">${avatar(g, 40)}<div class="row-text"><b>${esc(plainName(gStr(g.name)))}</b><span>${gArr(g.members).length} members · Choose players</span></div>${icon('Chevron', 'sm gm-chev')}</button>`,
          )
          .join('') +
        '</section>'
      : '<section class="card gm-card"><h2 class="card-title">Choose a group</h2><p class="muted">Create a group in Chats with at least two friends, then come back to play.</p></section>';
  } else {
    const n = GS.members.length;
    const packs = gArr(gView().packs).filter((p) => typeof p === 'string');
    right =
      `<section class="card gm-card">${gGroupHead(grp)}<p class="muted">Choose 2–7 friends. You play too.</p>` +
      gMemberRows(8, impReady, (on, ok, room) => ok && (on || room)) +
      '<h3 class="gm-sub">How to play</h3>' +
      `<div class="segment gm-switch"><button class="${GS.mode === 'spoken' ? 'on' : ''}" data-act="gm-mode" data-v="spoken">In person</button><button class="${GS.mode === 'typed' ? 'on' : ''}" data-act="gm-mode" data-v="typed">Type clues</button></div>` +
      `<p class="muted">${GS.mode === 'typed' ? 'Take turns sending one-word clues on your devices.' : 'Speak your clues and discuss out loud. Use your own device for your role and vote.'}</p>` +
      `<h3 class="gm-sub">Word pack</h3><div class="chips">${packs.map((p) => `<button class="chip${GS.category === p ? ' on' : ''}" data-act="gm-cat" data-v="${esc(p)}">${esc(p)}</button>`).join('')}</div>` +
      `<button class="pill blue wide" data-act="gm-imp-invite"${n >= 3 && n <= 8 ? '' : ' disabled'}>Invite ${n} ${n === 1 ? 'player' : 'players'}</button></section>`;
  }
  return (
    `<div class="page gm-page"><div class="page-inner">${gmHead('Imposter', 'lib', '')}<div class="gm-two"><div>` +
    `<section class="card gm-hero">${gCover('imposter')}<div><h2>One secret. One imposter.</h2><b class="blue">3–8 players · Play in a group</b><p class="muted">Sit together and speak your clues, or type them on your devices. Who is bluffing?</p></div></section>` +
    '<section class="card gm-card"><p>Everyone joins on their own device. Your host stays connected to run the round. English word packs.</p></section>' +
    (games.length ? `<section class="card gm-card"><h2 class="card-title">Your Imposter games</h2>${games.map(impRow).join('')}</section>` : '') +
    `</div><div>${right}</div></div></div></div>`
  );
}

function impMatch(g) {
  const me = gMe();
  const actions = gArr(g.actions);
  const can = (a) => actions.includes(a);
  const members = gArr(g.members).filter((m) => typeof m === 'string');
  const grp = gGroup(gStr(g.group));
  const phase = gStr(g.phase);
  gKeepPeek(g, `${g.id}|${phase}`);
  const nameOf = (m) => (m === me ? 'You' : gName(m));
  const id = esc(g.id);
  const sub = `${g.mode === 'typed' ? 'Type clues' : 'In person'} · ${gStr(g.category)} · ${members.length} players`;
  let stage = g.waiting === true ? '<p class="gm-waiting">Waiting for the host · reconnect to deliver</p>' : '';
  if (phase !== 'lobby' && phase !== 'done' && phase !== 'canceled') {
    const spy = g.role === 'imposter';
    let face;
    if (!GS.peek) face = '<h2>Your secret card</h2><p class="muted">No peeking over shoulders.</p>';
    else if (spy) face = "<h2>You're the imposter</h2><p>Blend in. Listen for the secret.</p>";
    else face = `<h2>${esc(gCap(gStr(g.word)))}</h2><p>Clue them in. Don't say the word.</p>`;
    stage +=
      `<section class="card gm-secret${GS.peek ? ' shown' : ''}"><div><span class="gm-kicker">JUST FOR YOU</span>${face}<button class="pill ${GS.peek ? 'grey' : 'blue'}" data-act="gm-peek">${GS.peek ? 'Hide card' : 'Reveal my card'}</button></div>` +
      `<img src="assets/sticker/${GS.peek && spy ? 'cool' : 'think'}_still.webp" alt="" width="96" height="96"></section>`;
  }
  if (phase === 'done') {
    const spyId = gStr(g.revealedSpy);
    stage += `<section class="card gm-middle"><h2>The word was ${esc(gStr(g.revealedWord))}.</h2><p>${spyId === me ? 'You were' : esc(gName(spyId)) + ' was'} the imposter.</p><p class="blue">${g.won === true ? 'You won this round' : 'Better luck next round'}</p></section>`;
  } else if (phase === 'canceled') {
    stage += '<section class="card gm-middle"><h2>This round ended.</h2><p class="muted">A player left or group access changed. Start a new lobby to play again.</p></section>';
  }
  if (phase === 'lobby') {
    stage += gLobbyCard(g, true);
  } else if (phase === 'clues' && g.mode !== 'typed') {
    stage +=
      `<section class="card gm-middle"><img src="assets/game/imposter_spoken.webp" alt="" width="120" height="120"><h2>Clues out loud</h2><p>Go around the room in this order. Each person says one word, without saying the secret.</p>` +
      `<p class="gm-order">${members.map((m) => esc(nameOf(m))).join(' → ')}</p>` +
      (g.isHost === true
        ? `<button class="pill blue" data-act="gm-imp" data-id="${id}" data-a="discuss"${can('discuss') ? '' : ' disabled'}>Everyone's spoken · discuss</button>`
        : `<p class="muted">${esc(gName(g.host))} moves the round forward.</p>`) +
      '</section>';
  } else if (phase === 'clues') {
    const mine = g.myTurn === true;
    stage +=
      `<section class="card gm-middle"><h2>${mine ? 'Your turn to clue' : 'Waiting for ' + esc(nameOf(g.turn))}</h2>` +
      (mine
        ? `<label class="field"><span class="label">One-word clue</span><input id="gm-clue" maxlength="32" placeholder="Something only the crew would say" autocomplete="off" value="${esc(GS.clue)}"></label>` +
          `<button class="pill blue" id="gm-clue-send" data-act="gm-clue" data-id="${id}"${can('clue') ? '' : ' disabled'}>Send clue</button>`
        : '') +
      '</section>';
  } else if (phase === 'discussion') {
    stage +=
      "<section class=\"card gm-middle\"><h2>Who's bluffing?</h2><p>Talk it over together. The host opens voting when you're ready.</p>" +
      (g.isHost === true ? `<button class="pill blue" data-act="gm-imp" data-id="${id}" data-a="voting"${can('voting') ? '' : ' disabled'}>Let's vote</button>` : '') +
      '</section>';
  }
  if (phase === 'vote' || phase === 'guess' || phase === 'done') {
    const voting = phase === 'vote';
    const v2 = gNum(g.version) === 2;
    const counts = gObj(g.counts);
    const suspect = gStr(g.suspect);
    const buttons = members
      .map((m) => {
        const clickable = voting && can('vote') && m !== me;
        const count = v2 ? `<b class="gm-seat-n">${gNum(counts[m])}</b>` : '';
        const marked = !voting && m === suspect ? ' suspect' : '';
        const inner = `<span class="gm-seat-av">${avatar(m === me ? (S && S.me) || {} : gPerson(m) || {}, 56)}${count}</span><b>${esc(nameOf(m))}</b>`;
        return clickable
          ? `<button class="gm-seat gm-vote${marked}" data-act="gm-vote" data-id="${id}" data-peer="${esc(m)}">${inner}</button>`
          : `<div class="gm-seat${marked}">${inner}</div>`;
      })
      .join('');
    let foot;
    if (!voting) foot = 'A tie lets the imposter win.';
    else if (g.voted === true) foot = 'Your vote is in.';
    else if (!v2) foot = 'Click a friend to vote. Results appear when everyone votes.';
    else foot = 'Click a friend to vote. Votes update live; choices may be apparent as totals change.';
    stage +=
      `<section class="card gm-middle"><h2>${voting ? "Who's the imposter?" : 'The votes'}</h2><p class="muted">${gArr(g.voters).length}/${members.length} votes in · ${v2 ? 'Live totals' : 'Totals hidden in this older round'}</p>` +
      `<div class="gm-seats">${buttons}</div><p class="muted">${foot}</p></section>`;
  }
  if (phase === 'guess') {
    const suspect = gStr(g.suspect);
    stage +=
      `<section class="card gm-middle"><h2>${suspect === me ? "You've been caught" : esc(gName(suspect)) + ' was caught'}</h2>` +
      `<p>${g.mode === 'typed' ? 'The imposter gets one chance to guess the word.' : 'The imposter says one final guess out loud. The host confirms whether it matches.'}</p>` +
      (can('judge')
        ? `<div class="gm-buttons"><button class="pill blue" data-act="gm-judge" data-id="${id}" data-v="correct">Guess was correct</button><button class="pill grey" data-act="gm-judge" data-id="${id}" data-v="wrong">Guess was wrong</button></div>`
        : '') +
      (can('guess')
        ? `<label class="field"><span class="label">Secret-word guess</span><input id="gm-guess" maxlength="48" placeholder="Your one guess" autocomplete="off" value="${esc(GS.guess)}"></label>` +
          `<button class="pill blue" id="gm-guess-send" data-act="gm-guess" data-id="${id}">Submit final guess</button>`
        : '') +
      '</section>';
  }
  const voters = gArr(g.voters);
  const rows = members
    .map((m) => {
      let line = '';
      if (m === g.host) line = 'Host';
      else if (phase === 'lobby') line = gHas(g.accepted, m) ? 'Joined' : 'Invited';
      else if (voters.includes(m)) line = 'Voted';
      const on = phase === 'clues' && g.mode === 'typed' && g.turn === m;
      return `<div class="gm-player${on ? ' on' : ''}">${avatar(m === me ? (S && S.me) || {} : gPerson(m) || {}, 36)}<div class="row-text"><b>${esc(nameOf(m))}</b><span>${esc(line)}</span></div></div>`;
    })
    .join('');
  const clues = gRecords(g.clues);
  const cluesCard = clues.length
    ? `<section class="card gm-card"><h2 class="card-title">The clues</h2>${clues
        .map((c) => `<div class="gm-player">${avatar(c.player === me ? (S && S.me) || {} : gPerson(c.player) || {}, 32)}<div class="row-text"><b>${esc(nameOf(c.player))}</b><span>${esc(gStr(c.clue))}</span></div></div>`)
        .join('')}</section>`
    : '';
  let end = '';
  if (can('remove')) end = `<button class="pill grey wide" data-act="gm-remove" data-kind="imposter" data-id="${id}">Remove finished game</button>`;
  else if (phase !== 'done' && phase !== 'canceled') {
    const a = g.isHost === true ? 'cancel' : 'leave';
    end = `<button class="pill red wide" data-act="gm-leave" data-kind="imposter" data-a="${a}" data-id="${id}">${a === 'cancel' ? 'Cancel game' : 'Leave game'}</button>`;
  }
  if (!can('remove')) end += gSilentRemove('imposter', g);
  return (
    `<div class="gm-match">${gmHead('Imposter', 'imposter', sub, gStr(g.group) ? 'g:' + gStr(g.group) : '')}<div class="gm-stage">` +
    `<div class="gm-stage-col">${stage}</div>` +
    `<aside class="gm-panel imp"><div class="gm-status"><b>${esc(impLabel(g))}</b><span>${esc(grp ? plainName(gStr(grp.name)) : 'Group game')}</span></div>${phase === 'lobby' ? '' : rows}${cluesCard}${end}</aside></div></div>`
  );
}

function gMatchPage() {
  const g = gFind(GS.kind, GS.id);
  if (GS.kind === 'chess') return chessMatch(g);
  if (GS.kind === 'imposter') return impMatch(g);
  return g.kind === 'dice' ? diceMatch(g) : tableMatch(g);
}

// ---- Click actions ----------------------------------------------------------------------------

function gmConfirm(title, text, act, label, blue, data) {
  openSheet(
    `<h3 class="sheet-title">${esc(title)}</h3><p class="sheet-text">${esc(text)}</p><div class="sheet-buttons">` +
      `<button class="pill grey" data-act="close-sheet">Keep playing</button><button class="pill ${blue ? 'blue' : 'red'}" data-act="${act}"${dataAttrs(data)}>${esc(label)}</button></div>`,
  );
}

function gAfterRemove(kind, id) {
  if (GS.view === 'match' && GS.id === id) gmGo(kind === 'chess' ? 'chess' : kind === 'imposter' ? 'imposter' : 'lib');
}

Object.assign(EXT_ACTIONS, {
  'gm-nav': (el) => gmGo(el.dataset.v || 'lib'),
  'gm-open': (el) => openMatch(el.dataset.kind, el.dataset.id),
  'gm-chat': async (el) => {
    const id = el.dataset.id;
    if (GS.chat === id && ui.chat === id) {
      leaveMatchChat();
      gamesDraw();
      return;
    }
    // The match's chat opens once its conversation is there (fetched, or the one the page last
    // had); without one the page says why and stays as it was.
    const mine = ++navigation;
    const view = await fetchView(id);
    if (!view || mine !== navigation) return;
    GS.chat = id;
    ui.chat = id;
    ui.reply = null;
    ui.editing = null;
    ui.stickers = false;
    chatView = view;
    await callOrSay('open_chat', { id });
    gamesDraw();
    const field = document.getElementById('compose');
    if (field && !field.disabled) field.focus();
  },
  'gm-chess-invite': (el) =>
    gmConfirm('Invite to chess?', 'You play White and move first. Your friend can accept or decline.', 'gm-chess-invite-now', 'Send invitation', true, { id: el.dataset.id }),
  'gm-chess-invite-now': async (el) => {
    closeSheet();
    const answer = await gameAct('chess-invite', { peer: el.dataset.id });
    if (answer && answer.id) openMatch('chess', answer.id);
  },
  'gm-chess': async (el) => {
    const answer = await gameAct('chess', { id: el.dataset.id, action: el.dataset.a });
    if (answer && el.dataset.open) openMatch('chess', el.dataset.id);
  },
  'gm-sq': (el) => {
    const g = gFind('chess', GS.id);
    if (GS.view === 'match' && GS.kind === 'chess' && g) return chessMove(g, el.dataset.sq);
    return null;
  },
  'gm-promo': (el) => {
    closeSheet();
    GS.sel = null;
    gamesDraw();
    return gameAct('chess', { id: el.dataset.id, action: 'move', move: el.dataset.move });
  },
  'gm-resign': (el) => gmConfirm('Resign this game?', 'Your friend wins. You can invite them to a new game afterward.', 'gm-resign-now', 'Resign', false, { id: el.dataset.id }),
  'gm-resign-now': (el) => {
    closeSheet();
    return gameAct('chess', { id: el.dataset.id, action: 'resign' });
  },
  'gm-remove': async (el) => {
    const { kind, id } = el.dataset;
    const answer = await gameAct('remove', { kind, id });
    if (answer) gAfterRemove(kind, id);
  },
  'gm-remove-silent': (el) =>
    gmConfirm(
      'Remove this game?',
      'Nobody else in this game has sent anything for a day. This removes the game on this device alone.',
      'gm-remove-silent-now',
      'Remove',
      false,
      { kind: el.dataset.kind, id: el.dataset.id },
    ),
  'gm-remove-silent-now': async (el) => {
    closeSheet();
    const { kind, id } = el.dataset;
    const answer = await gameAct('remove', { kind, id });
    if (answer) gAfterRemove(kind, id);
  },
  'gm-start-group': (el) => {
    closeSheet();
    const kind = el.dataset.kind;
    gmGo(kind === 'imposter' ? 'imposter' : 'kind:' + kind);
    GS.group = el.dataset.id;
    GS.fixedGroup = true;
    GS.members = [gMe()];
    GS.mode = 'spoken';
    gamesDraw();
  },
  'gm-start-1v1': async (el) => {
    closeSheet();
    const { kind, id } = el.dataset;
    if (kind === 'chess') {
      const answer = await gameAct('chess-invite', { peer: id });
      if (answer && answer.id) openMatch('chess', answer.id);
      else gmGo('chess');
      return;
    }
    const answer = await gameAct('table-invite', { kind, group: '', members: [id], mode: 'app' });
    if (answer && answer.id) openMatch('table', answer.id);
    else gmGo('kind:' + kind);
  },
  'gm-group': (el) => {
    GS.group = el.dataset.id || null;
    GS.fixedGroup = false;
    GS.members = [gMe()];
    gamesDraw();
  },
  'gm-member': (el) => {
    const id = el.dataset.id;
    GS.members = GS.members.includes(id) ? GS.members.filter((m) => m !== id) : [...GS.members, id];
    gamesDraw();
  },
  'gm-mode': (el) => {
    GS.mode = el.dataset.v;
    gamesDraw();
  },
  'gm-cat': (el) => {
    GS.category = el.dataset.v;
    gamesDraw();
  },
  'gm-level': (el) => {
    GS.level = el.dataset.v === 'thoughtful' ? 'thoughtful' : 'friendly';
    gamesDraw();
  },
  'gm-peek': () => {
    GS.peek = !GS.peek;
    gamesDraw();
  },
  'gm-table-invite': async (el) => {
    const kind = el.dataset.kind;
    const me = gMe();
    const members = el.dataset.peer ? [el.dataset.peer] : GS.members.filter((m) => m !== me);
    const group = el.dataset.peer ? '' : GS.group || '';
    const mode = kind === 'dice' && !el.dataset.peer ? GS.mode : 'app';
    const answer = await gameAct('table-invite', { kind, group, members, mode });
    if (answer && answer.id) openMatch('table', answer.id);
  },
  'gm-table': async (el) => {
    const answer = await gameAct('table', { id: el.dataset.id, action: el.dataset.a });
    if (answer && el.dataset.open) openMatch('table', el.dataset.id);
  },
  'gm-move': (el) => {
    if (el.dataset.solo) return gameAct('solo-play', { kind: el.dataset.solo, at: Number(el.dataset.v) });
    return gameAct('table', { id: el.dataset.id, action: 'move', value: String(el.dataset.v) });
  },
  'gm-q': (el) => {
    const g = gFind('table', GS.id);
    if (!g || !GS.bid) return;
    const max = Math.max(1, gNum(g.totalDice, 1));
    GS.bid.q = Math.max(1, Math.min(max, GS.bid.q + (Number(el.dataset.v) < 0 ? -1 : 1)));
    gamesDraw();
  },
  'gm-f': (el) => {
    if (!GS.bid) return;
    GS.bid.f = Number(el.dataset.v);
    gamesDraw();
  },
  'gm-bid': (el) => {
    const g = gFind('table', el.dataset.id);
    if (!g || !GS.bid || !bidAllowed(g, GS.bid.q, GS.bid.f)) return null;
    return gameAct('table', { id: g.id, action: 'bid', value: `${GS.bid.q}:${GS.bid.f}` });
  },
  'gm-challenge': (el) =>
    gmConfirm('Call this bluff?', "Everyone's dice will be revealed. The bidder or challenger loses one die.", 'gm-challenge-now', 'Call bluff', false, { id: el.dataset.id }),
  'gm-challenge-now': (el) => {
    closeSheet();
    return gameAct('table', { id: el.dataset.id, action: 'challenge' });
  },
  'gm-leave': (el) => {
    const { kind, id, a } = el.dataset;
    if (kind === 'imposter') return gmConfirm('End this round?', 'Leaving cancels this game for everyone.', 'gm-leave-now', 'End round', false, { kind, id, a });
    return gmConfirm('Leave this game?', 'This ends the game for everyone. Your chat stays available.', 'gm-leave-now', 'Leave game', false, { kind, id, a });
  },
  'gm-leave-now': (el) => {
    closeSheet();
    const { kind, id, a } = el.dataset;
    return gameAct(kind === 'imposter' ? 'imposter' : 'table', { id, action: a });
  },
  'gm-imp-invite': async () => {
    const me = gMe();
    const answer = await gameAct('imposter-invite', { group: GS.group || '', members: GS.members.filter((m) => m !== me), category: GS.category, mode: GS.mode });
    if (answer && answer.id) openMatch('imposter', answer.id);
  },
  'gm-imp': async (el) => {
    const a = el.dataset.a;
    if (a === 'discuss' || a === 'voting') GS.peek = false;
    const answer = await gameAct('imposter', { id: el.dataset.id, action: a });
    if (answer && el.dataset.open) openMatch('imposter', el.dataset.id);
  },
  'gm-clue': async (el) => {
    const field = document.getElementById('gm-clue');
    const clue = (field ? field.value : GS.clue).trim();
    if (!CLUE_RULE.test(clue)) {
      toast("One word: letters, numbers, - or '");
      return;
    }
    GS.peek = false;
    const answer = await gameAct('imposter', { id: el.dataset.id, action: 'clue', value: clue });
    if (answer) {
      GS.clue = '';
      const f = document.getElementById('gm-clue');
      if (f) f.value = '';
    }
  },
  'gm-guess': async (el) => {
    const field = document.getElementById('gm-guess');
    const guess = field ? field.value : GS.guess;
    if (!GUESS_RULE.test(guess) || !guess.trim()) {
      toast('Letters, numbers and spaces only');
      return;
    }
    const answer = await gameAct('imposter', { id: el.dataset.id, action: 'guess', value: guess });
    if (answer) {
      GS.guess = '';
      const f = document.getElementById('gm-guess');
      if (f) f.value = '';
    }
  },
  'gm-vote': (el) => {
    const name = gName(el.dataset.peer);
    gmConfirm(`Vote for ${name}?`, 'You get one vote this round.', 'gm-vote-now', 'Confirm vote', true, { id: el.dataset.id, peer: el.dataset.peer });
  },
  'gm-vote-now': (el) => {
    closeSheet();
    GS.peek = false;
    return gameAct('imposter', { id: el.dataset.id, action: 'vote', value: el.dataset.peer });
  },
  'gm-judge': (el) => {
    const correct = el.dataset.v === 'correct';
    gmConfirm(correct ? 'Confirm a correct guess?' : 'Confirm a wrong guess?', 'This ends the round and reveals the secret word.', 'gm-judge-now', 'End round', false, { id: el.dataset.id, v: el.dataset.v });
  },
  'gm-judge-now': (el) => {
    closeSheet();
    GS.peek = false;
    return gameAct('imposter', { id: el.dataset.id, action: 'judge', value: el.dataset.v });
  },
  'gm-solo-start': (el) => gameAct('solo-start', { kind: el.dataset.kind, level: GS.level }),
});
