// The Chats tab and the conversation: the chat list with its search, the Here and Games tabs'
// frames, and the conversation (messages drawn in blocks, the composer, stickers and emoji,
// reactions, replies, edits, deletes, disappearing-message timers and the chat menu).
'use strict';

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
  const key = [c.name, c.emoji, c.color, c.reachable, c.pinned, c.snippet, c.kind, c.ts, c.unread, c.mine, c.status, open, today].join(SEP);
  const hit = rowCache.get(c.id);
  if (hit && hit.key === key) return hit.html;
  const html = chatRowHtml(c, open);
  rowCache.set(c.id, { key, html });
  return html;
}

// A delivery mark belongs to the user's own messages (statuses 0 to 3). The device's own system
// lines ("Bob left", game notices) are stored as read lines nobody delivers, with an inbound
// status: they carry no mark.
function ownMark(c) {
  return c.mine && Number(c.status) < 10 ? statusMark(c.status) : '';
}

function chatRowHtml(c, open) {
  return (
    `<div class="chat-row${open ? ' on' : ''}" data-act="open" data-id="${esc(c.id)}" role="button" tabindex="0">` +
    avatar(c, 46, !!c.reachable) +
    `<div class="row-text"><div class="row-top"><b>${c.pinned ? icon('Pin', 'sm') : ''}${escShown(c.name, c.group ? 'Group' : 'Someone')}</b><time>${esc(when(c.ts))}</time></div>` +
    `<div class="row-bottom">${ownMark(c)}${snippetHtml(c)}${c.unread ? `<span class="count">${esc(c.unread)}</span>` : ''}</div></div>` +
    `<button class="icon-btn more" data-act="row-menu" data-id="${esc(c.id)}" title="More" aria-label="More">${icon('More', 'sm')}</button></div>`
  );
}

// A chat's last line; when it is a file, its line ends in the file's name, whose end stays in view.
function snippetHtml(c) {
  if (c.kind === 'file') return `<span class="snippet fname">${fileNameHtml(c.snippet)}</span>`;
  return `<span class="snippet">${escName(c.snippet)}</span>`;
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
    // The names found are people's and groups': each kind under its own title.
    const named = (Array.isArray(ui.found.people) ? ui.found.people : []).filter((p) => p && typeof p === 'object');
    const messages = Array.isArray(ui.found.messages) ? ui.found.messages : [];
    if (!named.length && !messages.length) {
      items.push({ key: 'nothing', html: '<div class="empty small"><h3>Nothing found</h3><p>Try another name or word.</p></div>' });
      return items;
    }
    for (const [kind, title, list] of [
      ['p', 'People', named.filter((p) => !isGroup(p.id))],
      ['g', 'Groups', named.filter((p) => isGroup(p.id))],
    ]) {
      if (!list.length) continue;
      items.push({ key: `h-${kind}`, html: `<h4 class="section">${title}</h4>` });
      list.forEach((p, i) =>
        items.push({
          key: `f${kind}-${i}`,
          html:
            `<div class="chat-row" data-act="open" data-id="${esc(p.id)}" role="button" tabindex="0">${avatar(p, 40)}` +
            `<div class="row-text"><div class="name-line"><b>${markMatches(shownName(p.name, isGroup(p.id) ? 'Group' : 'Someone'), q)}</b></div><span class="snippet">${esc(p.status)}</span></div></div>`,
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
            `<div class="row-text"><div class="row-top"><b>${escShown(c.name, isGroup(m.convo) ? 'Group' : 'Someone')}</b><time>${esc(when(m.ts))}</time></div>` +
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
      if (others.length) items.push({ key: 'h-chats', html: '<h4 class="section">Chats</h4>' });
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
      // The list stays as it was, and the page says why nothing was searched.
      console.warn('search failed:', err);
      ui.found = null;
      if (ui.query === q) toast(String(err));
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
      return (body && typeof body.name === 'string' && fileName(body.name)) || 'File';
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
  const label = m.kind === 'image' ? 'Photo' : m.kind === 'voice' ? 'Voice message' : (typeof body.name === 'string' && fileName(body.name)) || 'File';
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
          return `<button class="vote${on ? ' on' : ''}" data-act="vote" data-id="${esc(m.id)}" data-v="${i}" aria-pressed="${on}"><span>${esc(o)}</span><b>${n}</b></button>`;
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
    default:
      return `<div class="bubble">${quoteHtml(m, v)}<div class="text">${esc(m.body)}</div></div>`;
  }
}

// A reply's quote: its author and its one line (a file's name, as often as not, drawn as names are;
// the quote of a file shown here keeps the name's end in view), and a jump to the quoted message
// when the view points at one (`reply_to`). A quote of a message this desktop never got points
// nowhere and jumps nowhere.
const hasQuote = (m) => !!m.reply_to || typeof m.quote === 'string';
function quoteHtml(m, v) {
  if (!hasQuote(m)) return '';
  const line = quotedKind(m, v) === 'file' ? `<span class="fname">${fileNameHtml(m.quote)}</span>` : `<span>${escName(m.quote)}</span>`;
  const inner = `<b>${escShown(v && v.names && v.names[m.quote_author])}</b>${line}`;
  return m.reply_to ? `<button class="quote" data-act="jump" data-id="${esc(m.reply_to)}">${inner}</button>` : `<div class="quote">${inner}</div>`;
}

// The kind of the message a reply quotes, when the view holds it; '' otherwise. The messages of one
// view are looked up by id once.
const viewIds = new WeakMap();
function quotedKind(m, v) {
  if (!m.reply_to || !v || !Array.isArray(v.messages)) return '';
  let ids = viewIds.get(v.messages);
  if (!ids) {
    ids = new Map(v.messages.map((x) => [x && x.id, x]));
    viewIds.set(v.messages, ids);
  }
  const quoted = ids.get(m.reply_to);
  return quoted && typeof quoted.kind === 'string' ? quoted.kind : '';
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
  const quoteName = hasQuote(m) ? (v.names && v.names[m.quote_author]) || '' : '';
  // What the row is drawn from, compared value by value with the last drawing: cheaper than
  // joining them into one string, for thousands of rows on every refresh.
  const fields = media
    ? null
    : [m.kind, m.body, m.ts, m.status, m.mine, m.edited, m.reply_to, m.quote, quoteName, quotedKind(m, v), reactionKey(m.reactions), who, cont, canEdit, S && S.id];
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
  // A message deleted for everyone has no text left to have been edited.
  const meta = `<div class="meta">${m.edited && m.kind !== 'deleted' ? 'Edited · ' : ''}${esc(clockTime(m.ts))}${m.mine ? statusMark(m.status) : ''}</div>`;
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
      // A line the program wrote around names peers chose; kept by an older build or a peer, it may
      // still hold their direction and hidden characters, which never turn a line round here.
      items.push({ key: 'm-' + m.id, html: `<div class="sys-line" id="m-${esc(m.id)}">${escName(m.body)}</div>` });
      prev = null;
      continue;
    }
    const cont = !!prev && prev.sender === m.sender && Number(m.ts) - Number(prev.ts) < RUN_GAP_MS;
    const who = shared && !cont && !m.mine ? `<div class="sender">${escShown(v.names && v.names[m.sender])}</div>` : '';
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
    return `<header class="convo-head"><img class="room-pic" src="assets/kor/room.webp" alt="" width="44" height="44"><div class="head-text"><b>Here</b><span title="${esc(sub)}">${esc(sub)}</span></div></header>`;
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
      `<div class="head-text"><button class="name-btn" data-act="members" data-id="${esc(id)}">${escShown(p.name, 'Group')}</button><span title="${esc(line)}">${esc(line)}</span></div>` +
      `<button class="icon-btn" data-act="members" data-id="${esc(id)}" title="Members" aria-label="Members">${icon('Users')}</button>${more}</header>`
    );
  }
  const line = v.typing ? 'typing…' : sub;
  return (
    `<header class="convo-head"><button class="av-btn" data-act="person" data-id="${esc(id)}" aria-label="${escShown(p.name)}">${avatar(p, 44, !!v.reachable)}</button>` +
    `<div class="head-text"><div class="name-line"><button class="name-btn" data-act="person" data-id="${esc(id)}">${escShown(p.name)}</button></div><span class="${v.reachable && !v.typing ? 'green' : ''}" title="${esc(line)}">${esc(line)}</span></div>` +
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
    `<div class="request-bar"><p><b>${escShown(p.name)}</b> wants to chat. They won't know you've read their messages until you accept.</p>` +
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

// A group the user is no longer in takes nothing: its text field and its emoji and sticker toggle
// are both off.
function leftGroup(v) {
  return !!v && isGroup(v.id) && !(v.group && v.group.active);
}

// The conversation the composer sends into: the room on the Here tab, else the open chat, with
// its view when that is the one loaded.
function composerView() {
  const convo = ui.tab === 'here' ? ROOM : ui.chat;
  return chatView && chatView.id === convo ? chatView : null;
}

function composerHtml(v) {
  const id = v.id;
  const inactive = leftGroup(v);
  let placeholder;
  let nameDir = '';
  if (id === ROOM) placeholder = 'Post to everyone here';
  // Out of a group: the user left it, or its admin removed them (the view says which).
  else if (isGroup(id) && inactive) placeholder = v.group && v.group.removed === true ? 'You were removed from this group' : 'You left this group';
  else if (isGroup(id)) {
    const name = shownName(v.peer && v.peer.name, 'Group');
    placeholder = 'Message ' + name;
    nameDir = ` data-name-dir="${nameDirection(name)}"`;
  } else placeholder = v.reachable ? 'Message' : 'Message (sends when you meet)';
  let bar = '';
  const messages = Array.isArray(v.messages) ? v.messages : [];
  if (ui.editing) {
    bar = `<div class="compose-bar"><span>Editing message</span><button class="icon-btn sm" data-act="cancel-edit" title="Cancel" aria-label="Cancel edit">${icon('Close', 'sm')}</button></div>`;
  } else if (ui.reply) {
    const m = messages.find((x) => x.id === ui.reply);
    if (m) {
      const who = v.names && v.names[m.sender];
      const lead = `Replying to <b>${escShown(who)}</b>: `;
      const line = m.kind === 'file' ? `<span class="compose-file"><span class="compose-lead">${lead}</span><span class="fname">${fileNameHtml(quoteLine(m))}</span></span>` : `<span>${lead}${esc(quoteLine(m))}</span>`;
      bar =
        `<div class="compose-bar">${line}` +
        `<button class="icon-btn sm" data-act="cancel-reply" title="Cancel" aria-label="Cancel reply">${icon('Close', 'sm')}</button></div>`;
    }
  }
  const extras = hook('composerExtras');
  return (
    (ui.stickers && !inactive ? pickerHtml() : '') +
    bar +
    '<div class="compose-row">' +
    `<button class="icon-btn${ui.stickers && !inactive ? ' on' : ''}" data-act="stickers" title="Emoji and stickers" aria-label="Emoji and stickers"${inactive ? ' disabled' : ''}>${icon('Smile')}</button>` +
    (extras ? extras(id, v) || '' : '') +
    `<textarea id="compose" rows="1" maxlength="${id === ROOM ? 500 : 2000}" placeholder="${esc(placeholder)}" aria-label="${esc(placeholder)}"${nameDir}${inactive ? ' disabled' : ''}></textarea>` +
    `<button class="send-btn" id="send" data-act="send" title="Send" aria-label="Send" disabled>${icon('Send')}</button></div>`
  );
}

// The field grows with its text up to 160 px (its borders included: its height is that of its
// border box). Empty, it is one line: a placeholder that would wrap in a narrow column does not
// count.
function growField(field) {
  field.style.height = 'auto';
  if (!field.value) return;
  const borders = field.offsetHeight - field.clientHeight;
  field.style.height = Math.min(field.scrollHeight + borders, 160) + 'px';
}

// A window of another width wraps the text again: the field fits it anew.
window.addEventListener('resize', () => {
  const field = document.getElementById('compose');
  if (field) growField(field);
});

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
  // What the feature files show over the conversation follows it too (the photo viewer).
  const drawn = hook('convoDrawn');
  if (drawn) drawn(v);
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
  if (!hadList) list.addEventListener('scroll', () => followScroll(list));
  if (!hadList && typeof ResizeObserver === 'function') {
    // A resized window rewraps every bubble: a list that followed the newest message goes on
    // following it, one the user scrolled up keeps its offset.
    new ResizeObserver(() => {
      if (!list.isConnected || list.__follow === false) return;
      pinToEnd(list);
      stickToBottom(list, 3);
    }).observe(list);
  }
  const follow = !hadList || list.__follow !== false;
  const offset = list.scrollTop;
  patchBlocks(list, messageItems(v, Date.now()));

  const p = v.peer || {};
  // In the room and in a group the typing mark names nobody: "Someone", as a group's header says.
  const typing = v.typing ? `${id === ROOM || isGroup(id) ? 'Someone' : shownName(p.name)} is typing…` : '';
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
  followFrom(list, follow);
  if (follow) {
    pinToEnd(list);
    stickToBottom(list, 3);
  } else {
    list.scrollTop = offset;
  }
}

// A list that follows is kept at its end by the page alone. The browser's scroll anchoring would
// keep the message in view where it was instead: as the window changes size, or as blocks of
// messages settle to their height, it moves the offset away from the end. A list the user
// scrolled up keeps the anchoring, so that what they read stays put while blocks above it settle.
function followFrom(list, follow) {
  list.__follow = follow;
  list.classList.toggle('following', follow);
}

function pinToEnd(list) {
  list.scrollTop = list.scrollHeight;
  list.__pinned = list.scrollTop;
}

// A scroll event comes after the list was laid out again, which may have grown it since the page
// put it at its end: while it follows, only a scroll up from where the page put it is the user's.
function followScroll(list) {
  if (list.__follow !== false && list.scrollTop >= list.__pinned - 1) return;
  followFrom(list, list.scrollHeight - list.scrollTop - list.clientHeight < 80);
}

// Messages off screen are laid out only when they come into view (app.css), so the list's height
// settles over the next frames: keep following the bottom until then, unless the user scrolled.
function stickToBottom(list, frames) {
  requestAnimationFrame(() => {
    if (!list.isConnected || list.__follow === false) return;
    pinToEnd(list);
    if (frames > 1) stickToBottom(list, frames - 1);
  });
}

// The field cuts a paste at its limit; the page says so, so that nothing goes missing unnoticed.
document.addEventListener('paste', (e) => {
  const field = e.target;
  if (!(field instanceof HTMLTextAreaElement) || field.id !== 'compose' || field.maxLength <= 0) return;
  const text = (e.clipboardData && e.clipboardData.getData('text/plain')) || '';
  const kept = field.value.length - (field.selectionEnd - field.selectionStart);
  if (kept + text.replace(/\r\n/g, '\n').length <= field.maxLength) return;
  const what = ui.tab === 'here' ? 'A post' : 'A message';
  toast(`${what} can be up to ${field.maxLength.toLocaleString('en-US')} characters, so the end of the paste was left out`);
});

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
    try {
      await call('edit', { id, text });
    } catch (err) {
      composerFailed(err, convo, text, { editing: id, reply: null });
    }
  } else {
    const replyTo = ui.reply;
    ui.reply = null;
    if (replyTo) renderConvo(keepComposer());
    try {
      await call('send', { convo, kind: 'text', body: text, replyTo });
    } catch (err) {
      composerFailed(err, convo, text, { editing: null, reply: replyTo });
    }
  }
}

// A send or an edit that failed loses nothing: the text goes back where it was typed, with the
// reply or the edit it belonged to when nothing new was typed meanwhile, and the failure's own
// sentence is shown. Text typed since stays after it; in another chat it waits as the draft.
function composerFailed(err, convo, text, was) {
  toast(String(err));
  if (!convo) return;
  const field = document.getElementById('compose');
  const open = (ui.tab === 'here' ? ROOM : ui.chat) === convo && chatView && chatView.id === convo;
  if (!open || !field || field.disabled) {
    ui.draft[convo] = ui.draft[convo] ? `${text}\n${ui.draft[convo]}` : text;
    return;
  }
  const typed = field.value;
  if (!typed.trim() && !ui.editing && !ui.reply) {
    ui.editing = was.editing;
    ui.reply = was.reply;
  }
  const value = typed ? `${text}\n${typed}` : text;
  const focus = document.activeElement === field;
  renderConvo({ text: value, focus, start: value.length, end: value.length });
  // Kept text is not re-rendered into the field when the composer's HTML did not change.
  const now = document.getElementById('compose');
  if (now && now.value !== value) {
    now.value = value;
    growField(now);
    updateSendButton();
  }
}

function findMessage(id) {
  return ((chatView && Array.isArray(chatView.messages) && chatView.messages) || []).find((m) => m.id === id) || null;
}

ACTIONS.send = () => sendComposer();
ACTIONS.jump = (el) => scrollToMessage(el.dataset.id, 'smooth');
ACTIONS.stickers = () => {
  if (leftGroup(composerView())) return;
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
  if (!s || leftGroup(composerView())) return;
  ui.stickers = false;
  renderConvo(keepComposer());
  const convo = ui.tab === 'here' ? ROOM : ui.chat;
  try {
    await call('send', { convo, kind: 'sticker', body: `kor:${s.pose}\t${s.emoji}`, replyTo: null });
  } catch (err) {
    toast(String(err));
  }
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
  await callOrSay('react', { id: el.dataset.id, emoji: el.dataset.v });
};
ACTIONS.vote = (el) => callOrSay('react', { id: el.dataset.id, emoji: 'v:' + el.dataset.v });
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
  await callOrSay('delete', { id: ui.pendingDelete, everyone: false });
};
ACTIONS['delete-all'] = async () => {
  closeSheet();
  await callOrSay('delete', { id: ui.pendingDelete, everyone: true });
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
  await callOrSay('set_timer', { id: el.dataset.id, secs: Number(el.dataset.v) });
};

// Whether the user is out of group `id`: as its open view says, else as its chat list entry says.
function groupLeft(id, entry) {
  const v = chatView;
  if (v && v.id === id && v.group) return !v.group.active;
  return !!entry && entry.active === false;
}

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
  // A group the user is no longer in has nothing to leave: its chat can still be cleared.
  if (!group) items.push({ label: 'Block', act: 'block', data: { id }, danger: true });
  else if (!groupLeft(id, c)) items.push({ label: 'Leave group', act: 'leave-group', data: { id }, danger: true });
  popMenu(button, items);
}

ACTIONS['row-menu'] = (el) => chatMenu(el, el.dataset.id);
ACTIONS['chat-menu'] = (el) => chatMenu(el, el.dataset.id);
ACTIONS.flag = async (el) => {
  const value = el.dataset.v === '1';
  const flag = el.dataset.flag;
  if (!(await callOrSay('set_flag', { id: el.dataset.id, flag, value }))) return;
  toast(flag === 'pinned' ? (value ? 'Pinned' : 'Unpinned') : value ? 'Archived' : 'Unarchived');
};
ACTIONS['clear-chat'] = (el) => {
  ui.pending = el.dataset.id;
  confirmSheet('Clear this chat?', "Every message in it is removed from this laptop. Nobody else's copy changes.", 'clear-now', 'Clear chat');
};
ACTIONS['clear-now'] = async () => {
  closeSheet();
  await callOrSay('clear_chat', { id: ui.pending });
};
ACTIONS['game-invite'] = (el) => {
  const invite = hook('gameInvite');
  if (invite) return invite(el.dataset.id);
  toast('Games are coming next');
  return null;
};
