// Extras in the page: finding a friend nearby (asking, answering with an optional note, a live
// distance estimate from the radio signal), crossed paths on the person sheet and the profile,
// and the count of messages carried for others. Loaded last: it fills the person-sheet,
// chat-menu and profile hooks (placing the badge pieces of badges.js there too) and wraps render
// so that a request to be found shows over any screen.
//
// Everything comes from the snapshot's extras part; a missing part draws as nothing found,
// nothing crossed and nothing carried.
'use strict';

const FIND_NOTES = ['Busy right now', 'Meet you later', 'Not today', "I'll come to you"];

ui.findOpen = null;
ui.findNote = '';

// Per person: the smoothed signal and its recent history [[ms, smoothed], ...]. Kept until the
// page reloads, so a session that comes back continues from the old value.
const findSignals = new Map();
// People looked up by id for names: a record, or { pending: true } while `person` is asked.
const findPeople = new Map();
let findSmoothedFor = null;
let findRedrawAt = null;
// The requests answered while the snapshot that showed them is still the latest: not shown again.
const findAnswered = new Map();

function extrasPart() {
  const part = S && S.ext && typeof S.ext === 'object' ? S.ext.extras : null;
  return part && typeof part === 'object' && !Array.isArray(part) ? part : {};
}

function plainObject(x) {
  return x && typeof x === 'object' && !Array.isArray(x) ? x : {};
}

function findsOf() {
  return plainObject(extrasPart().finds);
}

function findOf(id) {
  const finds = findsOf();
  const f = typeof id === 'string' && Object.hasOwn(finds, id) ? finds[id] : null;
  return f && typeof f === 'object' && !Array.isArray(f) ? f : null;
}

function crossedCount(id) {
  const crossed = plainObject(extrasPart().crossed);
  const n = typeof id === 'string' && Object.hasOwn(crossed, id) ? Number(crossed[id]) : 0;
  return Number.isFinite(n) ? Math.trunc(n) : 0;
}

function countOf(value) {
  const n = Math.trunc(Number(value));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// A person by id: the nearby list, then the chat list, then the page's cache; found nowhere,
// `person` is asked once and the page redraws when it answers.
function findPerson(id) {
  const near = (S && Array.isArray(S.nearby) ? S.nearby : []).find((p) => p && p.id === id);
  if (near) return near;
  const chat = (S && Array.isArray(S.chats) ? S.chats : []).find((c) => c && c.id === id);
  if (chat) return chat;
  const cached = findPeople.get(id);
  if (cached) return cached.pending ? null : cached;
  findPeople.set(id, { pending: true });
  call('person', { id })
    .then((p) => {
      findPeople.set(id, p && typeof p === 'object' ? p : { name: 'Someone' });
      render();
    })
    .catch((err) => {
      findPeople.set(id, { name: 'Someone' });
      console.warn('person failed:', err);
    });
  return null;
}

// The shown name: the verified one when the person proved a badge, else their own.
function findName(id) {
  const b = typeof badgeOf === 'function' ? badgeOf(id) : null;
  if (b) return shownName(b.name);
  const p = findPerson(id);
  return shownName(p && typeof p.name === 'string' ? p.name : '');
}

// ---- Distance -----------------------------------------------------------------------------------

// About -59 dBm at one metre, path-loss exponent 2.2.
function metresFrom(rssi) {
  return 10 ** ((-59 - rssi) / 22);
}

function closenessWords(m) {
  if (m < 1) return 'Right next to you';
  if (m < 3) return 'Very close';
  if (m < 8) return 'Close';
  if (m < 20) return 'Nearby';
  return 'Far';
}

function distanceFigure(m) {
  return m < 1 ? '< 1 m' : `~${Math.floor(m)} m`;
}

function trendOf(record) {
  const h = record ? record.history : [];
  return h.length > 2 ? h[h.length - 1][1] - h[0][1] : 0;
}

function trendWords(trend) {
  if (trend > 2) return 'Getting closer';
  if (trend < -2) return 'Getting further';
  return 'Hold steady or keep walking';
}

// Once per new snapshot object: every live session with a signal moves its smoothed value a
// quarter of the way to the new reading (the first reading is taken as it is).
function smoothSignals() {
  if (S === findSmoothedFor) return;
  findSmoothedFor = S;
  const now = Date.now();
  for (const [id, f] of Object.entries(findsOf())) {
    if (!f || typeof f !== 'object' || !f.live) continue;
    const rssi = Number(f.rssi);
    if (f.rssi === null || f.rssi === undefined || !Number.isFinite(rssi)) continue;
    let record = findSignals.get(id);
    if (!record) {
      record = { smooth: null, history: [] };
      findSignals.set(id, record);
    }
    record.smooth = record.smooth === null ? rssi : 0.75 * record.smooth + 0.25 * rssi;
    record.history.push([now, record.smooth]);
    while (record.history.length > 1 && now - record.history[0][0] > 3000) record.history.shift();
  }
}

// ---- Sheets -------------------------------------------------------------------------------------

function findSticker(pose) {
  return `<img class="find-sticker" src="assets/sticker/${pose}.webp" alt="" width="120" height="120">`;
}

function findSheetBody(id, f, name) {
  const now = Date.now();
  if (!f) return `<h3>Not finding ${esc(name)}</h3><p class="muted">Ask from their chat.</p>`;
  if (f.declined) {
    const note = typeof f.note === 'string' && f.note ? `<p class="find-quote">“${esc(f.note)}”</p>` : '';
    return `${findSticker('sad')}<h3>${esc(name)} said not now</h3>${note}<p class="muted">You can ask again later.</p>`;
  }
  if (f.incoming && !f.live) return `<h3>${esc(name)} wants to find you</h3><p class="muted">Allow from the request.</p>`;
  if (!f.live) return `${findSticker('think')}<h3>Waiting for ${esc(name)}…</h3><p class="muted">They need to allow it on their device.</p>`;
  const accepted = Number(f.accepted_at) || 0;
  if (now - accepted < 2500) {
    // Drawn again once the moment is over, if the sheet is still open for this person.
    if (findRedrawAt !== accepted) {
      findRedrawAt = accepted;
      setTimeout(() => {
        if (ui.findOpen === id && findSheetShown()) drawFindSheet();
      }, Math.max(0, accepted + 2600 - now));
    }
    return `${findSticker('yes')}<h3>${esc(name)} said yes!</h3><p class="muted">Getting your distance…</p>`;
  }
  const me = (S && S.me) || {};
  const record = findSignals.get(id);
  const rssiKnown = f.rssi !== null && f.rssi !== undefined && Number.isFinite(Number(f.rssi));
  if (!rssiKnown || !record || record.smooth === null) {
    const hops = Number(f.hops);
    const where = f.hops === null || f.hops === undefined || !Number.isFinite(hops) ? `${esc(name)} is out of range` : `${esc(name)} is ${esc(hops)} hops away`;
    return (
      `<div class="find-disc quiet"><span class="find-me">${avatar(me, 46)}</span></div>` +
      `<h3>${where}</h3><p class="muted">Distance shows once your devices are linked directly. Head where people are and keep this open.</p>`
    );
  }
  const m = metresFrom(record.smooth);
  const r = 18 + 28 * Math.min(1, Math.max(0, Math.log(Math.max(0.5, m) / 0.5) / Math.log(60)));
  const them = findPerson(id) || {};
  return (
    '<div class="find-disc"><i class="find-ring r1"></i><i class="find-ring r2"></i><i class="find-ring r3"></i>' +
    `<span class="find-me">${avatar(me, 46)}</span><span class="find-them" style="top:${(50 - r).toFixed(2)}%">${avatar(them, 54)}</span></div>` +
    `<div class="find-distance">${esc(distanceFigure(m))}</div>` +
    `<div class="find-words">${esc(closenessWords(m))}</div>` +
    `<p class="find-trend">${esc(trendWords(trendOf(record)))}</p>` +
    '<p class="muted">Laptops have no compass, so there is no arrow: walk a few steps and watch the distance.</p>'
  );
}

function findSheetShown() {
  return !!document.querySelector('#sheet .find-sheet');
}

function requestSheetShown() {
  return document.querySelector('#sheet .find-request');
}

function drawFindSheet() {
  const id = ui.findOpen;
  if (!id) return;
  const f = findOf(id);
  const name = findName(id);
  const until = f ? Number(f.until) : NaN;
  const shared = f && f.live && Number.isFinite(until) ? `<span class="find-shared">Shared for ${Math.floor((until - Date.now()) / 60000) + 1} min</span>` : '';
  const html =
    `<div class="find-sheet" data-id="${esc(id)}">` +
    `<div class="find-head"><button class="icon-btn" data-act="find-close" title="Close" aria-label="Close">${icon('Close')}</button>${shared}</div>` +
    `<div class="find-body">${findSheetBody(id, f, name)}</div>` +
    (f ? `<button class="pill red wide" data-act="find-stop" data-id="${esc(id)}">Stop</button>` : '') +
    '</div>';
  // The same sheet again leaves the card alone, so the avatar glides instead of jumping.
  const card = document.querySelector('#sheet .find-sheet');
  if (card && card.__html === html) return;
  const them = document.querySelector('#sheet .find-them');
  const before = them ? them.style.top : null;
  openSheet(html);
  const fresh = document.querySelector('#sheet .find-sheet');
  if (fresh) fresh.__html = html;
  // The distance view has no heading to name the dialog by.
  const dialog = document.querySelector('#sheet .sheet-card');
  if (dialog && !dialog.hasAttribute('aria-labelledby')) dialog.setAttribute('aria-label', `Finding ${name}`);
  // Start from the old place so the 0.6 s glide runs.
  const moved = document.querySelector('#sheet .find-them');
  if (moved && before && before !== moved.style.top) {
    const target = moved.style.top;
    moved.style.transition = 'none';
    moved.style.top = before;
    moved.getBoundingClientRect();
    moved.style.transition = '';
    moved.style.top = target;
  }
}

// Draws the request sheet for a person; the same sheet again is left alone (its chips keep
// their hover and focus).
function drawRequestSheet(id) {
  const name = findName(id);
  const notes = FIND_NOTES.map(
    (n) => `<button class="chip${ui.findNote === n ? ' on' : ''}" data-act="find-note" data-v="${esc(n)}" aria-pressed="${ui.findNote === n}">${esc(n)}</button>`,
  ).join('');
  const html =
    `<div class="find-request" data-id="${esc(id)}">${findSticker('hi')}<h3>${esc(name)} wants to find you</h3>` +
    "<p class=\"muted\">For 10 minutes your devices show each other's distance. You can stop any time.</p>" +
    `<span class="label">Saying no? Add a note:</span><div class="chips find-notes">${notes}</div>` +
    '<div class="sheet-buttons">' +
    `<button class="pill grey" data-act="find-answer" data-id="${esc(id)}" data-v="0">Not now</button>` +
    `<button class="pill blue" data-act="find-answer" data-id="${esc(id)}" data-v="1">Allow 10 min</button></div></div>`;
  const shown = requestSheetShown();
  if (shown && shown.__html === html) return;
  openSheet(html);
  const fresh = requestSheetShown();
  if (fresh) fresh.__html = html;
}

// After every render (once onboarded): a waiting request shows over an empty screen or replaces
// the request shown; an answered or withdrawn one closes; an open find sheet follows the state.
function followFinds() {
  smoothSignals();
  for (const [id, seen] of findAnswered) if (seen !== S) findAnswered.delete(id);
  const waiting = Object.entries(findsOf()).find(([id, f]) => f && typeof f === 'object' && f.incoming && !f.live && !findAnswered.has(id));
  const shownRequest = requestSheetShown();
  if (waiting && (!sheetIsOpen() || shownRequest)) {
    const [id] = waiting;
    // Another request than the one shown starts with no note chosen.
    if (!shownRequest || shownRequest.dataset.id !== id) ui.findNote = '';
    drawRequestSheet(id);
    return;
  }
  if (shownRequest && !waiting) {
    closeSheet();
    return;
  }
  if (ui.findOpen && findSheetShown()) drawFindSheet();
}

{
  const drawn = render;
  render = function renderWithExtras() {
    drawn();
    if (S && S.onboarded) followFinds();
  };
}

// ---- Hooks --------------------------------------------------------------------------------------

function personExtras(p, v, near) {
  const id = p && typeof p.id === 'string' ? p.id : v && typeof v.id === 'string' ? v.id : '';
  let html = typeof badgeChip === 'function' ? badgeChip(id) : '';
  const lines = [];
  const crossed = crossedCount(id);
  if (crossed >= 2) lines.push(`<p class="find-line">${icon('Footsteps', 'sm')}Crossed paths ${crossed} times this week</p>`);
  const mine = S && S.me && Array.isArray(S.me.interests) ? S.me.interests : [];
  const theirs = p && Array.isArray(p.interests) ? p.interests : [];
  const shared = INTERESTS.filter((it) => mine.includes(it.code) && theirs.includes(it.code));
  if (shared.length) {
    const chips = shared
      .map((it) => `<span class="chip blue">${it.picture ? `<img src="assets/interest/${it.code}.webp" alt="" width="20" height="20">` : ''}${esc(it.label)}</span>`)
      .join('');
    lines.push(`<p class="find-line">${icon('Sparkle', 'sm')}You both like</p><div class="chips">${chips}</div>`);
  }
  if (lines.length) html += `<div class="find-box">${lines.join('')}</div>`;
  if (p && p.accepted && !p.blocked && !isGroup(id)) {
    const name = findName(id);
    const f = findOf(id);
    const label = f && f.live ? `Finding ${name}` : `Find ${name} nearby`;
    html += `<button class="pill grey wide find-btn" data-act="find-start" data-id="${esc(id)}">${icon('Radar', 'sm')}<span class="find-label">${esc(label)}</span></button>`;
  }
  return html;
}

function chatMenuExtras(id, items) {
  if (isGroup(id) || id === ROOM) return;
  const c = (S && Array.isArray(S.chats) ? S.chats : []).find((x) => x && x.id === id);
  if (!c || c.request) return;
  items.splice(1, 0, { label: `Find ${findName(id)} nearby`, act: 'find-start', data: { id } });
}

function profileExtras() {
  const part = extrasPart();
  const met = countOf(part.met);
  const carrying = countOf(part.carrying);
  let dots = '';
  for (let i = 0; i < 20; i++) dots += `<i class="${i < Math.min(met, 20) ? 'on' : ''}"></i>`;
  return (
    (typeof badgeCard === 'function' ? badgeCard() : '') +
    '<div class="find-counts">' +
    `<div class="card count-crossed"><span class="find-ring-icon">${icon('Footsteps')}</span>` +
    `<b class="find-big">${met} ${met === 1 ? 'person' : 'people'}</b><span class="muted">crossed paths, kept on this laptop</span>` +
    `<div class="find-dots" aria-hidden="true">${dots}</div></div>` +
    `<div class="card count-carried"><b class="find-figure">${carrying}</b><span>${carrying === 1 ? 'message' : 'messages'} carried for others</span></div>` +
    '</div>'
  );
}

// ---- Actions ------------------------------------------------------------------------------------

// Refusals are shown in a toast with the command's own text.
function findAction(run) {
  return async (el, e) => {
    try {
      await run(el, e);
    } catch (err) {
      toast(String(err));
    }
  };
}

EXT_ACTIONS['find-start'] = findAction(async (el) => {
  const id = el.dataset.id;
  await ext('extras', 'find-ask', { id });
  ui.findOpen = id;
  drawFindSheet();
});

EXT_ACTIONS['find-close'] = findAction(() => {
  closeSheet();
  ui.findOpen = null;
});

EXT_ACTIONS['find-stop'] = findAction(async (el) => {
  const id = el.dataset.id || ui.findOpen;
  closeSheet();
  ui.findOpen = null;
  await ext('extras', 'find-stop', { id });
});

EXT_ACTIONS['find-note'] = findAction((el) => {
  const note = el.dataset.v;
  ui.findNote = ui.findNote === note ? '' : note;
  const shown = requestSheetShown();
  if (shown) drawRequestSheet(shown.dataset.id);
});

EXT_ACTIONS['find-answer'] = findAction(async (el) => {
  const id = el.dataset.id;
  const allow = el.dataset.v === '1';
  const note = allow ? '' : ui.findNote;
  closeSheet();
  ui.findNote = '';
  findAnswered.set(id, S);
  await ext('extras', 'find-answer', { id, allow, note });
  if (allow) {
    ui.findOpen = id;
    drawFindSheet();
  }
});
