// Korvane's page shell: the command bridge, the page state, the refresh cycle, the single click
// handler, toast, sheet, menus and keyboard, the rail and navigation. The core screens live in
// radar.js, chats.js, profile.js and groups.js; the feature files follow them. The native side
// owns all state; the page draws snapshots of it and sends each action back as a named command.
//
// The page's classic deferred scripts share these globals with no build step, and run in the
// order index.html lists them, this file first. The core screens' files add their actions to
// ACTIONS and their draw functions are called by `render` at draw time. The feature files fill
// the hooks by declaring functions of the hook's name, so every hook is looked up at call time,
// and they wrap `render` by reassigning it.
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
  // A wipe ends with the program starting again: the lost connection that follows is expected.
  if (cmd === 'wipe') link.restarting = true;
  return T.invoke(cmd, args).then(
    (value) => {
      // Answered: the program is there after all, and a snapshot of its own redraws the page.
      if (link.gone) {
        link.gone = false;
        scheduleRefresh();
      }
      return value;
    },
    (err) => {
      noteCallFailed(err);
      throw err;
    },
  );
}

function ext(module, action, args = {}) {
  return call('ext', { module, action, args });
}

// ---- The program gone -------------------------------------------------------------------------

// In a browser the page can outlive the program. The bridge says when its event stream was lost
// and when it is back; lost, with a call failing for want of an answer, means the program has
// stopped. The page then says so, tells how to start again, and draws nobody in reach: what the
// last snapshot said of who is near no longer holds. A program started again has a new key and
// refuses every call of a page opened before (the host's refusal below): the page then says that
// Korvane runs again and that the address it printed this time is the one to open.
const UNANSWERED = ['Korvane is not responding', 'Korvane is shutting down'];
const REFUSED = 'Open Korvane from the address it printed when it started';
// gone: false, 'stopped' or 'again' (running again, under a new address).
const link = { lost: false, gone: false, restarting: false };

function noteCallFailed(err) {
  if (!link.lost || link.restarting || typeof err !== 'string') return;
  let now = null;
  if (err.startsWith(REFUSED)) now = 'again';
  else if (!link.gone && UNANSWERED.some((t) => err.startsWith(t))) now = 'stopped';
  if (!now || link.gone === now) return;
  link.gone = now;
  if (S) {
    const chats = Array.isArray(S.chats) ? S.chats.map((c) => ({ ...c, reachable: false })) : S.chats;
    S = { ...S, mesh_count: 0, nearby: [], chats };
  }
  if (chatView) chatView = { ...chatView, reachable: false, typing: false };
  render();
}

function noteLink(payload) {
  const up = !!(payload && payload.up);
  link.lost = !up;
  if (up) {
    // The `changed` that follows redraws the page from the program's own snapshot.
    link.gone = false;
    link.restarting = false;
    return;
  }
  // A call that finds out whether the program is still there.
  scheduleRefresh();
}

// What the bar above the window and the rail's radio card say in each state.
const GONE = {
  stopped: {
    title: 'Korvane has stopped',
    text: 'Nothing is sent or received until it runs again. Start Korvane, then open the address it prints.',
    rail: 'Start it, then open the address it prints',
    radar: 'Korvane has stopped: nobody is found until it runs again',
  },
  again: {
    title: 'Korvane runs again',
    text: 'It started again with a new key, so this page can no longer reach it. Open the new address it printed.',
    rail: 'Open the new address it printed',
    radar: 'This page no longer reaches Korvane: open the new address it printed',
  },
};

function drawGone() {
  let bar = document.getElementById('gone');
  const said = link.gone ? GONE[link.gone] : null;
  if (!said) {
    if (bar) bar.remove();
    noteBarHeight();
    return;
  }
  if (bar && bar.dataset.state === link.gone) return;
  if (!bar) {
    bar = document.createElement('div');
    bar.id = 'gone';
    bar.className = 'gone-bar';
    bar.setAttribute('role', 'alert');
    // Its own row above the window: it covers nothing.
    document.body.insertBefore(bar, document.body.firstChild);
  }
  bar.dataset.state = link.gone;
  bar.innerHTML = `<b>${esc(said.title)}</b><span>${esc(said.text)}</span>`;
  noteBarHeight();
}

// The room the bar takes above the window, for what is sized by the window's height (app.css).
function noteBarHeight() {
  const bar = document.getElementById('gone');
  const h = bar ? Math.ceil(bar.getBoundingClientRect().bottom) : 0;
  const value = `${h}px`;
  if (document.documentElement.style.getPropertyValue('--bar') !== value) document.documentElement.style.setProperty('--bar', value);
}
window.addEventListener('resize', noteBarHeight);

// A command the user asked for whose refusal is a sentence for them ("That chat doesn't exist."):
// shown in the toast, as the feature screens show theirs, and logged. True when the command went
// through.
async function callOrSay(cmd, args = {}) {
  try {
    await call(cmd, args);
    return true;
  } catch (err) {
    console.warn(`${cmd} refused:`, err);
    toast(String(err));
    return false;
  }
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

// A name a peer chose (a person's, a group's, a file's), as the page draws it: without control
// characters and without the format characters that draw nothing yet turn the text round or hide
// part of it (direction marks, embeddings, overrides and isolates, invisible separators, the word
// joiner, the soft hyphen, the byte-order mark). The zero-width joiners of emoji stay. The back
// end keeps file names without them too, so a file shows the name it is saved under.
const HIDDEN_IN_NAMES = /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u180e\u200b\u200e\u200f\u202a-\u202e\u2060-\u2064\u2066-\u206f\ufeff\ufff9-\ufffb]/g;
function plainName(text) {
  if (text === null || text === undefined) return '';
  return String(text).replace(HIDDEN_IN_NAMES, '');
}
// A peer's name as HTML.
const escName = (text) => esc(plainName(text));

// A file's name as the page draws it: a name as above, with every run of blank-looking characters
// (spaces, no-break spaces, the Braille blank, the fillers that show nothing where a letter stands)
// as one space and none at its ends. The back end keeps and saves names the same way, so a name
// padded out to hide its real type shows that type, and shows the name it is saved under.
const BLANK_RUNS = /[\s\u115f\u1160\u17b4\u17b5\u2800\u3164\uffa0\u{1d159}\u{1d173}-\u{1d17a}\u{1bca0}-\u{1bca3}]+/gu;
function fileName(text) {
  return plainName(text).replace(BLANK_RUNS, ' ').trim();
}

// A person's name wherever the page draws it or writes it into a sentence: as a name above, and
// "Someone" (or `nobody`) when nothing of it shows once its hidden characters, its blank-looking
// runs and the characters that only join or vary their neighbours are dropped, so that no sheet,
// row or line names nobody. The back end names such a person the same way in what it writes.
const SHOWS_NOTHING = /^[\s\u115f\u1160\u17b4\u17b5\u2800\u3164\uffa0\u{1d159}\u{1d173}-\u{1d17a}\u{1bca0}-\u{1bca3}\u034f\u180b-\u180f\u200c\u200d\ufe00-\ufe0f\u{e0000}-\u{e007f}\u{e0100}-\u{e01ef}]*$/u;
function shownName(text, nobody = 'Someone') {
  const name = plainName(text);
  return SHOWS_NOTHING.test(name) ? nobody : name;
}
// The same as HTML.
const escShown = (text, nobody) => esc(shownName(text, nobody));

// A sentence the program wrote (a refusal, an answer) as the page shows it: plain text, without
// the direction and hidden characters a name inside it may have brought, so that no peer chooses
// how the program's words read.
function plainSentence(text) {
  return plainName(String(text ?? '').replace(/[\t\n\r]+/g, ' ')).trim();
}

// A file's name as HTML for an element of class `fname`: its start and its end apart, so that
// where the name is too long for its place the start gives way to "…" and the end stays in view:
// the extension, the type Save gives the file, with a few characters before it. The whole name
// takes one direction, from its first letter (a Hebrew or Arabic name reads right to left), and
// both parts are laid out in it; the name is cut in two only where each part, drawn on its own in
// that direction, reads as it does within the whole (nameCuts). A name without an extension, or
// with no such place, is one part that ends in "…" as other texts do.
const NAME_END_CHARS = 4;
const NAME_END_MOST = 24;
const RIGHT_TO_LEFT = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc\u{10800}-\u{10fff}\u{1e800}-\u{1efff}]/u;
function fileNameHtml(text) {
  const name = fileName(text);
  const chars = graphemes(name);
  const kinds = chars.map(bidiKind);
  const rtl = kinds.find((k) => k === 'L' || k === 'R') === 'R';
  const dir = rtl ? 'rtl' : 'ltr';
  const part = (cls, t) => `<bdi class="${cls}" dir="${dir}">${esc(t)}</bdi>`;
  const whole = (inner) => `<bdi class="fname-in" dir="${dir}">${inner}</bdi>`;
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return whole(part('fname-start', name));
  // Where the cut would go: a few characters before the extension, or a long extension's last 24
  // code units; in characters.
  let units = 0;
  let wanted = chars.length;
  if (name.length - dot > NAME_END_MOST) {
    while (wanted > 0 && units + chars[wanted - 1].length <= NAME_END_MOST) units += chars[--wanted].length;
  } else {
    let at = 0;
    let dotAt = 0;
    for (; dotAt < chars.length && at < dot; dotAt++) at += chars[dotAt].length;
    wanted = Math.max(0, dotAt - NAME_END_CHARS);
  }
  let cut = wanted;
  if (kinds.includes('R')) {
    // Of the places that keep the reading, the nearest one before the wanted cut, else after it.
    const cuts = nameCuts(chars, kinds, rtl);
    const before = cuts.filter((j) => j <= wanted);
    const after = cuts.filter((j) => j > wanted);
    cut = before.length ? before[before.length - 1] : after.length ? after[0] : -1;
    if (cut < 0) return whole(part('fname-start', name));
  }
  return whole(part('fname-start', chars.slice(0, cut).join('')) + part('fname-end', chars.slice(cut).join('')));
}

// The direction a name reads in, from its first letter: 'rtl' for a Hebrew or Arabic one.
function nameDirection(text) {
  for (const ch of graphemes(String(text ?? ''))) {
    const kind = bidiKind(ch);
    if (kind === 'L' || kind === 'R') return kind === 'R' ? 'rtl' : 'ltr';
  }
  return 'ltr';
}

// A character's part in how a line of mixed directions is ordered: 'R' a right-to-left letter,
// 'L' any other letter, 'N' a digit (whose side the letters before it decide), '' the rest
// (spaces and punctuation, which take the side of what is around them).
const LETTER = /^\p{L}/u;
const DIGIT = /^\p{Nd}/u;
function bidiKind(ch) {
  if (DIGIT.test(ch)) return 'N';
  if (!LETTER.test(ch)) return '';
  return RIGHT_TO_LEFT.test(ch) ? 'R' : 'L';
}

// The places (indices into `chars`) where a name of direction `rtl` can be cut into a start and
// an end, each drawn in its own isolate of that direction and laid out in it, with every character
// where it is in the whole name. Such an end has no right-to-left letter and no digit before its
// first letter (the letters before the cut would decide that digit's side); in a right-to-left
// name, an end that starts with a letter (past any punctuation) follows a start whose last letter
// is a right-to-left one, so that the run of left-to-right text it starts is not split, and does
// not follow a digit directly. Signs that join a number (currency, percent, degree) are not parted
// from the digit they follow. A pair of brackets is never parted: the browser gives both brackets
// one side, taken from what they hold and what comes before them, and a bracket left alone takes
// the side of its neighbours instead, so "Invoice חשבונית (1).pdf" cut inside its brackets would
// be drawn "Invoice 1) חשבונית).pdf".
const NUMBER_SIGN = /^[#$%\u00a2-\u00a5\u00b0\u00b1\u0609\u060a\u066a\u09f2\u09f3\u0e3f\u17db\u2030-\u2034\u20a0-\u20cf\u212e\u2213\ufe5f\ufe69\ufe6a\uff03-\uff05\uffe0\uffe1\uffe5\uffe6]/u;
function nameCuts(chars, kinds, rtl) {
  const n = chars.length;
  // first[j]: the first kind other than '' from j on; noRight[j]: no 'R' from j on.
  const first = new Array(n + 1).fill('');
  const noRight = new Array(n + 1).fill(true);
  for (let j = n - 1; j >= 0; j--) {
    first[j] = kinds[j] || first[j + 1];
    noRight[j] = noRight[j + 1] && kinds[j] !== 'R';
  }
  const inPair = bracketed(chars);
  const cuts = [];
  let lastLetter = '';
  for (let j = 1; j < n; j++) {
    if (kinds[j - 1] === 'L' || kinds[j - 1] === 'R') lastLetter = kinds[j - 1];
    if (!noRight[j] || first[j] === 'N' || inPair[j]) continue;
    if (rtl && first[j] === 'L' && (lastLetter !== 'R' || (kinds[j - 1] === 'N' && kinds[j] === 'L'))) continue;
    if (NUMBER_SIGN.test(chars[j])) {
      let k = j - 1;
      while (k >= 0 && NUMBER_SIGN.test(chars[k])) k--;
      if (k >= 0 && kinds[k] === 'N') continue;
    }
    cuts.push(j);
  }
  return cuts;
}

// The brackets a line's order pairs (each opening one with its closing one), and which cuts of
// `chars` fall inside a pair: inside[j] when some pair opens before j and closes at or after it.
// Pairs are found as the browser finds them: a closing bracket pairs with the nearest opening one
// of its kind still open, which closes every one opened after it; one that finds none pairs with
// nothing; past 63 brackets open at once no more pairs are found. The two angle brackets of U+2329
// and U+3008 (and their closing ones) are one kind.
const BRACKET_PAIRS = '()[]{}༺༻༼༽᚛᚜⁅⁆⁽⁾₍₎⌈⌉⌊⌋〈〉❨❩❪❫❬❭❮❯❰❱❲❳❴❵⟅⟆⟦⟧⟨⟩⟪⟫⟬⟭⟮⟯⦃⦄⦅⦆⦇⦈⦉⦊⦋⦌⦍⦐⦏⦎⦑⦒⦓⦔⦕⦖⦗⦘⧘⧙⧚⧛⧼⧽⸢⸣⸤⸥⸦⸧⸨⸩⹕⹖⹗⹘⹙⹚⹛⹜〈〉《》「」『』【】〔〕〖〗〘〙〚〛﹙﹚﹛﹜﹝﹞（）［］｛｝｟｠｢｣';
const BRACKET_SAME = { '\u2329': '\u3008', '\u232a': '\u3009' };
const MOST_OPEN_BRACKETS = 63;
function bracketed(chars) {
  const inside = new Array(chars.length + 1).fill(false);
  const open = [];
  for (let j = 0; j < chars.length; j++) {
    const ch = BRACKET_SAME[chars[j][0]] ?? chars[j][0];
    const at = BRACKET_PAIRS.indexOf(ch);
    if (at < 0) continue;
    if (at % 2 === 0) {
      if (open.length === MOST_OPEN_BRACKETS) break;
      open.push({ closing: BRACKET_PAIRS[at + 1], from: j });
      continue;
    }
    const k = open.findLastIndex((o) => o.closing === ch);
    if (k < 0) continue;
    for (let i = open[k].from + 1; i <= j; i++) inside[i] = true;
    open.length = k;
  }
  return inside;
}

// A text's user-perceived characters (an emoji with its joiners and modifiers is one).
const GRAPHEMES = typeof Intl === 'object' && typeof Intl.Segmenter === 'function' ? new Intl.Segmenter('en', { granularity: 'grapheme' }) : null;
function graphemes(text) {
  return GRAPHEMES ? Array.from(GRAPHEMES.segment(text), (s) => s.segment) : Array.from(text);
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

// The toast sits centred 26 px above the window's foot, or, while a conversation's composer is on
// screen, centred just above the composer (kept 8 px inside the window), so that it never covers
// the buttons the user is about to press. Over an open sheet, whose actions sit at its foot, it
// goes to the window's top instead.
function placeToast(el) {
  const over = sheetIsOpen();
  el.classList.toggle('top', over);
  if (over) {
    el.style.bottom = '';
    el.style.left = '';
    return;
  }
  const composer = document.getElementById('composer');
  const r = composer && composer.isConnected ? composer.getBoundingClientRect() : null;
  if (!r || !r.height || r.top >= window.innerHeight) {
    el.style.bottom = '';
    el.style.left = '';
    return;
  }
  const half = el.offsetWidth / 2;
  const centre = Math.min(Math.max(r.left + r.width / 2, 8 + half), window.innerWidth - 8 - half);
  el.style.bottom = `${Math.round(Math.max(26, window.innerHeight - r.top + 8))}px`;
  el.style.left = `${Math.round(centre)}px`;
}

function placeShownToast() {
  const el = document.getElementById('toast');
  if (el && !el.hidden) placeToast(el);
}

// A window that changed size places a shown toast again.
window.addEventListener('resize', placeShownToast);

let toastTimer = null;
function toast(text) {
  const el = document.getElementById('toast');
  el.textContent = plainSentence(text);
  el.hidden = false;
  placeToast(el);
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
  placeShownToast();
}

function closeSheet() {
  const sheet = document.getElementById('sheet');
  sheet.hidden = true;
  sheet.innerHTML = '';
  placeShownToast();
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

const SCROLLERS = '.page, .scroll, .people, .picker-body, .board-list, .pick-list, .gm-stage, .gm-panel, .gm-table-card, .gm-stage-col';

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
  drawGone();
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
  readRoomOnScreen();
  // A sentence still shown moves with the screen: to the composer drawn now, or the window's foot.
  placeShownToast();
}

// Room posts are read as they are shown: while the Room is on screen in a page that is not
// hidden, the Here count is 0 and posts that arrive are marked read at once.
function roomOnScreen() {
  return !!S && !!S.onboarded && ui.tab === 'here' && ui.here !== 'board' && ui.chat === ROOM && document.visibilityState !== 'hidden';
}

let roomReadFor = null;  // the snapshot whose unread room posts were last marked read

function readRoomOnScreen() {
  if (!roomOnScreen() || roomReadFor === S) return;
  const room = (Array.isArray(S.chats) ? S.chats : []).find((c) => c.id === ROOM);
  if (!room || !(Number(room.unread) > 0)) return;
  roomReadFor = S;
  call('open_chat', { id: ROOM }).catch((err) => console.warn('marking the room read failed:', err));
}

document.addEventListener('visibilitychange', () => render());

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
    if (c.id === ROOM) roomUnread = roomOnScreen() ? 0 : Number(c.unread) || 0;
    else unread += Number(c.unread) || 0;
  }
  const games = Number(S.ext && S.ext.games && S.ext.games.waiting) || 0;
  const nav = [
    ['radar', 'Radar', 'Radar', 0],
    ['chats', 'Chat', 'Chats', unread],
    ['here', 'Users', 'Here', roomUnread],
    ['games', 'Games', 'Games', games],
  ];
  const on = S.radio === 'Looking for people nearby' && !link.gone;
  const visible = !!(S.me && S.me.visible);
  const mesh = Number(S.mesh_count) || 0;
  let line = visible ? (mesh !== 0 ? `${mesh} in reach` : 'On the air') : 'Ghost mode';
  let radio = S.radio || 'Starting Bluetooth…';
  if (link.gone) {
    line = GONE[link.gone].title;
    radio = GONE[link.gone].rail;
  }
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
    `<div class="radio-card"><i class="dot${on ? ' on' : ''}"></i><div class="radio-text"><b>${esc(line)}</b><span>${esc(radio)}</span></div></div>`;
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

// Each tab or chat the user goes to: only the last one asked for is shown once its answers come.
let navigation = 0;

// The conversation a tab or chat shows: fetched, or when the program does not answer, the view the
// page last had of it. Null when there is neither: the refusal is told, and the page stays where
// it was.
async function fetchView(id) {
  try {
    return await call('chat', { id });
  } catch (err) {
    console.warn('chat failed:', err);
    toast(String(err));
    return chatView && chatView.id === id ? chatView : null;
  }
}

// A failed call never leaves the page's state and its screen apart: a tab shows what the page
// last knew, and one whose conversation it does not have is not shown (the page says why).
async function goTab(tab) {
  saveDraft();
  const chat = tab === 'here' ? ROOM : tab === 'chats' && ui.chat !== ROOM ? ui.chat : null;
  const mine = ++navigation;
  if (chat) {
    const view = await fetchView(chat);
    if (mine !== navigation) return;
    if (!view) {
      render();
      return;
    }
    ui.tab = tab;
    ui.chat = chat;
    chatView = view;
    render();
    // Read on screen even when the program could not save it: the refusal is told.
    await callOrSay('open_chat', { id: chat });
    return;
  }
  ui.tab = tab;
  if (tab === 'chats') ui.chat = null;
  if (tab === 'profile') ui.form = formFrom(S.me);
  if (tab === 'settings') ui.settings = null;
  render();
  if (tab !== 'chats') await call('open_chat', { id: null });
}

async function openChat(id, jump) {
  closeSheet();
  const mine = ++navigation;
  const view = await fetchView(id);
  if (mine !== navigation) return;
  if (!view) {
    render();
    return;
  }
  ui.tab = id === ROOM ? 'here' : 'chats';
  if (id === ROOM) ui.here = 'room';
  if (ui.chat && ui.chat !== id) saveDraft();
  ui.chat = id;
  ui.reply = null;
  ui.editing = null;
  ui.stickers = false;
  chatView = view;
  // The chat opens even when its reading could not be saved; the refusal is told.
  await callOrSay('open_chat', { id });
  render();
  const field = document.getElementById('compose');
  if (field && !field.disabled) field.focus();
  if (jump) setTimeout(() => scrollToMessage(jump, 'auto'), 60);
}

// A chat shows its newest 400 messages: a quote or a search hit that names an older one (or one
// no longer here) has nothing to scroll to, and says so rather than leaving the chat as it was.
const NOT_SHOWN = "That message isn't shown here: this chat shows its newest 400 messages";

function scrollToMessage(id, behavior) {
  const el = document.getElementById('m-' + id);
  if (el) el.scrollIntoView({ block: 'center', behavior });
  else toast(NOT_SHOWN);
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
  // An action whose refusal is for the user shows it itself (callOrSay); any other failure is
  // logged, never left unhandled.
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
// The Room is shown with its conversation fetched, or the one the page last had (fetchView).
ACTIONS['here-tab'] = async (el) => {
  const here = el.dataset.v === 'board' ? 'board' : 'room';
  if (here === 'room') {
    const mine = ++navigation;
    const view = await fetchView(ROOM);
    if (mine !== navigation || ui.tab !== 'here') return;
    if (!view) {
      render();
      return;
    }
    if (ui.chat === ROOM) chatView = view;
  }
  ui.here = here;
  render();
};

// ---- Start ------------------------------------------------------------------------------------

async function start() {
  if (T && T.event && typeof T.event.listen === 'function') {
    T.event.listen('changed', scheduleRefresh);
    T.event.listen('connection', (e) => noteLink(e && e.payload));
  }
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

// The core screens and the feature files load after this one; start once every deferred script
// has run.
document.addEventListener('DOMContentLoaded', () => {
  start();
});
