// Korvane's page shell: the command bridge, the page state, the refresh cycle, the single click
// handler, toast, sheet, menus and keyboard, and the core screens (radar, chats and the
// conversation, the room, profile, settings, group sheets). The native side owns all state; this
// page draws snapshots of it and sends each action back as a named command.
//
// Six classic deferred scripts share these globals with no build step. The feature files fill the
// hooks by declaring functions of the hook's name, so every hook is looked up at call time, and
// they wrap `render` by reassigning it.
'use strict';

const T = window.__KORVANE__;
const ROOM = '#here';

// The picture sets: the emoji at index i of each table is drawn from the file numbered i of its
// folder under assets/. tools/assets/sets.json holds the same tables; a page test compares them.
const EMOJI = [
  "😎", "🦊", "🐼", "🐙", "🦄", "🐸", "👾", "🤖", "🌸", "🔥", "⚡", "🌊",
  "🍕", "🎧", "🚀", "🌙", "🍀", "🐝", "🦋", "🐳", "🎨", "⚽", "🎸", "🌵",
];
const REACTIONS = [
  "❤️", "👍", "😂", "😮", "😢", "🙏", "👋", "😊", "🎉", "☕", "🔥", "✨",
  "💙", "🤝", "👀", "🫧", "👥", "🙂",
];
const QUICK = ["❤️", "👍", "😂", "😮", "😢", "🙏"];
const SAFETY = [
  "🐶", "🐱", "🦊", "🐻", "🐼", "🐨", "🐯", "🦁", "🐮", "🐷", "🐸", "🐵", "🐔", "🐧", "🐦", "🦄",
  "🐝", "🦋", "🐢", "🐙", "🦀", "🐬", "🐳", "🦈", "🌵", "🌲", "🍀", "🌻", "🌙", "⭐", "🔥", "🌈",
  "❄️", "⚡", "🍎", "🍋", "🍉", "🍇", "🍓", "🍒", "🥑", "🌶️", "🍕", "🍩", "🎂", "☕", "⚽", "🏀",
  "🎸", "🎧", "🎲", "🎯", "🚀", "🚲", "⛵", "🏝️", "🗿", "💎", "🔑", "🎁", "📷", "💡", "🧲", "🪐",
];
const STICKERS = [
  { pose: "hi", emoji: "👋", label: "Hi" },
  { pose: "love", emoji: "😍", label: "Love" },
  { pose: "lol", emoji: "😂", label: "LOL" },
  { pose: "wow", emoji: "😮", label: "Wow" },
  { pose: "cool", emoji: "😎", label: "Cool" },
  { pose: "sleepy", emoji: "😴", label: "Sleepy" },
  { pose: "party", emoji: "🥳", label: "Party" },
  { pose: "sad", emoji: "😢", label: "Sad" },
  { pose: "angry", emoji: "😠", label: "Grr" },
  { pose: "thumbs", emoji: "👍", label: "Nice" },
  { pose: "ping", emoji: "📶", label: "Ping" },
  { pose: "ok", emoji: "👌", label: "OK" },
  { pose: "thanks", emoji: "🙏", label: "Thanks" },
  { pose: "think", emoji: "🤔", label: "Hmm" },
  { pose: "yes", emoji: "✅", label: "Yes" },
  { pose: "no", emoji: "🙅", label: "Nope" },
  { pose: "bye", emoji: "👋", label: "Bye" },
  { pose: "coffee", emoji: "☕", label: "Coffee" },
];
const INTERESTS = [
  { code: "coffee", label: "Coffee", picture: false },
  { code: "music", label: "Music", picture: true },
  { code: "gaming", label: "Gaming", picture: true },
  { code: "sports", label: "Sports", picture: true },
  { code: "fitness", label: "Fitness", picture: true },
  { code: "books", label: "Books", picture: true },
  { code: "movies", label: "Movies", picture: true },
  { code: "art", label: "Art", picture: true },
  { code: "tech", label: "Tech", picture: true },
  { code: "travel", label: "Travel", picture: true },
  { code: "food", label: "Food", picture: true },
  { code: "photo", label: "Photography", picture: true },
  { code: "hiking", label: "Hiking", picture: true },
  { code: "dance", label: "Dance", picture: true },
  { code: "startups", label: "Startups", picture: true },
  { code: "fashion", label: "Fashion", picture: true },
  { code: "anime", label: "Anime", picture: true },
  { code: "pets", label: "Pets", picture: true },
  { code: "cars", label: "Cars", picture: true },
  { code: "cooking", label: "Cooking", picture: true },
  { code: "yoga", label: "Yoga", picture: true },
  { code: "languages", label: "Languages", picture: true },
  { code: "comedy", label: "Comedy", picture: false },
  { code: "volunteer", label: "Volunteering", picture: true },
];
const HUES = ['#0082FC', '#FF7A59', '#14B8A6', '#F5A524', '#A855F7', '#22C55E', '#0EA5E9', '#EC4899'];
// The composer's emoji picker, drawn by the system emoji font.
const EMOJI_SETS = [
  ["Smileys", ["😀", "😃", "😄", "😁", "😆", "😅", "🤣", "😂", "🙂", "🙃", "😉", "😊", "😇", "🥰", "😍", "🤩", "😘", "😗", "😚", "😋", "😛", "😜", "🤪", "😝", "🤑", "🤗", "🤭", "🤫", "🤔", "🤐", "🤨", "😐", "😑", "😶", "😏", "😒", "🙄", "😬", "😌", "😔", "😪", "🤤", "😴", "😷", "🤒", "🤕", "🤢", "🤮", "🥵", "🥶", "🥴", "😵", "🤯", "🤠", "🥳", "😎", "🤓", "🧐", "😕", "😟", "🙁", "😮", "😯", "😲", "😳", "🥺", "😦", "😧", "😨", "😰", "😥", "😢", "😭", "😱", "😖", "😣", "😞", "😓", "😩", "😫", "🥱", "😤", "😡", "😠", "🤬", "😈", "👿", "💀", "💩", "🤡", "👻", "👽", "🤖"]],
  ["Gestures", ["👋", "🤚", "🖐️", "✋", "🖖", "👌", "🤌", "🤏", "✌️", "🤞", "🤟", "🤘", "🤙", "👈", "👉", "👆", "👇", "☝️", "👍", "👎", "✊", "👊", "🤛", "🤜", "👏", "🙌", "👐", "🤲", "🤝", "🙏", "✍️", "💪", "🦾", "👀", "👁️", "🧠", "🫶", "💅", "🤳"]],
  ["Hearts", ["❤️", "🧡", "💛", "💚", "💙", "💜", "🖤", "🤍", "🤎", "💔", "❣️", "💕", "💞", "💓", "💗", "💖", "💘", "💝", "💟", "✨", "💫", "⭐", "🌟", "🔥", "💥", "💯", "✅", "❌", "❓", "❗", "💤", "💬", "👁️‍🗨️", "🎉", "🎊", "🎈"]],
  ["Animals", ["🐶", "🐱", "🐭", "🐹", "🐰", "🦊", "🐻", "🐼", "🐨", "🐯", "🦁", "🐮", "🐷", "🐸", "🐵", "🐔", "🐧", "🐦", "🐤", "🦆", "🦅", "🦉", "🦇", "🐺", "🐗", "🐴", "🦄", "🐝", "🐛", "🦋", "🐌", "🐞", "🐢", "🐍", "🦎", "🐙", "🦑", "🦀", "🐠", "🐟", "🐬", "🐳", "🐋", "🦈", "🐊", "🐘", "🦒", "🦘", "🐕", "🐈", "🌵", "🌲", "🌴", "🍀", "🌸", "🌻", "🌹", "🌷", "🍁", "🍄", "🌙", "☀️", "🌈", "☁️", "❄️", "⚡", "🌊"]],
  ["Food", ["🍏", "🍎", "🍐", "🍊", "🍋", "🍌", "🍉", "🍇", "🍓", "🫐", "🍒", "🍑", "🥭", "🍍", "🥥", "🥝", "🍅", "🥑", "🌶️", "🌽", "🥕", "🥐", "🍞", "🧀", "🥚", "🍳", "🥞", "🥓", "🍔", "🍟", "🍕", "🌭", "🥪", "🌮", "🌯", "🥗", "🍝", "🍜", "🍣", "🍱", "🍦", "🍩", "🍪", "🎂", "🍰", "🍫", "🍿", "☕", "🍵", "🧃", "🥤", "🍺", "🍷", "🍸"]],
  ["Things", ["⚽", "🏀", "🏈", "⚾", "🎾", "🏐", "🎱", "🏓", "🎯", "🎮", "🎲", "🧩", "🎸", "🎹", "🎧", "🎤", "🎬", "📷", "📱", "💻", "⌚", "💡", "🔦", "📚", "✏️", "📌", "📍", "🔑", "🎁", "🧸", "🚗", "🚕", "🚌", "🚲", "🛴", "✈️", "🚀", "⛵", "🏝️", "🏠", "🏫", "⛺", "🗺️", "🧭", "⏰", "🎵", "🎶"]],
];

// ---- Page state -------------------------------------------------------------------------------

let S = null;
let chatView = null;
const ui = {
  tab: 'radar',
  chat: null,
  reply: null,
  editing: null,
  stickers: false,
  draft: {},
  form: null,
  settings: null,
  query: '',
  found: null,
  archived: false,
  here: 'room',
};
const EXT_ACTIONS = {};

// ---- Bridge -----------------------------------------------------------------------------------

function call(cmd, args = {}) {
  if (!T || typeof T.invoke !== 'function') return Promise.reject('Korvane is not connected');
  return T.invoke(cmd, args);
}

function ext(module, action, args = {}) {
  return call('ext', { module, action, args });
}

// A hook is whatever function of that name exists when it is needed, so a missing or empty
// feature file leaves the fallback in place.
function hook(name) {
  const f = window[name];
  return typeof f === 'function' ? f : null;
}

// ---- Shared helpers ---------------------------------------------------------------------------

function $(selector, root = document) {
  return root.querySelector(selector);
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function esc(text) {
  if (text === null || text === undefined) return '';
  return String(text).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

function icon(name, classes = '') {
  const file = name === 'Games' ? 'assets/icons/Games.svg' : `assets/icons/${name}.webp`;
  return `<i class="ic ${esc(classes)}" style="--ic:url(${file})" aria-hidden="true"></i>`;
}

function hue(c) {
  const n = Math.trunc(Number(c));
  if (!Number.isFinite(n)) return HUES[0];
  if (n > 255 || n < -255) return '#' + ((n >>> 0) & 0xffffff).toString(16).padStart(6, '0');
  return HUES[((n % 8) + 8) % 8];
}

function isGroup(id) {
  return typeof id === 'string' && id.startsWith('g:');
}

function emojiArt(emoji, classes = '') {
  const e = String(emoji ?? '');
  let i = EMOJI.indexOf(e);
  if (i >= 0) return `<img class="emo ${esc(classes)}" src="assets/emoji/${i}.webp" alt="${esc(e)}" width="96" height="96" draggable="false">`;
  i = REACTIONS.indexOf(e);
  if (i >= 0) return `<img class="emo ${esc(classes)}" src="assets/reaction/${i}.webp" alt="${esc(e)}" width="72" height="72" draggable="false">`;
  return `<span class="emo-t ${esc(classes)}">${esc(e)}</span>`;
}

function avatar(p, size = 44, live = false) {
  const px = Math.max(1, Math.round(Number(size) || 44));
  const emoji = (p && p.emoji) || '🙂';
  return (
    `<span class="av" style="--s:${px}px;--h:${hue(p ? p.color : 0)}">` +
    emojiArt(emoji, 'av-e') +
    (live ? '<i class="live"></i>' : '') +
    '</span>'
  );
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

function isYesterday(d, now) {
  const y = new Date(now);
  y.setDate(y.getDate() - 1);
  return sameDay(d, y);
}

// The locale's formats, made once: every redraw labels each row and message again.
const CLOCK_FORMAT = new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' });
const SHORT_DATE_FORMAT = new Intl.DateTimeFormat([], { month: 'short', day: 'numeric' });
const LONG_DATE_FORMAT = new Intl.DateTimeFormat([], { weekday: 'long', month: 'long', day: 'numeric' });

function dateOf(ms) {
  const d = new Date(Number(ms) || 0);
  return Number.isNaN(d.getTime()) ? new Date(0) : d;
}

function clockTime(ms) {
  return CLOCK_FORMAT.format(dateOf(ms));
}

function when(ms) {
  const d = dateOf(ms);
  const now = new Date();
  if (sameDay(d, now)) return clockTime(ms);
  if (isYesterday(d, now)) return 'Yesterday';
  return SHORT_DATE_FORMAT.format(d);
}

function dayLabel(ms) {
  const d = dateOf(ms);
  const now = new Date();
  if (sameDay(d, now)) return 'Today';
  if (isYesterday(d, now)) return 'Yesterday';
  return LONG_DATE_FORMAT.format(d);
}

let toastTimer = null;
function toast(text) {
  const el = document.getElementById('toast');
  el.textContent = String(text ?? '');
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.hidden = true;
  }, 2600);
}

// ---- Sheet and menus --------------------------------------------------------------------------

function openSheet(inner, wide = false) {
  const sheet = document.getElementById('sheet');
  sheet.innerHTML = `<div class="card sheet-card${wide ? ' wide' : ''}" role="dialog" aria-modal="true">${inner}</div>`;
  // The card's first heading names the dialog.
  const heading = sheet.querySelector('h2, h3');
  if (heading) {
    heading.id = 'sheet-label';
    sheet.firstElementChild.setAttribute('aria-labelledby', 'sheet-label');
  }
  sheet.hidden = false;
}

function closeSheet() {
  const sheet = document.getElementById('sheet');
  sheet.hidden = true;
  sheet.innerHTML = '';
}

function sheetIsOpen() {
  return !document.getElementById('sheet').hidden;
}

function closeButton() {
  return `<button class="icon-btn sheet-close" data-act="close-sheet" title="Close" aria-label="Close">${icon('Close')}</button>`;
}

function dataAttrs(data) {
  let out = '';
  for (const [k, v] of Object.entries(data || {})) {
    if (/^[a-z][a-z0-9-]*$/.test(k)) out += ` data-${k}="${esc(v)}"`;
  }
  return out;
}

// extra: further buttons between Cancel and the red one, each {label, act, data}.
function confirmSheet(title, text, act, label, extra = []) {
  const buttons =
    '<button class="pill grey" data-act="close-sheet">Cancel</button>' +
    extra.map((b) => `<button class="pill grey" data-act="${esc(b.act)}"${dataAttrs(b.data)}>${esc(b.label)}</button>`).join('') +
    `<button class="pill red" data-act="${esc(act)}">${esc(label)}</button>`;
  openSheet(`<h3 class="sheet-title">${esc(title)}</h3><p class="sheet-text">${esc(text)}</p><div class="sheet-buttons">${buttons}</div>`);
}

function closeMenus() {
  for (const m of document.querySelectorAll('.menu')) m.remove();
}

function closeReactPop() {
  for (const m of document.querySelectorAll('.react-pop')) m.remove();
}

// items: {label, act, data, danger}
function popMenu(button, items) {
  closeMenus();
  const menu = document.createElement('div');
  menu.className = 'menu';
  menu.setAttribute('role', 'menu');
  menu.innerHTML = items
    .map(
      (it) =>
        `<button class="menu-item${it.danger ? ' danger' : ''}" role="menuitem" data-act="${esc(it.act)}"${dataAttrs(it.data)}>${esc(it.label)}</button>`,
    )
    .join('');
  document.body.appendChild(menu);
  const b = button.getBoundingClientRect();
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  const left = Math.max(8, Math.min(b.right - w, window.innerWidth - w - 8));
  let top = b.bottom + 6;
  if (top + h > window.innerHeight) top = Math.max(8, b.top - h - 6);
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  return menu;
}

// ---- Writing #main ----------------------------------------------------------------------------

const SCROLLERS = '.page, .scroll, .people, .picker-body, .board-list, .pick-list, .gm-panel, .gm-table-card, .gm-stage-col';

const MAIN = {
  last: '',
  get html() {
    return this.last;
  },
  set html(text) {
    const main = document.getElementById('main');
    if (text === this.last && main.firstElementChild) return;
    const noted = [...main.querySelectorAll(SCROLLERS)].map((el) => [el.className, el.scrollTop]);
    main.innerHTML = text;
    this.last = text;
    const fresh = main.querySelectorAll(SCROLLERS);
    fresh.forEach((el, i) => {
      if (noted[i] && noted[i][0] === el.className) el.scrollTop = noted[i][1];
    });
  },
};

// Keyed lists (chat rows, messages): each row is replaced only when its own HTML changed, so an
// unchanged row keeps its hover, its animation and its images.
function elementFrom(html) {
  const t = document.createElement('template');
  t.innerHTML = html;
  return t.content.firstElementChild || document.createElement('div');
}

function patchList(container, items) {
  const old = container.__rows || new Map();
  const next = new Map();
  // Rows that are gone leave first, so that the kept ones need no moving.
  const keys = new Set(items.map((item) => item.key));
  for (const [key, row] of old) {
    if (!keys.has(key)) {
      row.el.remove();
      old.delete(key);
    }
  }
  let cursor = container.firstElementChild;
  for (const item of items) {
    let row = old.get(item.key);
    if (!row || row.html !== item.html) {
      const el = elementFrom(item.html);
      if (row) {
        if (row.el === cursor) cursor = cursor.nextElementSibling;
        row.el.remove();
      }
      row = { el, html: item.html };
    }
    old.delete(item.key);
    next.set(item.key, row);
    if (row.el !== cursor) container.insertBefore(row.el, cursor);
    else cursor = cursor.nextElementSibling;
  }
  // Every kept row now sits before the cursor, in order: whatever follows is stale.
  while (cursor) {
    const after = cursor.nextElementSibling;
    cursor.remove();
    cursor = after;
  }
  for (const row of old.values()) row.el.remove();
  container.__rows = next;
}

// A long conversation is drawn in blocks of rows. The browser skips the layout and painting of a
// block far from the view (app.css), and the cost of deciding which blocks are near it every frame
// grows with the number of blocks, not of messages. A row stays in the block it was first drawn
// in, so a new message or one dropping off the top touches one block and leaves the others alone.
const BLOCK_ROWS = 50;
const ROW_GUESS_PX = 64;

// A new block's rows are parsed in one go (opening a long conversation parses thousands), and
// then kept by key as patchList keeps them.
function fillBlock(el, items) {
  el.innerHTML = items.map((item) => item.html).join('');
  const rows = el.children;
  if (rows.length !== items.length) {
    el.textContent = '';
    return;
  }
  el.__rows = new Map(items.map((item, i) => [item.key, { el: rows[i], html: item.html }]));
}

function patchBlocks(container, items) {
  const before = container.__blockOf || new Map();
  const elements = container.__blocks || new Map();
  const blockOf = new Map();
  const groups = [];
  const seen = new Set();
  let current = null;
  for (const item of items) {
    const was = before.get(item.key);
    if (was !== undefined && current && was === current.id) {
      current.items.push(item);
    } else if (was !== undefined && !seen.has(was)) {
      current = { id: was, items: [item] };
      groups.push(current);
      seen.add(was);
    } else if (current && current.items.length < BLOCK_ROWS) {
      // A new row (or one out of its old order) joins the block before it while that has room.
      current.items.push(item);
    } else {
      container.__nextBlock = (container.__nextBlock || 0) + 1;
      current = { id: container.__nextBlock, items: [item] };
      groups.push(current);
      seen.add(current.id);
    }
    blockOf.set(item.key, current.id);
  }
  // Emptied blocks leave first, so that the kept ones need no moving.
  for (const [id, el] of elements) if (!seen.has(id)) el.remove();
  const next = new Map();
  let cursor = container.firstElementChild;
  for (const group of groups) {
    let el = elements.get(group.id);
    if (!el) {
      el = document.createElement('div');
      el.className = 'msg-block';
      fillBlock(el, group.items);
    }
    patchList(el, group.items);
    // Until a block has been drawn once, the browser takes its height from this guess.
    if (el.__count !== group.items.length) {
      el.__count = group.items.length;
      el.style.containIntrinsicSize = `auto ${group.items.length * ROW_GUESS_PX}px`;
    }
    next.set(group.id, el);
    if (el !== cursor) container.insertBefore(el, cursor);
    else cursor = cursor.nextElementSibling;
  }
  while (cursor) {
    const after = cursor.nextElementSibling;
    cursor.remove();
    cursor = after;
  }
  container.__blocks = next;
  container.__blockOf = blockOf;
}

// ---- Refresh cycle ----------------------------------------------------------------------------

let refreshing = null;
let refreshWanted = false;

async function refresh() {
  S = await call('snapshot');
  applyTheme();
  if (ui.chat) {
    const id = ui.chat;
    const view = await call('chat', { id });
    // The user may have switched chats while this answer was on its way: a late answer for the
    // old chat must not replace the view of the new one.
    if (ui.chat === id) chatView = view;
  }
  render();
  document.getElementById('app').classList.remove('loading');
}

// One refresh at a time: any number of calls during a refresh lead to exactly one more.
function scheduleRefresh() {
  if (refreshing) {
    refreshWanted = true;
    return refreshing;
  }
  refreshing = refresh()
    .catch((err) => console.warn('refresh failed:', err))
    .finally(() => {
      refreshing = null;
      if (refreshWanted) {
        refreshWanted = false;
        scheduleRefresh();
      }
    });
  return refreshing;
}

// ---- Theme ------------------------------------------------------------------------------------

const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

function applyTheme() {
  const pref = (S && S.theme) || 'system';
  const dark = pref === 'dark' || (pref !== 'light' && darkQuery.matches);
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
}

// ---- Render -----------------------------------------------------------------------------------

function render() {
  if (!S) return;
  const app = document.getElementById('app');
  if (!S.onboarded) {
    app.classList.add('bare');
    const rail = document.getElementById('rail');
    rail.innerHTML = '';
    rail.__html = '';
    if (!document.querySelector('.welcome')) drawWelcome();
    return;
  }
  app.classList.remove('bare');
  drawRail();
  switch (ui.tab) {
    case 'chats':
      drawChats();
      break;
    case 'here':
      drawHere();
      break;
    case 'games':
      drawGames();
      break;
    case 'profile':
      if (!inputHasFocus()) renderProfile();
      break;
    case 'settings':
      drawSettings();
      break;
    default:
      drawRadar();
  }
}

function inputHasFocus() {
  const a = document.activeElement;
  return !!a && a !== document.body && /^(INPUT|TEXTAREA|SELECT)$/.test(a.tagName) && document.getElementById('main').contains(a);
}

function countBadge(n) {
  return n ? `<span class="count">${esc(n)}</span>` : '';
}

function drawRail() {
  const chats = Array.isArray(S.chats) ? S.chats : [];
  let unread = 0;
  let roomUnread = 0;
  for (const c of chats) {
    if (c.id === ROOM) roomUnread = Number(c.unread) || 0;
    else unread += Number(c.unread) || 0;
  }
  const games = Number(S.ext && S.ext.games && S.ext.games.waiting) || 0;
  const nav = [
    ['radar', 'Radar', 'Radar', 0],
    ['chats', 'Chat', 'Chats', unread],
    ['here', 'Users', 'Here', roomUnread],
    ['games', 'Games', 'Games', games],
  ];
  const on = S.radio === 'Looking for people nearby';
  const visible = !!(S.me && S.me.visible);
  const mesh = Number(S.mesh_count) || 0;
  const line = visible ? (mesh !== 0 ? `${mesh} in reach` : 'On the air') : 'Ghost mode';
  const html =
    `<div class="brand"><img src="assets/kor/logo.svg" alt="" width="36" height="36"><span class="brand-word">korvane</span></div>` +
    '<nav class="nav">' +
    nav
      .map(
        ([tab, ic, label, n]) =>
          `<button class="nav-btn${ui.tab === tab ? ' on' : ''}" data-act="tab" data-tab="${tab}" title="${label}"${ui.tab === tab ? ' aria-current="page"' : ''}>${icon(ic)}<span class="nav-label">${label}</span>${countBadge(n)}</button>`,
      )
      .join('') +
    '</nav>' +
    `<div class="radio-card"><i class="dot${on ? ' on' : ''}"></i><div class="radio-text"><b>${esc(line)}</b><span>${esc(S.radio || 'Starting Bluetooth…')}</span></div></div>`;
  const rail = document.getElementById('rail');
  if (rail.__html !== html) {
    rail.innerHTML = html;
    rail.__html = html;
  }
}

function pageHead(title, sub, right = '') {
  return `<header class="head"><h1 class="two-tone">${esc(title)}<span>${esc(sub)}</span></h1>${right}</header>`;
}

function mascot(pose, title, text) {
  return `<div class="empty"><img src="assets/kor/${pose}.webp" alt="" width="160" height="160"><h3>${esc(title)}</h3><p>${esc(text)}</p></div>`;
}

// ---- Navigation -------------------------------------------------------------------------------

function saveDraft() {
  const field = document.getElementById('compose');
  if (field && ui.chat && !ui.editing) ui.draft[ui.chat] = field.value;
}

async function goTab(tab) {
  saveDraft();
  ui.tab = tab;
  if (tab === 'here') {
    ui.chat = ROOM;
    chatView = await call('chat', { id: ROOM });
    await call('open_chat', { id: ROOM });
  } else if (tab === 'chats') {
    if (ui.chat === ROOM) ui.chat = null;
    if (ui.chat) {
      const id = ui.chat;
      const view = await call('chat', { id });
      if (ui.chat === id) chatView = view;
      await call('open_chat', { id });
    }
  } else {
    await call('open_chat', { id: null });
  }
  if (tab === 'profile') ui.form = formFrom(S.me);
  if (tab === 'settings') ui.settings = null;
  render();
}

async function openChat(id, jump) {
  closeSheet();
  ui.tab = id === ROOM ? 'here' : 'chats';
  if (id === ROOM) ui.here = 'room';
  if (ui.chat && ui.chat !== id) saveDraft();
  ui.chat = id;
  ui.reply = null;
  ui.editing = null;
  ui.stickers = false;
  const view = await call('chat', { id });
  if (ui.chat === id) chatView = view;
  await call('open_chat', { id });
  render();
  const field = document.getElementById('compose');
  if (field && !field.disabled) field.focus();
  if (jump) setTimeout(() => scrollToMessage(jump, 'auto'), 60);
}

function scrollToMessage(id, behavior) {
  const el = document.getElementById('m-' + id);
  if (el) el.scrollIntoView({ block: 'center', behavior });
}

// ---- Click, keyboard and input ----------------------------------------------------------------

const ACTIONS = {};

document.addEventListener('click', (e) => {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  if (!target.closest('.react-pop, [data-act="react-pop"]')) closeReactPop();
  if (ui.stickers && !target.closest('.picker, [data-act="stickers"]')) {
    ui.stickers = false;
    const picker = document.querySelector('.picker');
    if (picker) picker.remove();
    const toggle = document.querySelector('[data-act="stickers"]');
    if (toggle) toggle.classList.remove('on');
  }
  const inMenu = !!target.closest('.menu');
  const opener = target.closest('[data-act]');
  if (!inMenu && !(opener && opener.dataset.act.endsWith('-menu'))) closeMenus();
  if (target.id === 'sheet') {
    closeSheet();
    return;
  }
  if (!opener) return;
  if (inMenu) closeMenus();
  const name = opener.dataset.act;
  const run = ACTIONS[name] || EXT_ACTIONS[name];
  if (!run) return;
  // A refused core action ends without a notice; it is logged, never left unhandled.
  Promise.resolve()
    .then(() => run(opener, e))
    .catch((err) => console.warn(`action ${name} failed:`, err));
});

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') {
    if (sheetIsOpen()) {
      closeSheet();
      return;
    }
    closeReactPop();
    closeMenus();
    if (ui.stickers) {
      ui.stickers = false;
      renderConvo(keepComposer());
      return;
    }
    if (ui.reply || ui.editing) {
      ui.reply = null;
      ui.editing = null;
      renderConvo(keepComposer());
    }
    return;
  }
  if (e.key !== 'Enter') return;
  const target = e.target;
  if (target && target.id === 'compose') {
    if (e.shiftKey || e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    sendComposer().catch((err) => console.warn('send failed:', err));
    return;
  }
  if (target && target.closest && target.closest('.welcome') && target.tagName !== 'BUTTON') {
    if (ui.form && ui.form.name.trim()) {
      e.preventDefault();
      saveProfile().catch((err) => console.warn('save failed:', err));
    }
  }
});

document.addEventListener('input', (e) => {
  const field = e.target;
  switch (field.id) {
    case 'compose':
      composerInput(field);
      break;
    case 'search':
      searchInput(field);
      break;
    case 'g-name':
      if (ui.gform) ui.gform.name = field.value;
      break;
    case 'f-name':
    case 'f-status':
      formInput(field);
      break;
    case 'f-gender':
      if (ui.form) ui.form.gender = field.value;
      break;
  }
});
document.addEventListener('change', (e) => {
  if (e.target.id === 'f-gender' && ui.form) ui.form.gender = e.target.value;
});

ACTIONS.tab = (el) => goTab(el.dataset.tab);
ACTIONS['close-sheet'] = () => closeSheet();
ACTIONS['me-menu'] = (el) =>
  popMenu(el, [
    { label: 'Profile', act: 'tab', data: { tab: 'profile' } },
    { label: 'Settings', act: 'tab', data: { tab: 'settings' } },
  ]);
ACTIONS['here-tab'] = async (el) => {
  ui.here = el.dataset.v === 'board' ? 'board' : 'room';
  if (ui.here === 'room') {
    const view = await call('chat', { id: ROOM });
    if (ui.chat === ROOM) chatView = view;
  }
  render();
};

// ---- Radar ------------------------------------------------------------------------------------

// The ring of a person, in percent of the radar: bands of signal strength, never distances.
function ringOf(p) {
  if (Number(p.hops) > 1) return 44;
  if (p.rssi === null || p.rssi === undefined || !Number.isFinite(Number(p.rssi))) return 32;
  const rssi = Number(p.rssi);
  if (rssi >= -55) return 22;
  if (rssi >= -67) return 28;
  if (rssi >= -78) return 34;
  return 39;
}

function idHash(id) {
  const s = String(id ?? '');
  let h = 0;
  for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
  return h;
}

// Places the first 14 people on their rings, then pushes overlapping neighbours apart along
// their own rings so that avatars and name tags stay readable.
function blipSpots(nearby) {
  const spots = nearby.slice(0, 14).map((p, i) => {
    const angle = (((idHash(p.id) % 360) + 47 * i) * Math.PI) / 180;
    const r = ringOf(p);
    return { p, angle, r, x: 50 + r * Math.cos(angle), y: 50 + r * Math.sin(angle) };
  });
  const place = (s) => {
    s.x = 50 + s.r * Math.cos(s.angle);
    s.y = 50 + s.r * Math.sin(s.angle);
  };
  const gap = 15;
  for (let pass = 0; pass < 24; pass++) {
    let moved = false;
    for (let a = 0; a < spots.length; a++) {
      for (let b = a + 1; b < spots.length; b++) {
        const A = spots[a];
        const B = spots[b];
        const dx = B.x - A.x;
        const dy = (B.y - A.y) * 1.6;
        if (Math.sqrt(dx * dx + dy * dy) >= gap) continue;
        const cross = (A.x - 50) * (B.y - 50) - (A.y - 50) * (B.x - 50);
        const step = cross > 0 ? 0.09 : -0.09;
        A.angle -= step;
        B.angle += step;
        place(A);
        place(B);
        moved = true;
      }
    }
    if (!moved) break;
  }
  return spots;
}

function drawRadar() {
  const me = S.me || {};
  const nearby = Array.isArray(S.nearby) ? S.nearby : [];
  const spots = blipSpots(nearby);
  const blips = spots
    .map(({ p, x, y }) => {
      const far = Number(p.hops) > 1;
      return (
        `<button class="blip${far ? ' far' : ''}" style="left:${x.toFixed(3)}%;top:${y.toFixed(3)}%" data-act="person" data-id="${esc(p.id)}" title="${esc(p.name)} · ${esc(p.proximity)}">` +
        `${avatar(p, far ? 42 : 54)}<span class="tag">${esc(p.name)}</span></button>`
      );
    })
    .join('');
  const quiet = nearby.length
    ? ''
    : `<p class="radar-quiet">${me.visible ? 'Listening for Korvane nearby…' : 'Ghost mode: you can see, but nobody sees you'}</p>`;
  const direct = nearby.filter((p) => Number(p.hops) === 1).length;
  const more = nearby.length - direct;
  const count =
    `<div class="card count-card"><div class="count-line"><span class="count-num">${direct}</span> <span>${direct === 1 ? 'person' : 'people'} right here</span></div>` +
    `<p class="count-sub">${more > 0 ? `${more} more through the mesh` : 'Over Bluetooth, no internet'}</p></div>`;
  const rows = nearby.length
    ? nearby
        .map((p) => {
          const direct1 = Number(p.hops) === 1;
          const status = p.status ? ` · ${esc(p.status)}` : '';
          return (
            `<div class="person-row"><button class="av-btn" data-act="person" data-id="${esc(p.id)}" title="${esc(p.name)}" aria-label="${esc(p.name)}">${avatar(p, 46)}</button>` +
            `<div class="row-text"><b>${esc(p.name)}</b><span><span class="${direct1 ? 'blue' : ''}">${esc(p.proximity)}</span>${status}</span></div>` +
            `<button class="icon-btn" data-act="wave" data-id="${esc(p.id)}" title="Wave" aria-label="Wave">${icon('Wave')}</button>` +
            `<button class="icon-btn" data-act="open" data-id="${esc(p.id)}" title="Chat" aria-label="Chat">${icon('Chat')}</button></div>`
          );
        })
        .join('')
    : `<div class="empty small"><img src="assets/kor/kor_wow.webp" alt="" width="120" height="120"><h3>Nobody nearby yet</h3><p>Korvane finds people within about 50 metres who have the app open. Keep this window open and they'll show up here.</p></div>`;
  const meBtn = `<button class="me-btn" data-act="me-menu" title="Profile and settings" aria-label="Profile and settings">${avatar(me, 52)}</button>`;
  MAIN.html =
    `<div class="page radar-page"><div class="page-inner">` +
    pageHead(`Hey ${me.name || ''} 👋`, "Who's around today?", meBtn) +
    '<div class="radar-grid">' +
    '<div class="card radar-card"><div class="radar-box"><div class="radar">' +
    '<i class="disc d1"></i><i class="disc d2"></i><i class="disc d3"></i><i class="ring"></i><i class="ping"></i><i class="ping p2"></i>' +
    `<span class="radar-me">${avatar(me, 76)}</span>${blips}${quiet}</div></div></div>` +
    `<div class="radar-side">${count}<div class="card list-card"><h2 class="card-title">Around you</h2><div class="people">${rows}</div></div></div>` +
    '</div></div></div>';
}

// ---- Person sheet -----------------------------------------------------------------------------

function interestChip(code) {
  const it = INTERESTS.find((x) => x.code === code);
  if (!it) return '';
  const pic = it.picture ? `<img src="assets/interest/${it.code}.webp" alt="" width="20" height="20">` : '';
  return `<span class="chip">${pic}${esc(it.label)}</span>`;
}

function safetyPics(list) {
  return (Array.isArray(list) ? list : [])
    .map((e) => {
      const i = SAFETY.indexOf(e);
      return i >= 0
        ? `<img class="safety-pic" src="assets/safety/${i}.webp" alt="${esc(e)}" title="${esc(e)}">`
        : `<span class="safety-pic emo-t" title="${esc(e)}">${esc(e)}</span>`;
    })
    .join('');
}

async function showPerson(id) {
  const [p, v] = await Promise.all([call('person', { id }), call('chat', { id })]);
  if (!p) return;
  const near = (Array.isArray(S.nearby) ? S.nearby : []).find((n) => n.id === id);
  let chip;
  if (near) chip = `<span class="chip${Number(near.hops) === 1 ? ' blue' : ''}">${esc(near.proximity)}</span>`;
  else if (v && v.reachable) chip = '<span class="chip">Reachable</span>';
  else chip = `<span class="chip">Last seen ${esc(when(p.last_seen))}</span>`;
  const interests = (Array.isArray(p.interests) ? p.interests : []).map(interestChip).join('');
  const extras = hook('personExtras');
  const name = esc(p.name);
  const pid = esc(id);
  openSheet(
    closeButton() +
      `<div class="person-head">${avatar(p, 96, !!(v && v.reachable))}<h2>${name}</h2><p class="muted">${esc(p.status)}</p>${chip}</div>` +
      (interests ? `<div class="chips">${interests}</div>` : '') +
      (extras ? extras(p, v, near) || '' : '') +
      `<div class="safety"><h3>Safety code</h3><div class="safety-row">${safetyPics(v && v.safety)}</div>` +
      `<p class="muted">Compare these six Kors with the ones on ${name}'s screen. If they match, nobody is in the middle.</p></div>` +
      '<div class="four">' +
      `<button class="pill blue" data-act="open" data-id="${pid}">Message</button>` +
      `<button class="pill grey" data-act="wave" data-id="${pid}">Wave</button>` +
      (p.verified
        ? `<button class="pill grey" data-act="verify" data-id="${pid}" data-v="0" title="You checked the safety code">Verified</button>`
        : `<button class="pill grey" data-act="verify" data-id="${pid}" data-v="1" title="Mark the safety code as checked">Verify</button>`) +
      `<button class="pill red" data-act="block" data-id="${pid}">${p.blocked ? 'Unblock' : 'Block'}</button>` +
      '</div>',
    true,
  );
}

ACTIONS.person = (el) => showPerson(el.dataset.id);
ACTIONS.wave = async (el) => {
  await call('wave', { id: el.dataset.id });
  toast('👋 Waved');
};
ACTIONS.verify = async (el) => {
  await call('set_flag', { id: el.dataset.id, flag: 'verified', value: el.dataset.v === '1' });
  await showPerson(el.dataset.id);
};
ACTIONS.block = async (el) => {
  const id = el.dataset.id;
  const p = await call('person', { id });
  const blocked = !(p && p.blocked);
  await call('block', { id, blocked });
  closeSheet();
  if (blocked && ui.chat === id) {
    ui.chat = null;
    chatView = null;
  }
  toast(blocked ? 'Blocked' : 'Unblocked');
  if (ui.tab === 'settings') {
    await loadPeople();
    render();
  }
};
ACTIONS.accept = async (el) => {
  await call('accept', { id: el.dataset.id });
  toast('Accepted');
};

// ---- Chat list --------------------------------------------------------------------------------

function statusMark(status) {
  const s = Number(status) || 0;
  if (s <= 0) return `<span class="mark" title="Sending">${icon('Clock', 'sm')}</span>`;
  if (s === 1) return `<span class="mark" title="Sent">${icon('Check', 'sm')}</span>`;
  if (s === 2) return `<span class="mark" title="Delivered">${icon('CheckCheck', 'sm')}</span>`;
  return `<span class="mark read" title="Read">${icon('CheckCheck', 'sm')}</span>`;
}

// A row's HTML is made again only when something it shows changed: a refresh follows every mesh
// update, and a long list must cost next to nothing when one chat changed.
const rowCache = new Map();
const SEP = '\u0001';

function todayStamp() {
  const now = new Date();
  return `${now.getFullYear()}-${now.getMonth()}-${now.getDate()}`;
}

function chatRow(c, today) {
  const open = ui.chat === c.id;
  const key = [c.name, c.emoji, c.color, c.reachable, c.pinned, c.snippet, c.ts, c.unread, c.mine, c.status, open, today].join(SEP);
  const hit = rowCache.get(c.id);
  if (hit && hit.key === key) return hit.html;
  const html = chatRowHtml(c, open);
  rowCache.set(c.id, { key, html });
  return html;
}

function chatRowHtml(c, open) {
  return (
    `<div class="chat-row${open ? ' on' : ''}" data-act="open" data-id="${esc(c.id)}" role="button" tabindex="0">` +
    avatar(c, 46, !!c.reachable) +
    `<div class="row-text"><div class="row-top"><b>${c.pinned ? icon('Pin', 'sm') : ''}${esc(c.name)}</b><time>${esc(when(c.ts))}</time></div>` +
    `<div class="row-bottom">${c.mine ? statusMark(c.status) : ''}<span class="snippet">${esc(c.snippet)}</span>${c.unread ? `<span class="count">${esc(c.unread)}</span>` : ''}</div></div>` +
    `<button class="icon-btn more" data-act="row-menu" data-id="${esc(c.id)}" title="More" aria-label="More">${icon('More', 'sm')}</button></div>`
  );
}

// Marks every case-insensitive occurrence of the query in the raw text, then escapes each stretch,
// so that markup in either never reaches the page.
function markMatches(text, query) {
  const raw = String(text ?? '');
  const q = String(query ?? '').trim();
  if (!q) return esc(raw);
  const re = new RegExp(q.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'giu');
  let out = '';
  let at = 0;
  for (const m of raw.matchAll(re)) {
    if (!m[0]) continue;
    out += esc(raw.slice(at, m.index)) + `<mark>${esc(m[0])}</mark>`;
    at = m.index + m[0].length;
  }
  return out + esc(raw.slice(at));
}

function chatRowsItems() {
  const chats = (Array.isArray(S.chats) ? S.chats : []).filter((c) => c.id !== ROOM);
  const items = [];
  const q = ui.query.trim();
  if (q.length >= 2 && ui.found) {
    const people = Array.isArray(ui.found.people) ? ui.found.people : [];
    const messages = Array.isArray(ui.found.messages) ? ui.found.messages : [];
    if (!people.length && !messages.length) {
      items.push({ key: 'nothing', html: '<div class="empty small"><h3>Nothing found</h3><p>Try another name or word.</p></div>' });
      return items;
    }
    if (people.length) {
      items.push({ key: 'h-people', html: '<h4 class="section">People</h4>' });
      people.forEach((p, i) =>
        items.push({
          key: 'fp-' + i,
          html:
            `<div class="chat-row" data-act="open" data-id="${esc(p.id)}" role="button" tabindex="0">${avatar(p, 40)}` +
            `<div class="row-text"><b>${markMatches(p.name, q)}</b><span class="snippet">${esc(p.status)}</span></div></div>`,
        }),
      );
    }
    if (messages.length) {
      items.push({ key: 'h-messages', html: '<h4 class="section">Messages</h4>' });
      messages.forEach((m, i) => {
        const c = chats.find((x) => x.id === m.convo) || (m.convo === ROOM ? { name: 'Here', emoji: '👥' } : {});
        items.push({
          key: 'fm-' + i,
          html:
            `<div class="chat-row" data-act="open" data-id="${esc(m.convo)}" data-jump="${esc(m.id)}" role="button" tabindex="0">${avatar(c, 40)}` +
            `<div class="row-text"><div class="row-top"><b>${esc(c.name || 'Someone')}</b><time>${esc(when(m.ts))}</time></div>` +
            `<span class="snippet">${markMatches(m.body, q)}</span></div></div>`,
        });
      });
    }
    return items;
  }
  const kind = ui.chatKind || 'all';
  const today = todayStamp();
  if (rowCache.size > 4 * chats.length + 64) rowCache.clear();
  const kept = chats.filter((c) => kind === 'all' || (kind === 'groups' ? !!c.group : !c.group));
  const live = kept.filter((c) => !c.archived);
  const archived = kept.filter((c) => c.archived);
  const unreadOf = (k) =>
    chats
      .filter((c) => !c.archived && (k === 'all' || (k === 'groups' ? !!c.group : !c.group)))
      .reduce((sum, c) => sum + (Number(c.unread) || 0), 0);
  items.push({
    key: 'kinds',
    html:
      '<div class="segment kinds">' +
      [
        ['all', 'All'],
        ['people', 'People'],
        ['groups', 'Groups'],
      ]
        .map(([k, label]) => {
          const n = unreadOf(k);
          return `<button class="${kind === k ? 'on' : ''}" data-act="chat-kind" data-v="${k}">${label}${n ? ` <span class="count">${n}</span>` : ''}</button>`;
        })
        .join('') +
      '</div>',
  });
  if (live.length) {
    const requests = live.filter((c) => c.request);
    const others = live.filter((c) => !c.request);
    if (requests.length) {
      items.push({ key: 'h-requests', html: '<h4 class="section">Message requests</h4>' });
      for (const c of requests) items.push({ key: 'c-' + c.id, html: chatRow(c, today) });
      items.push({ key: 'h-chats', html: '<h4 class="section">Chats</h4>' });
    }
    for (const c of others) items.push({ key: 'c-' + c.id, html: chatRow(c, today) });
  } else if (kind === 'groups') {
    items.push({ key: 'empty-groups', html: mascot('kor_party', 'No groups yet', 'Start one with the people button above.') });
  } else {
    items.push({ key: 'empty-chats', html: mascot('kor_coffee', 'No chats yet', 'Say hi to someone on the radar.') });
  }
  if (archived.length) {
    items.push({
      key: 'archived',
      html: `<button class="archived-row${ui.archived ? ' open' : ''}" data-act="toggle-archived" aria-expanded="${ui.archived}">${icon('Archive')}<span>Archived (${archived.length})</span>${icon('Chevron', 'sm chev')}</button>`,
    });
    if (ui.archived) for (const c of archived) items.push({ key: 'c-' + c.id, html: chatRow(c, today) });
  }
  return items;
}

function drawChats() {
  const search = document.getElementById('search');
  const hadFocus = search && document.activeElement === search;
  const caret = hadFocus ? [search.selectionStart, search.selectionEnd] : null;
  MAIN.html =
    '<div class="chats-screen">' +
    '<section class="card chat-list"><div class="list-head"><h2>Chats</h2>' +
    `<button class="icon-btn" data-act="new-group" title="New group" aria-label="New group">${icon('Users')}</button></div>` +
    `<label class="search-box">${icon('Search', 'sm')}<input id="search" type="search" maxlength="40" placeholder="Search people and messages" aria-label="Search people and messages" autocomplete="off"></label>` +
    '<div class="scroll" id="chat-rows"></div></section>' +
    '<section class="convo-col" id="convo"></section></div>';
  const field = document.getElementById('search');
  if (field.value !== ui.query) field.value = ui.query;
  if (hadFocus && document.activeElement !== field) {
    field.focus();
    field.setSelectionRange(caret[0], caret[1]);
  }
  patchList(document.getElementById('chat-rows'), chatRowsItems());
  renderConvo(keepComposer(), !!hadFocus);
}

function drawHere() {
  const room = ui.here !== 'board';
  const glyph = (name, on) => `<img src="assets/glyph/${name}${on ? '_blue' : ''}.webp" alt="" width="22" height="22">`;
  const sw =
    '<div class="segment here-switch">' +
    `<button class="${room ? 'on' : ''}" data-act="here-tab" data-v="room">${glyph('Room', room)}Room</button>` +
    `<button class="${room ? '' : 'on'}" data-act="here-tab" data-v="board">${glyph('Board', !room)}Board</button></div>`;
  if (room) {
    MAIN.html = `<div class="here-screen">${sw}<section class="convo-col" id="convo"></section></div>`;
    renderConvo(keepComposer());
  } else {
    renderBoard(sw);
  }
}

function renderBoard(sw) {
  const body = hook('boardBody');
  const head =
    sw ||
    '<div class="segment here-switch"><button data-act="here-tab" data-v="room"><img src="assets/glyph/Room.webp" alt="" width="22" height="22">Room</button>' +
      '<button class="on" data-act="here-tab" data-v="board"><img src="assets/glyph/Board_blue.webp" alt="" width="22" height="22">Board</button></div>';
  MAIN.html = `<div class="here-screen">${head}<section class="card board-area"><div class="board-list">${body ? body() || '' : ''}</div></section></div>`;
}

function drawGames() {
  const page = hook('gamesPage');
  if (page) {
    page();
    return;
  }
  MAIN.html = `<div class="page"><div class="page-inner">${pageHead('Games', 'Play with people nearby')}</div></div>`;
}

function searchInput(field) {
  ui.query = field.value;
  clearTimeout(ui.searchTimer);
  ui.searchTimer = setTimeout(async () => {
    const q = ui.query;
    try {
      ui.found = q.trim().length >= 2 ? await call('search', { q }) : null;
    } catch (err) {
      console.warn('search failed:', err);
      ui.found = null;
    }
    render();
  }, 160);
}

ACTIONS.open = (el) => openChat(el.dataset.id, el.dataset.jump);
ACTIONS['chat-kind'] = (el) => {
  ui.chatKind = el.dataset.v;
  render();
};
ACTIONS['toggle-archived'] = () => {
  ui.archived = !ui.archived;
  render();
};

// ---- Conversation -----------------------------------------------------------------------------

const RUN_GAP_MS = 300000;
const EDIT_WINDOW_MS = 900000;

function stickerOf(body) {
  const text = String(body ?? '');
  const tab = text.indexOf('\t');
  const id = tab >= 0 ? text.slice(0, tab) : text;
  const emoji = tab >= 0 ? text.slice(tab + 1) : '';
  let pose = id.startsWith('kor:') ? id.slice(4) : id;
  const at = pose.indexOf('@');
  if (at >= 0) pose = pose.slice(0, at);
  return { id, pose, emoji, known: STICKERS.find((s) => s.pose === pose) || null };
}

function parseJson(text) {
  try {
    return JSON.parse(String(text ?? ''));
  } catch {
    return null;
  }
}

function pollOf(body) {
  const p = parseJson(body);
  if (!p || typeof p !== 'object' || Array.isArray(p)) return null;
  return { q: p.q, o: Array.isArray(p.o) ? p.o : [] };
}

function quoteLine(m) {
  const body = parseJson(m.body);
  switch (m.kind) {
    case 'image':
      return 'Photo';
    case 'voice': {
      const secs = Math.max(0, Math.round((Number(body && body.dur) || 0) / 1000));
      return `Voice message (${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, '0')})`;
    }
    case 'file':
      return (body && typeof body.name === 'string' && body.name) || 'File';
    case 'sticker':
      return 'Sticker ' + stickerOf(m.body).emoji;
    case 'poll': {
      const p = pollOf(m.body);
      return p ? 'Poll: ' + String(p.q ?? '') : 'Poll';
    }
    default:
      return String(m.body ?? '');
  }
}

function mediaFallback(m) {
  const body = parseJson(m.body) || {};
  const label = m.kind === 'image' ? 'Photo' : m.kind === 'voice' ? 'Voice message' : (typeof body.name === 'string' && body.name) || 'File';
  const thumb =
    typeof body.thumb === 'string' && /^[A-Za-z0-9+/=]+$/.test(body.thumb)
      ? `<img class="thumb" src="data:image/webp;base64,${body.thumb}" alt="">`
      : icon(m.kind === 'image' ? 'Image' : m.kind === 'voice' ? 'Mic' : 'File', 'lg');
  return `<div class="media-card">${thumb}<div><b>${esc(label)}</b><span>Open it in Korvane on your phone</span></div></div>`;
}

function messageBody(m, v) {
  switch (m.kind) {
    case 'deleted':
      return `<div class="bubble deleted"><i>${m.mine ? 'You deleted this message' : 'This message was deleted'}</i></div>`;
    case 'wave':
      return '<div class="wave-big" role="img" aria-label="Wave">👋</div>';
    case 'sticker': {
      const st = stickerOf(m.body);
      if (st.known) return `<img class="sticker" src="assets/sticker/${st.known.pose}.webp" alt="${esc(st.emoji)}" width="128" height="128">`;
      return `<div class="sticker-text">${esc(st.emoji || '🙂')}</div>`;
    }
    case 'poll': {
      const p = pollOf(m.body);
      if (!p) return '';
      const votes = Object.values(m.reactions && typeof m.reactions === 'object' ? m.reactions : {});
      const mine = S && m.reactions && typeof m.reactions === 'object' ? m.reactions[S.id] : null;
      const options = p.o
        .map((o, i) => {
          const n = votes.filter((r) => r === 'v:' + i).length;
          const on = typeof mine === 'string' && mine.startsWith('v:') && mine === 'v:' + i;
          return `<button class="vote${on ? ' on' : ''}" data-act="vote" data-id="${esc(m.id)}" data-v="${i}"><span>${esc(o)}</span><b>${n}</b></button>`;
        })
        .join('');
      return `<div class="bubble poll"><b>${esc(p.q)}</b>${options}</div>`;
    }
    case 'image':
    case 'file':
    case 'voice': {
      const media = hook('mediaBody');
      return media ? media(m, v) || '' : mediaFallback(m);
    }
    default: {
      let quote = '';
      if (m.reply_to) {
        const who = (v.names && v.names[m.quote_author]) || 'Someone';
        quote = `<button class="quote" data-act="jump" data-id="${esc(m.reply_to)}"><b>${esc(who)}</b><span>${esc(m.quote)}</span></button>`;
      }
      return `<div class="bubble">${quote}<div class="text">${esc(m.body)}</div></div>`;
    }
  }
}

function reactionChips(m) {
  const seen = new Map();
  for (const r of Object.values(m.reactions && typeof m.reactions === 'object' ? m.reactions : {})) {
    if (typeof r !== 'string' || r.startsWith('v:')) continue;
    seen.set(r, (seen.get(r) || 0) + 1);
  }
  if (!seen.size) return '';
  return (
    '<div class="reactions">' +
    [...seen].map(([e, n]) => `<span class="react-chip">${emojiArt(e, 'sm')}${n > 1 ? `<b>${n}</b>` : ''}</span>`).join('') +
    '</div>'
  );
}

// A message's HTML is made again only when something it shows changed (see chatRow).
function reactionKey(reactions) {
  if (!reactions || typeof reactions !== 'object') return '';
  for (const k in reactions) if (Object.hasOwn(reactions, k)) return JSON.stringify(reactions);
  return '';
}

const messageCache = new Map();

function messageHtml(m, v, cont, who, canEdit) {
  const media = m.kind === 'image' || m.kind === 'file' || m.kind === 'voice';
  const quoteName = m.reply_to ? (v.names && v.names[m.quote_author]) || '' : '';
  // What the row is drawn from, compared value by value with the last drawing: cheaper than
  // joining them into one string, for thousands of rows on every refresh.
  const fields = media
    ? null
    : [m.kind, m.body, m.ts, m.status, m.mine, m.edited, m.reply_to, m.quote, quoteName, reactionKey(m.reactions), who, cont, canEdit, S && S.id];
  const id = v.id + SEP + m.id;
  const hit = fields === null ? null : messageCache.get(id);
  if (hit && hit.fields.every((x, i) => x === fields[i])) return hit.html;
  const tools =
    m.kind === 'deleted'
      ? ''
      : `<div class="tools"><button class="icon-btn sm" data-act="react-pop" data-id="${esc(m.id)}" title="React" aria-label="React">${icon('Smile', 'sm')}</button>` +
        `<button class="icon-btn sm" data-act="reply" data-id="${esc(m.id)}" title="Reply" aria-label="Reply">${icon('Arrow', 'sm')}</button>` +
        (canEdit ? `<button class="icon-btn sm" data-act="edit" data-id="${esc(m.id)}" title="Edit" aria-label="Edit">${icon('Pencil', 'sm')}</button>` : '') +
        `<button class="icon-btn sm" data-act="delete" data-id="${esc(m.id)}" title="Delete" aria-label="Delete">${icon('Trash', 'sm')}</button></div>`;
  const meta = `<div class="meta">${m.edited ? 'Edited · ' : ''}${esc(clockTime(m.ts))}${m.mine ? statusMark(m.status) : ''}</div>`;
  const html =
    `<div class="msg ${m.mine ? 'mine' : 'theirs'}${cont ? ' cont' : ''} k-${esc(m.kind)}" id="m-${esc(m.id)}">${who}` +
    `<div class="msg-row">${messageBody(m, v)}${tools}</div>${reactionChips(m)}${meta}</div>`;
  if (fields !== null) messageCache.set(id, { fields, html });
  return html;
}

function messageItems(v, now) {
  const items = [];
  const messages = Array.isArray(v.messages) ? v.messages : [];
  const shared = v.id === ROOM || isGroup(v.id);
  if (messageCache.size > 2 * messages.length + 512) messageCache.clear();
  let prev = null;
  let prevDay = null;
  for (const m of messages) {
    const d = new Date(Number(m.ts) || 0);
    const day = `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
    if (day !== prevDay) {
      items.push({ key: 'd-' + day, html: `<div class="day-sep"><span>${esc(dayLabel(m.ts))}</span></div>` });
      prevDay = day;
      prev = null;
    }
    if (m.kind === 'sys') {
      items.push({ key: 'm-' + m.id, html: `<div class="sys-line" id="m-${esc(m.id)}">${esc(m.body)}</div>` });
      prev = null;
      continue;
    }
    const cont = !!prev && prev.sender === m.sender && Number(m.ts) - Number(prev.ts) < RUN_GAP_MS;
    const who = shared && !cont && !m.mine ? `<div class="sender">${esc((v.names && v.names[m.sender]) || 'Someone')}</div>` : '';
    const canEdit = m.mine && (m.kind === 'text' || m.kind === 'room') && now - Number(m.ts) < EDIT_WINDOW_MS;
    items.push({ key: 'm-' + m.id, html: messageHtml(m, v, cont, who, canEdit) });
    prev = m;
  }
  if (!messages.length) {
    items.push({
      key: 'empty',
      html:
        v.id === ROOM
          ? mascot('kor_party', 'The Here room', 'Everyone within two hops sees what you post here. Posts fade after an hour.')
          : mascot('kor_hi', 'Say hi', 'Messages are end-to-end encrypted and travel only over Bluetooth.'),
    });
  }
  return items;
}

function keepComposer() {
  const field = document.getElementById('compose');
  if (!field) return null;
  const focus = document.activeElement === field;
  return { text: field.value, focus, start: field.selectionStart, end: field.selectionEnd };
}

function convoHeader(v) {
  const id = v.id;
  const p = v.peer || {};
  let sub;
  if (id === ROOM) sub = 'Everyone within two hops · posts fade after an hour';
  else if (v.reachable) sub = Number(v.hops) > 1 ? `Reachable through the mesh, ${Number(v.hops)} hops` : 'Nearby now';
  else sub = 'Not in range: messages wait and send when you meet';
  if (id === ROOM) {
    return `<header class="convo-head"><img class="room-pic" src="assets/kor/room.webp" alt="" width="44" height="44"><div class="head-text"><b>Here</b><span>${esc(sub)}</span></div></header>`;
  }
  const more = `<button class="icon-btn" data-act="chat-menu" data-id="${esc(id)}" title="More" aria-label="More">${icon('More')}</button>`;
  if (isGroup(id)) {
    const g = v.group || {};
    let line;
    if (v.typing) line = 'someone is typing…';
    else if (g.active) {
      const n = Array.isArray(g.members) ? g.members.length : 0;
      const near = Number(g.reachable) || 0;
      line = `${n} member${n === 1 ? '' : 's'}${near ? ` · ${near} nearby` : ''}`;
    } else line = "You're no longer in this group";
    return (
      `<header class="convo-head"><button class="av-btn" data-act="members" data-id="${esc(id)}" aria-label="Members">${avatar(p, 44, !!v.reachable)}</button>` +
      `<div class="head-text"><button class="name-btn" data-act="members" data-id="${esc(id)}">${esc(p.name)}</button><span>${esc(line)}</span></div>` +
      `<button class="icon-btn" data-act="members" data-id="${esc(id)}" title="Members" aria-label="Members">${icon('Users')}</button>${more}</header>`
    );
  }
  const line = v.typing ? 'typing…' : sub;
  return (
    `<header class="convo-head"><button class="av-btn" data-act="person" data-id="${esc(id)}" aria-label="${esc(p.name || 'Person')}">${avatar(p, 44, !!v.reachable)}</button>` +
    `<div class="head-text"><button class="name-btn" data-act="person" data-id="${esc(id)}">${esc(p.name)}</button><span class="${v.reachable && !v.typing ? 'green' : ''}">${esc(line)}</span></div>` +
    `<button class="icon-btn" data-act="wave" data-id="${esc(id)}" title="Wave" aria-label="Wave">${icon('Wave')}</button>` +
    `<button class="icon-btn${Number(p.timer) ? ' on' : ''}" data-act="timer" data-id="${esc(id)}" title="Disappearing messages" aria-label="Disappearing messages">${icon('Timer')}</button>` +
    `<button class="icon-btn${p.verified ? ' on' : ''}" data-act="person" data-id="${esc(id)}" title="Safety code" aria-label="Safety code">${icon('Shield')}</button>${more}</header>`
  );
}

function requestBar(v) {
  if (v.id === ROOM || isGroup(v.id) || !v.request) return '';
  const messages = Array.isArray(v.messages) ? v.messages : [];
  if (!messages.some((m) => !m.mine)) return '';
  const p = v.peer || {};
  return (
    `<div class="request-bar"><p><b>${esc(p.name)}</b> wants to chat. They won't know you've read their messages until you accept.</p>` +
    `<button class="pill grey" data-act="block" data-id="${esc(v.id)}">Block</button><button class="pill blue" data-act="accept" data-id="${esc(v.id)}">Accept</button></div>`
  );
}

function pickerHtml() {
  const tab = ui.pickTab === 'stickers' ? 'stickers' : 'emoji';
  const body =
    tab === 'emoji'
      ? EMOJI_SETS.map(
          ([title, list]) =>
            `<h5>${title}</h5><div class="emoji-grid">${list.map((e) => `<button class="pick-emoji" data-act="put-emoji" data-v="${e}">${e}</button>`).join('')}</div>`,
        ).join('')
      : '<div class="sticker-grid">' +
        STICKERS.map(
          (s) =>
            `<button class="pick-sticker" data-act="sticker" data-v="${s.pose}" title="${s.label}"><img src="assets/sticker/${s.pose}_still.webp" alt="${s.label}" width="64" height="64"></button>`,
        ).join('') +
        '</div>';
  return (
    '<div class="picker"><div class="segment">' +
    `<button class="${tab === 'emoji' ? 'on' : ''}" data-act="pick-tab" data-v="emoji">Emoji</button>` +
    `<button class="${tab === 'stickers' ? 'on' : ''}" data-act="pick-tab" data-v="stickers">Stickers</button></div>` +
    `<div class="picker-body">${body}</div></div>`
  );
}

function composerHtml(v) {
  const id = v.id;
  const inactive = isGroup(id) && !(v.group && v.group.active);
  let placeholder;
  if (id === ROOM) placeholder = 'Post to everyone here';
  else if (isGroup(id)) placeholder = inactive ? 'You left this group' : 'Message ' + String((v.peer && v.peer.name) ?? '');
  else placeholder = v.reachable ? 'Message' : 'Message (sends when you meet)';
  let bar = '';
  const messages = Array.isArray(v.messages) ? v.messages : [];
  if (ui.editing) {
    bar = `<div class="compose-bar"><span>Editing message</span><button class="icon-btn sm" data-act="cancel-edit" title="Cancel" aria-label="Cancel edit">${icon('Close', 'sm')}</button></div>`;
  } else if (ui.reply) {
    const m = messages.find((x) => x.id === ui.reply);
    if (m) {
      const who = (v.names && v.names[m.sender]) || 'Someone';
      bar =
        `<div class="compose-bar"><span>Replying to <b>${esc(who)}</b>: ${esc(quoteLine(m))}</span>` +
        `<button class="icon-btn sm" data-act="cancel-reply" title="Cancel" aria-label="Cancel reply">${icon('Close', 'sm')}</button></div>`;
    }
  }
  const extras = hook('composerExtras');
  return (
    (ui.stickers ? pickerHtml() : '') +
    bar +
    '<div class="compose-row">' +
    `<button class="icon-btn${ui.stickers ? ' on' : ''}" data-act="stickers" title="Emoji and stickers" aria-label="Emoji and stickers">${icon('Smile')}</button>` +
    (extras ? extras(id, v) || '' : '') +
    `<textarea id="compose" rows="1" maxlength="${id === ROOM ? 500 : 2000}" placeholder="${esc(placeholder)}" aria-label="${esc(placeholder)}"${inactive ? ' disabled' : ''}></textarea>` +
    `<button class="send-btn" id="send" data-act="send" title="Send" aria-label="Send" disabled>${icon('Send')}</button></div>`
  );
}

function growField(field) {
  field.style.height = 'auto';
  field.style.height = Math.min(field.scrollHeight, 160) + 'px';
}

function updateSendButton() {
  const field = document.getElementById('compose');
  const send = document.getElementById('send');
  if (field && send) send.disabled = !field.value.trim();
}

// Draws the open conversation into #convo. keep: the composer's text, focus and selection to
// restore, or null to take the edited message's body or the draft. quiet: leave the focus alone
// (the search field has it).
function renderConvo(keep = null, quiet = false) {
  const box = document.getElementById('convo');
  if (!box) return;
  const id = ui.chat;
  const v = chatView;
  if (!id || !v || v.id !== id) {
    const html = mascot('kor_love', 'Pick a chat', 'Or find someone on the radar and wave.');
    if (box.__html !== html) {
      box.innerHTML = html;
      box.__html = html;
    }
    return;
  }
  const frameKey = 'frame:' + id;
  if (box.__html !== frameKey) {
    // Another conversation: the composer's text belongs to the previous one (its draft).
    keep = null;
    box.innerHTML =
      '<div class="card convo"><div id="convo-head"></div><div id="convo-request"></div>' +
      '<div class="scroll msgs" id="msgs"></div><div class="typing-line" id="typing-line" aria-live="polite"></div>' +
      '<div class="composer" id="composer"></div></div>';
    box.__html = frameKey;
  }
  const setPart = (part, html) => {
    const el = document.getElementById(part);
    if (el.__html !== html) {
      el.innerHTML = html;
      el.__html = html;
      return true;
    }
    return false;
  };
  setPart('convo-head', convoHeader(v));
  setPart('convo-request', requestBar(v));

  // Whether the list follows new messages is decided where the user left it: within 80 px of the
  // bottom. Pictures that finish loading later grow the list without a scroll event, so the
  // decision is kept from the last scroll rather than measured again now.
  const list = document.getElementById('msgs');
  const hadList = !!list.__blocks;
  if (!hadList) {
    list.addEventListener('scroll', () => {
      list.__follow = list.scrollHeight - list.scrollTop - list.clientHeight < 80;
    });
  }
  const follow = !hadList || list.__follow !== false;
  const offset = list.scrollTop;
  patchBlocks(list, messageItems(v, Date.now()));

  const p = v.peer || {};
  const typing = v.typing ? `${id === ROOM ? 'Someone' : String(p.name ?? 'Someone')} is typing…` : '';
  const line = document.getElementById('typing-line');
  if (line.textContent !== typing) line.textContent = typing;

  const composer = document.getElementById('composer');
  const pickerBody = composer.querySelector('.picker-body');
  const pickScroll = pickerBody ? pickerBody.scrollTop : ui.pickScroll || 0;
  const html = composerHtml(v);
  const changed = composer.__html !== html;
  if (changed) {
    composer.innerHTML = html;
    composer.__html = html;
  }
  const field = document.getElementById('compose');
  if (changed || !keep) {
    if (keep) {
      field.value = keep.text;
      if (keep.focus && !quiet) {
        field.focus();
        field.setSelectionRange(keep.start, keep.end);
      }
    } else if (ui.editing) {
      const m = (Array.isArray(v.messages) ? v.messages : []).find((x) => x.id === ui.editing);
      field.value = m ? String(m.body ?? '') : '';
      if (!quiet) field.focus();
    } else {
      field.value = ui.draft[id] || '';
    }
  }
  const body = composer.querySelector('.picker-body');
  if (body) {
    body.scrollTop = pickScroll;
    ui.pickScroll = pickScroll;
  }
  if (changed || !keep) growField(field);
  updateSendButton();
  // Last, once the composer has its height: the list's visible height depends on it.
  list.scrollTop = follow ? list.scrollHeight : offset;
  list.__follow = follow;
  if (follow) stickToBottom(list, 3);
}

// Messages off screen are laid out only when they come into view (app.css), so the list's height
// settles over the next frames: keep following the bottom until then, unless the user scrolled.
function stickToBottom(list, frames) {
  requestAnimationFrame(() => {
    if (!list.isConnected || list.__follow === false) return;
    list.scrollTop = list.scrollHeight;
    if (frames > 1) stickToBottom(list, frames - 1);
  });
}

function composerInput(field) {
  growField(field);
  updateSendButton();
  if (field.value.trim() && ui.tab === 'chats' && ui.chat && ui.chat !== ROOM) {
    call('typing', { convo: ui.chat }).catch((err) => console.warn('typing failed:', err));
  }
}

async function sendComposer() {
  const field = document.getElementById('compose');
  if (!field) return;
  const text = field.value.trim();
  if (!text) return;
  const convo = ui.tab === 'here' ? ROOM : ui.chat;
  field.value = '';
  if (convo) delete ui.draft[convo];
  growField(field);
  updateSendButton();
  if (ui.editing) {
    const id = ui.editing;
    ui.editing = null;
    renderConvo(keepComposer());
    await call('edit', { id, text });
  } else {
    const replyTo = ui.reply;
    ui.reply = null;
    if (replyTo) renderConvo(keepComposer());
    await call('send', { convo, kind: 'text', body: text, replyTo });
  }
}

function findMessage(id) {
  return ((chatView && Array.isArray(chatView.messages) && chatView.messages) || []).find((m) => m.id === id) || null;
}

ACTIONS.send = () => sendComposer();
ACTIONS.jump = (el) => scrollToMessage(el.dataset.id, 'smooth');
ACTIONS.stickers = () => {
  ui.stickers = !ui.stickers;
  renderConvo(keepComposer());
};
ACTIONS['pick-tab'] = (el) => {
  ui.pickTab = el.dataset.v;
  ui.pickScroll = 0;
  const body = document.querySelector('.picker-body');
  if (body) body.scrollTop = 0;
  renderConvo(keepComposer());
};
ACTIONS['put-emoji'] = (el) => {
  const field = document.getElementById('compose');
  if (!field || field.disabled) return;
  const e = el.dataset.v;
  const start = field.selectionStart;
  const end = field.selectionEnd;
  const next = field.value.slice(0, start) + e + field.value.slice(end);
  if (next.length > field.maxLength) return;
  field.value = next;
  field.focus();
  field.setSelectionRange(start + e.length, start + e.length);
  composerInput(field);
};
ACTIONS.sticker = async (el) => {
  const s = STICKERS.find((x) => x.pose === el.dataset.v);
  if (!s) return;
  ui.stickers = false;
  renderConvo(keepComposer());
  const convo = ui.tab === 'here' ? ROOM : ui.chat;
  await call('send', { convo, kind: 'sticker', body: `kor:${s.pose}\t${s.emoji}`, replyTo: null });
};
ACTIONS['react-pop'] = (el) => {
  closeReactPop();
  const pop = document.createElement('div');
  pop.className = 'react-pop';
  pop.innerHTML = QUICK.map((e) => `<button data-act="react" data-id="${esc(el.dataset.id)}" data-v="${e}" title="${e}" aria-label="React ${e}">${emojiArt(e)}</button>`).join('');
  document.body.appendChild(pop);
  const b = el.getBoundingClientRect();
  const w = pop.offsetWidth;
  const left = Math.max(8, Math.min(b.left + b.width / 2 - w / 2, window.innerWidth - w - 8));
  pop.style.left = `${left}px`;
  pop.style.top = `${Math.max(8, b.top - 52)}px`;
};
ACTIONS.react = async (el) => {
  closeReactPop();
  await call('react', { id: el.dataset.id, emoji: el.dataset.v });
};
ACTIONS.vote = (el) => call('react', { id: el.dataset.id, emoji: 'v:' + el.dataset.v });
ACTIONS.reply = (el) => {
  ui.reply = el.dataset.id;
  ui.editing = null;
  renderConvo(keepComposer());
  const field = document.getElementById('compose');
  if (field) field.focus();
};
ACTIONS['cancel-reply'] = () => {
  ui.reply = null;
  renderConvo(keepComposer());
};
ACTIONS.edit = (el) => {
  ui.editing = el.dataset.id;
  ui.reply = null;
  renderConvo(null);
};
ACTIONS['cancel-edit'] = () => {
  ui.editing = null;
  renderConvo({ text: '', focus: false, start: 0, end: 0 });
};
ACTIONS.delete = (el) => {
  const m = findMessage(el.dataset.id);
  ui.pendingDelete = el.dataset.id;
  if (m && m.mine) {
    confirmSheet('Delete message?', 'Delete it for everyone in this chat, or only on this laptop.', 'delete-me', 'Delete for me', [
      { label: 'Delete for everyone', act: 'delete-all' },
    ]);
  } else {
    confirmSheet('Delete message?', 'This removes it from this laptop only.', 'delete-me', 'Delete for me');
  }
};
ACTIONS['delete-me'] = async () => {
  closeSheet();
  await call('delete', { id: ui.pendingDelete, everyone: false });
};
ACTIONS['delete-all'] = async () => {
  closeSheet();
  await call('delete', { id: ui.pendingDelete, everyone: true });
};

const TIMER_OPTIONS = [
  [0, 'Off'],
  [300, '5 minutes'],
  [3600, '1 hour'],
  [86400, '1 day'],
  [604800, '1 week'],
];
ACTIONS.timer = (el) => {
  const id = el.dataset.id;
  const current = Number(chatView && chatView.id === id && chatView.peer && chatView.peer.timer) || 0;
  openSheet(
    closeButton() +
      '<h3 class="sheet-title">Disappearing messages</h3><p class="sheet-text">New messages in this chat delete themselves on both sides after this long.</p>' +
      '<div class="segment timers">' +
      TIMER_OPTIONS.map(([secs, label]) => `<button class="${secs === current ? 'on' : ''}" data-act="set-timer" data-id="${esc(id)}" data-v="${secs}">${label}</button>`).join('') +
      '</div>',
  );
};
ACTIONS['set-timer'] = async (el) => {
  closeSheet();
  await call('set_timer', { id: el.dataset.id, secs: Number(el.dataset.v) });
};

function chatMenu(button, id) {
  const c = (Array.isArray(S.chats) ? S.chats : []).find((x) => x.id === id) || { id };
  const items = [];
  const group = isGroup(id);
  if (group) {
    items.push({ label: 'Members', act: 'members', data: { id } });
    const v = chatView;
    if (v && v.id === id && v.group && v.group.active && v.group.admin === S.id) items.push({ label: 'Edit name and emoji', act: 'rename-group', data: { id } });
  }
  items.push({ label: 'Start a game', act: 'game-invite', data: { id } });
  items.push({ label: c.pinned ? 'Unpin' : 'Pin', act: 'flag', data: { id, flag: 'pinned', v: c.pinned ? '0' : '1' } });
  items.push({ label: c.archived ? 'Unarchive' : 'Archive', act: 'flag', data: { id, flag: 'archived', v: c.archived ? '0' : '1' } });
  items.push({ label: 'Clear chat', act: 'clear-chat', data: { id }, danger: true });
  const extras = hook('chatMenuExtras');
  if (extras) extras(id, items);
  items.push(group ? { label: 'Leave group', act: 'leave-group', data: { id }, danger: true } : { label: 'Block', act: 'block', data: { id }, danger: true });
  popMenu(button, items);
}

ACTIONS['row-menu'] = (el) => chatMenu(el, el.dataset.id);
ACTIONS['chat-menu'] = (el) => chatMenu(el, el.dataset.id);
ACTIONS.flag = async (el) => {
  const value = el.dataset.v === '1';
  const flag = el.dataset.flag;
  await call('set_flag', { id: el.dataset.id, flag, value });
  toast(flag === 'pinned' ? (value ? 'Pinned' : 'Unpinned') : value ? 'Archived' : 'Unarchived');
};
ACTIONS['clear-chat'] = (el) => {
  ui.pending = el.dataset.id;
  confirmSheet('Clear this chat?', "Every message in it is removed from this laptop. Nobody else's copy changes.", 'clear-now', 'Clear chat');
};
ACTIONS['clear-now'] = async () => {
  closeSheet();
  await call('clear_chat', { id: ui.pending });
};
ACTIONS['game-invite'] = (el) => {
  const invite = hook('gameInvite');
  if (invite) return invite(el.dataset.id);
  toast('Games are coming next');
  return null;
};

// ---- Profile, welcome and settings ------------------------------------------------------------

const GENDERS = [
  ['', 'Not specified'],
  ['m', 'Male'],
  ['f', 'Female'],
  ['x', 'Non-binary'],
];

const SETTINGS = [
  { key: 'appearance', icon: 'Sun', title: 'Appearance', sub: 'Light, dark or follow your computer' },
  { key: 'notifications', icon: 'Bluetooth', title: 'Notifications', sub: 'Alerts when Korvane is in the background' },
  { key: 'privacy', icon: 'Shield', title: 'Privacy & security', sub: 'Ghost mode, receipts, blocked people, your key' },
  { key: 'about', icon: 'Sparkle', title: 'This laptop', sub: 'Version, your ID, erase everything' },
];

const SWITCHES = {
  ghost: ['Ghost mode', "See who's around without showing up on anyone's radar", () => !(S.me && S.me.visible)],
  readReceipts: ['Read receipts', 'Let people you chat with see when you have read their messages', () => !!S.read_receipts],
  typing: ['Typing indicator', 'Show people when you are typing to them', () => !!S.typing_indicator],
  carry: ['Carry messages for others', 'Hold a few small sealed messages for people nearby until their friend comes in range', () => S.carry !== false],
  crossings: ['Remember crossed paths', 'Count how often you pass people this week (kept on this laptop only)', () => S.crossings !== false],
  notifications: ['Notifications', 'A desktop notification when a message arrives and Korvane is in the background', () => S.notifications !== false],
  stickerTint: ['Stickers in my colour', 'Kors you send are drawn in your avatar colour instead of Bluetooth blue', () => !!S.sticker_tint],
};

function formFrom(me) {
  const m = me || {};
  return {
    name: String(m.name ?? ''),
    status: String(m.status ?? ''),
    emoji: EMOJI.includes(m.emoji) ? m.emoji : '😎',
    color: Number.isInteger(m.color) ? m.color : 0,
    gender: typeof m.gender === 'string' ? m.gender : '',
    interests: Array.isArray(m.interests) ? m.interests.filter((x) => typeof x === 'string') : [],
    visible: m.visible,
  };
}

function switchRow(key) {
  const [title, text, isOn] = SWITCHES[key];
  const on = isOn();
  return (
    `<div class="switch-row"><div><b>${title}</b><span>${text}</span></div>` +
    `<button class="switch${on ? ' on' : ''}" role="switch" aria-checked="${on}" aria-label="${title}" data-act="toggle" data-key="${key}"></button></div>`
  );
}

function formHtml(f, full, label) {
  const emojis = EMOJI.map(
    (e) => `<button class="pick-av${f.emoji === e ? ' on' : ''}" data-act="f-emoji" data-v="${e}" aria-label="Avatar ${e}" aria-pressed="${f.emoji === e}">${emojiArt(e)}</button>`,
  ).join('');
  const colours = HUES.map(
    (h, i) =>
      `<button class="pick-colour${f.color === i ? ' on' : ''}" style="--h:${h}" data-act="f-color" data-v="${i}" title="Colour ${i + 1}" aria-label="Colour ${i + 1}" aria-pressed="${f.color === i}"></button>`,
  ).join('');
  let more = '';
  if (full) {
    more =
      '<div class="field"><span class="label">Interests (up to 5)</span><div class="chips">' +
      INTERESTS.map((it) => {
        const on = f.interests.includes(it.code);
        const pic = it.picture ? `<img src="assets/interest/${it.code}.webp" alt="" width="20" height="20">` : '';
        return `<button class="chip${on ? ' on' : ''}" data-act="f-interest" data-v="${it.code}" aria-pressed="${on}">${pic}${it.label}</button>`;
      }).join('') +
      '</div></div>' +
      '<label class="field"><span class="label">Gender</span><select id="f-gender">' +
      GENDERS.map(([v, l]) => `<option value="${v}"${f.gender === v ? ' selected' : ''}>${l}</option>`).join('') +
      '</select></label>';
  }
  return (
    `<div class="preview">${avatar(f, 64)}<div><b id="pv-name">${esc(f.name || 'Your name')}</b><span id="pv-status">${esc(f.status || 'How you appear to people nearby')}</span></div></div>` +
    `<label class="field"><span class="label">Name</span><input id="f-name" maxlength="32" placeholder="What should people call you?" value="${esc(f.name)}" autocomplete="off"></label>` +
    `<label class="field"><span class="label">Status</span><input id="f-status" maxlength="80" placeholder="Here for the music" value="${esc(f.status)}" autocomplete="off"></label>` +
    `<div class="field"><span class="label">Avatar</span><div class="av-grid">${emojis}</div></div>` +
    `<div class="field"><span class="label">Colour</span><div class="colour-row">${colours}</div></div>` +
    more +
    `<button class="pill blue wide" id="f-save" data-act="save-profile"${f.name.trim() ? '' : ' disabled'}>${label}</button>`
  );
}

function drawWelcome() {
  if (!ui.form) ui.form = formFrom(S.me);
  MAIN.html =
    '<div class="page welcome-page"><div class="card welcome">' +
    '<img class="welcome-kor" src="assets/kor/kor_hi.webp" alt="" width="140" height="140">' +
    '<h1 class="two-tone">Welcome to Korvane<span>Chat with people around you</span></h1>' +
    '<p class="muted">A messenger that works only over Bluetooth. No account, no phone number, no internet: your laptop talks straight to phones and laptops nearby, end-to-end encrypted.</p>' +
    formHtml(ui.form, false, "Let's go") +
    '</div></div>';
}

function renderProfile() {
  if (!S) return;
  if (!S.onboarded) {
    drawWelcome();
    return;
  }
  if (!ui.form) ui.form = formFrom(S.me);
  const extras = hook('profileExtras');
  MAIN.html =
    '<div class="page narrow"><div class="page-inner">' +
    `<button class="back" data-act="tab" data-tab="radar">${icon('Back', 'sm')}Radar</button>` +
    pageHead((S.me && S.me.name) || '', 'Your profile') +
    `<div class="card"><p class="muted">People nearby running Korvane see this card. It's signed with this laptop's key.</p>${formHtml(ui.form, true, 'Save profile')}</div>` +
    `<div class="card">${switchRow('ghost')}</div>` +
    (extras ? extras() || '' : '') +
    '</div></div>';
}

function formInput(field) {
  if (!ui.form) return;
  if (field.id === 'f-name') ui.form.name = field.value;
  else ui.form.status = field.value;
  const name = document.getElementById('pv-name');
  const status = document.getElementById('pv-status');
  if (name) name.textContent = ui.form.name || 'Your name';
  if (status) status.textContent = ui.form.status || 'How you appear to people nearby';
  const save = document.getElementById('f-save');
  if (save) save.disabled = !ui.form.name.trim();
}

function redrawForm() {
  if (S && !S.onboarded) drawWelcome();
  else renderProfile();
}

async function saveProfile() {
  const f = ui.form;
  if (!f) return;
  const name = f.name.trim();
  if (!name) return;
  const visible = S && S.me && typeof S.me.visible === 'boolean' ? S.me.visible : true;
  const me = { name, status: f.status.trim(), emoji: f.emoji, color: Number(f.color), gender: f.gender, interests: [...f.interests], visible };
  const first = !(S && S.onboarded);
  await call('set_profile', { me });
  ui.form = null;
  if (first) {
    ui.tab = 'radar';
    scheduleRefresh();
  } else {
    toast('Profile saved');
  }
}

async function loadPeople() {
  const people = await call('people');
  ui.people = Array.isArray(people) ? people : [];
  return ui.people;
}

function idGroups(id) {
  return (String(id ?? '').match(/.{1,4}/g) || []).join(' ');
}

function drawSettings() {
  const cat = SETTINGS.find((c) => c.key === ui.settings);
  const back = cat
    ? `<button class="back" data-act="settings" data-v="">${icon('Back', 'sm')}Settings</button>`
    : `<button class="back" data-act="tab" data-tab="radar">${icon('Back', 'sm')}Radar</button>`;
  let body;
  if (!cat) {
    body =
      '<div class="card list">' +
      SETTINGS.map(
        (c) =>
          `<button class="settings-row" data-act="settings" data-v="${c.key}"><span class="tint">${icon(c.icon)}</span><span class="row-text"><b>${c.title}</b><span>${c.sub}</span></span>${icon('Chevron', 'sm chev')}</button>`,
      ).join('') +
      '</div>';
  } else if (cat.key === 'appearance') {
    const theme = S.theme || 'system';
    body =
      '<div class="card"><h3>Theme</h3><p class="muted">Follow your computer, or pick one.</p><div class="segment">' +
      [
        ['light', 'Light'],
        ['dark', 'Dark'],
        ['system', 'Device'],
      ]
        .map(([v, l]) => `<button class="${theme === v ? 'on' : ''}" data-act="theme" data-v="${v}" aria-pressed="${theme === v}">${l}</button>`)
        .join('') +
      `</div></div><div class="card">${switchRow('stickerTint')}</div>`;
  } else if (cat.key === 'notifications') {
    body =
      `<div class="card">${switchRow('notifications')}</div>` +
      '<p class="note">Keep Korvane open (it can sit minimised) to stay reachable: like the phone app, it only works while it runs.</p>';
  } else if (cat.key === 'privacy') {
    const blocked = (ui.people || []).filter((p) => p.blocked);
    body =
      `<div class="card">${['ghost', 'readReceipts', 'typing', 'carry', 'crossings'].map(switchRow).join('')}</div>` +
      '<div class="card"><h3>Your key</h3><p class="muted">These six Kors are your key. Friends see the same ones when they check your safety code.</p>' +
      `<div class="safety-row">${safetyPics(S.key)}</div><span class="label">Your ID</span><code class="id">${esc(idGroups(S.id))}</code></div>` +
      '<div class="card"><h3>Blocked</h3>' +
      (blocked.length
        ? blocked
            .map(
              (p) =>
                `<div class="person-row">${avatar(p, 40)}<div class="row-text"><b>${esc(p.name)}</b></div><button class="pill grey" data-act="block" data-id="${esc(p.id)}">Unblock</button></div>`,
            )
            .join('')
        : '<p class="muted">Nobody. Block someone from their profile or a chat.</p>') +
      '</div>';
  } else {
    body =
      `<div class="card"><h3>Korvane for desktop ${esc(ui.version || '')}</h3>` +
      "<p class=\"muted\">Everything stays on this computer. There's no account and no server: Korvane only ever talks Bluetooth.</p>" +
      `<span class="label">Your ID</span><code class="id">${esc(idGroups(S.id))}</code>` +
      '<button class="pill red" data-act="wipe">Erase everything</button></div>';
  }
  MAIN.html =
    '<div class="page narrow"><div class="page-inner">' +
    back +
    pageHead(cat ? cat.title : 'Settings', cat ? '' : 'Korvane on this laptop') +
    body +
    '</div></div>';
}

ACTIONS['f-emoji'] = (el) => {
  if (!ui.form) return;
  ui.form.emoji = el.dataset.v;
  redrawForm();
};
ACTIONS['f-color'] = (el) => {
  if (!ui.form) return;
  ui.form.color = Number(el.dataset.v);
  redrawForm();
};
ACTIONS['f-interest'] = (el) => {
  if (!ui.form) return;
  const code = el.dataset.v;
  const list = ui.form.interests;
  if (list.includes(code)) list.splice(list.indexOf(code), 1);
  else if (list.length < 5) list.push(code);
  else toast('Up to five interests');
  renderProfile();
};
ACTIONS['save-profile'] = () => saveProfile();
ACTIONS.toggle = async (el) => {
  const key = el.dataset.key;
  if (key === 'ghost') {
    ui.form = null;
    const me = { ...(S.me || {}) };
    const wasVisible = me.visible !== false;
    me.visible = !wasVisible;
    await call('set_profile', { me });
    toast(wasVisible ? 'Ghost mode on' : 'Ghost mode off');
    return;
  }
  const sw = SWITCHES[key];
  if (!sw) return;
  await call('set_pref', { key, value: sw[2]() ? '0' : '1' });
};
ACTIONS.theme = (el) => call('set_pref', { key: 'theme', value: el.dataset.v });
ACTIONS.settings = async (el) => {
  ui.settings = el.dataset.v || null;
  if (ui.settings === 'privacy') await loadPeople();
  render();
};
ACTIONS.wipe = () =>
  confirmSheet(
    'Erase everything?',
    'Every chat, every person you have met and this laptop\'s identity are deleted. People will see you as someone new. This cannot be undone.',
    'wipe-now',
    'Erase everything',
  );
ACTIONS['wipe-now'] = async () => {
  closeSheet();
  await call('wipe');
};

// ---- Group sheets -----------------------------------------------------------------------------

const MAX_PICKS = 31;

function groupSheet(mode, groupId) {
  const f = ui.gform;
  const title = mode === 'new' ? 'New group' : mode === 'add' ? 'Add people' : 'Edit group';
  let html = closeButton() + `<h3 class="sheet-title">${title}</h3>`;
  if (mode === 'new') html += '<p class="sheet-text">Everyone in a group gets each message sealed just for them. Up to 32 people.</p>';
  if (mode === 'new' || mode === 'rename') {
    html +=
      `<label class="field"><span class="label">Name</span><input id="g-name" maxlength="40" placeholder="Lunch crew" value="${esc(f.name)}" autocomplete="off"></label>` +
      '<div class="field"><span class="label">Emoji</span><div class="av-grid">' +
      ['👥', ...EMOJI]
        .map((e) => `<button class="pick-av${f.emoji === e ? ' on' : ''}" data-act="g-emoji" data-v="${e}" aria-label="Emoji ${e}" aria-pressed="${f.emoji === e}">${emojiArt(e)}</button>`)
        .join('') +
      '</div></div>';
  }
  if (mode === 'new' || mode === 'add') {
    const members = new Set(
      mode === 'add' && chatView && chatView.id === groupId && chatView.group && Array.isArray(chatView.group.members)
        ? chatView.group.members.map((m) => m.id)
        : [],
    );
    const people = (ui.people || []).filter((p) => !p.blocked && !members.has(p.id));
    html +=
      `<div class="field"><span class="label">${mode === 'new' ? 'Who' : 'Add people'} (${f.members.length} picked, up to ${MAX_PICKS})</span>` +
      (people.length
        ? '<div class="pick-list">' +
          people
            .map((p) => {
              const on = f.members.includes(p.id);
              return `<button class="pick-person${on ? ' on' : ''}" data-act="g-pick" data-id="${esc(p.id)}" aria-pressed="${on}">${avatar(p, 36)}<span class="pp-name">${esc(p.name)}</span>${on ? icon('Check', 'sm tick') : ''}</button>`;
            })
            .join('') +
          '</div>'
        : '<p class="muted">People you meet on the radar show up here.</p>') +
      '</div>';
  }
  const label = mode === 'new' ? 'Create group' : mode === 'add' ? 'Add' : 'Save';
  const disabled = mode !== 'rename' && !f.members.length;
  html += `<button class="pill blue wide" data-act="g-save" data-mode="${mode}" data-id="${esc(groupId || '')}"${disabled ? ' disabled' : ''}>${label}</button>`;
  openSheet(html, true);
  ui.gmode = { mode, id: groupId };
}

function redrawGroupSheet() {
  if (!ui.gmode) return;
  const body = document.querySelector('.pick-list');
  const offset = body ? body.scrollTop : 0;
  groupSheet(ui.gmode.mode, ui.gmode.id);
  const fresh = document.querySelector('.pick-list');
  if (fresh) fresh.scrollTop = offset;
}

ACTIONS['new-group'] = async () => {
  await loadPeople();
  ui.gform = { name: '', emoji: '👥', members: [] };
  groupSheet('new', null);
};
ACTIONS['add-people'] = async (el) => {
  await loadPeople();
  ui.gform = { name: '', emoji: '', members: [] };
  groupSheet('add', el.dataset.id);
};
ACTIONS['rename-group'] = (el) => {
  const id = el.dataset.id;
  const p = chatView && chatView.id === id ? chatView.peer || {} : ((S.chats || []).find((c) => c.id === id) || {});
  ui.gform = { name: String(p.name ?? ''), emoji: p.emoji || '👥', members: [] };
  groupSheet('rename', id);
};
ACTIONS['g-pick'] = (el) => {
  const f = ui.gform;
  const id = el.dataset.id;
  const at = f.members.indexOf(id);
  if (at >= 0) f.members.splice(at, 1);
  else if (f.members.length < MAX_PICKS) f.members.push(id);
  redrawGroupSheet();
};
ACTIONS['g-emoji'] = (el) => {
  ui.gform.emoji = el.dataset.v;
  redrawGroupSheet();
};
ACTIONS['g-save'] = async (el) => {
  const f = ui.gform;
  const mode = el.dataset.mode;
  const id = el.dataset.id;
  closeSheet();
  if (mode === 'new') {
    const gid = await call('create_group', { name: f.name, emoji: f.emoji, members: [...f.members] });
    if (typeof gid === 'string' && gid) await openChat(gid);
  } else if (mode === 'add') {
    await call('add_to_group', { id, people: [...f.members] });
  } else {
    await call('rename_group', { id, name: f.name, emoji: f.emoji });
  }
};
ACTIONS.members = (el) => {
  const id = el.dataset.id;
  const v = chatView;
  if (!v || v.id !== id || !v.group) return;
  const g = v.group;
  const admin = g.admin === S.id && !!g.active;
  const members = Array.isArray(g.members) ? g.members : [];
  const near = Number(g.reachable) || 0;
  const p = v.peer || {};
  const rows = members
    .map(
      (m) =>
        `<div class="person-row">${avatar(m, 40)}<div class="row-text"><b>${esc(m.name)}</b>${m.id === g.admin ? '<span>Admin</span>' : ''}</div>` +
        (admin && m.id !== S.id ? `<button class="pill grey" data-act="remove-member" data-id="${esc(id)}" data-member="${esc(m.id)}">Remove</button>` : '') +
        '</div>',
    )
    .join('');
  let buttons = '';
  if (admin) {
    buttons +=
      `<button class="pill grey" data-act="add-people" data-id="${esc(id)}">${icon('Plus', 'sm')}Add people</button>` +
      `<button class="pill grey" data-act="rename-group" data-id="${esc(id)}">${icon('Pencil', 'sm')}Edit</button>`;
  }
  if (g.active) buttons += `<button class="pill red" data-act="leave-group" data-id="${esc(id)}">Leave group</button>`;
  openSheet(
    closeButton() +
      `<div class="person-head">${avatar(p, 80)}<h2>${esc(p.name)}</h2><p class="muted">${members.length} members${near ? ` · ${near} nearby` : ''}</p></div>` +
      `<h3>Members</h3><div class="people">${rows}</div><div class="sheet-buttons">${buttons}</div>`,
    true,
  );
};
ACTIONS['remove-member'] = async (el) => {
  await call('remove_from_group', { id: el.dataset.id, member: el.dataset.member });
  closeSheet();
};
ACTIONS['leave-group'] = (el) => {
  ui.pending = el.dataset.id;
  confirmSheet('Leave this group?', 'You stop getting its messages. If you are the admin, the next member takes over.', 'leave-now', 'Leave group');
};
ACTIONS['leave-now'] = async () => {
  closeSheet();
  await call('leave_group', { id: ui.pending });
  toast('You left the group');
};

// ---- Start ------------------------------------------------------------------------------------

async function start() {
  if (T && T.event && typeof T.event.listen === 'function') T.event.listen('changed', scheduleRefresh);
  darkQuery.addEventListener('change', applyTheme);
  try {
    const about = await call('about');
    ui.version = (about && typeof about.version === 'string' && about.version) || '';
  } catch {
    ui.version = '';
  }
  // A failed first refresh still starts the timer: the page stays hidden until one succeeds.
  await scheduleRefresh();
  setInterval(scheduleRefresh, 15000);
}

// The feature files load after this one; start once every deferred script has run.
document.addEventListener('DOMContentLoaded', () => {
  start();
});
