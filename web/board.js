// The board in the Here tab: short posts for everyone nearby, newest first, each fading six hours
// after it was written. Every post comes from the snapshot's board part; every change goes to the
// `boardnet` module. The page keeps only the open card, the editor's draft and a cache of post
// photos. Post texts, names and options come from other people: all of it is escaped.
'use strict';

const BOARD_KINDS = [
  { code: 'note', glyph: 'Note', label: 'Note', line: 'A note for everyone around: news, a tip, lost and found.' },
  { code: 'offer', glyph: 'Offer', label: 'Offer', line: 'Sell, swap or give something away. People can message you.' },
  { code: 'invite', glyph: 'Invite', label: 'Invite', line: 'Gather people. They can reply Going or Maybe.' },
  { code: 'vote', glyph: 'Vote', label: 'Vote', line: 'Ask everyone around and see the results live.' },
];
const BOARD_MAX_IMAGE = 6000;
const BOARD_LIFE_MS = 6 * 3600000;
const BOARD_SIDES = [320, 240, 180];
const BOARD_QUALITIES = [0.5, 0.38, 0.28, 0.2];
const BOARD_B64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// Post id → data URL, or null while fetching or when the fetch gave nothing (never asked again).
const boardPhotos = new Map();
ui.bdraft = null;
ui.boardOpen = null;

const bStr = (x) => (typeof x === 'string' ? x : typeof x === 'number' && Number.isFinite(x) ? String(x) : '');
const bNum = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);

function boardKind(code) {
  return BOARD_KINDS.find((k) => k.code === code) || BOARD_KINDS[0];
}

function boardPosts() {
  const part = S && S.ext && typeof S.ext === 'object' ? S.ext.boardnet : null;
  const posts = part && typeof part === 'object' && Array.isArray(part.posts) ? part.posts : [];
  return posts.filter((p) => p && typeof p === 'object' && !Array.isArray(p) && typeof p.id === 'string');
}

function boardGlyph(name, blue, size = 20) {
  return `<img class="b-glyph" src="assets/glyph/${name}${blue ? '_blue' : ''}.webp" alt="" width="${size}" height="${size}">`;
}

function boardTimeLeft(exp, now) {
  const m = Math.max(1, Math.floor((exp - now) / 60000));
  return m >= 60 ? `${Math.floor((m + 59) / 60)}h` : `${m}m`;
}

function boardAge(ts, now) {
  const minutes = Math.floor((now - ts) / 60000);
  if (minutes < 1) return 'now';
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h`;
  return `${Math.floor(hours / 24)}d`;
}

function boardLifeRing(ts, exp, now) {
  const life = Math.min(1, Math.max(0, (exp - now) / Math.max(1, exp - ts)));
  const full = 2 * Math.PI * 8;
  return (
    `<svg class="b-life" viewBox="0 0 20 20" width="20" height="20" aria-hidden="true"><circle cx="10" cy="10" r="8" fill="none" stroke="var(--line)" stroke-width="3"/>` +
    `<circle cx="10" cy="10" r="8" fill="none" stroke="var(--blue)" stroke-width="3" stroke-dasharray="${(life * full).toFixed(2)} ${full.toFixed(2)}" transform="rotate(-90 10 10)"/></svg>`
  );
}

function boardCount(counts, choice) {
  const c = counts && typeof counts === 'object' ? counts[String(choice)] : 0;
  return bNum(c);
}

function boardVotes(n) {
  return n === 1 ? '1 vote' : `${n} votes`;
}

// The type of a picture from the start of its base64 text.
function boardPhotoType(b64) {
  if (b64.startsWith('/9j/')) return 'image/jpeg';
  if (b64.startsWith('iVBOR')) return 'image/png';
  return 'image/webp';
}

function fetchBoardPhoto(id) {
  boardPhotos.set(id, null);
  ext('boardnet', 'image', { id })
    .then((b64) => {
      if (typeof b64 !== 'string' || !b64 || !BOARD_B64.test(b64)) return;
      boardPhotos.set(id, `data:${boardPhotoType(b64)};base64,${b64}`);
      if (ui.tab === 'here' && ui.here === 'board') render();
    })
    .catch(() => {});
}

function boardPostPhoto(p, preview) {
  if (preview) return p.photo || null;
  if (p.image !== true) return null;
  if (boardPhotos.has(p.id)) return boardPhotos.get(p.id);
  fetchBoardPhoto(p.id);
  return null;
}

// One card. i: its position (for the tint); open: expanded; preview: the editor's live preview.
function boardCard(p, i, open, preview, now) {
  const kind = boardKind(p.kind);
  const id = esc(p.id);
  const ts = bNum(p.ts);
  const exp = bNum(p.exp);
  const photo = boardPostPhoto(p, preview);
  const title = bStr(p.title);
  const text = bStr(p.text);
  const price = bStr(p.price);
  const options = Array.isArray(p.options) ? p.options.map(bStr) : [];
  const counts = p.counts && typeof p.counts === 'object' ? p.counts : {};
  const mine = p.mine === true;
  const choice = typeof p.my_choice === 'number' ? p.my_choice : null;
  const name = shownName(bStr(p.name), '');
  const top =
    `<div class="b-top"><span class="b-chip">${boardGlyph(kind.glyph, true, 18)}${kind.label}</span>` +
    (kind.code === 'offer' && price ? `<b class="b-price">${esc(price)}</b>` : '') +
    `<span class="b-left">${boardTimeLeft(exp, now)}</span>${boardLifeRing(ts, exp, now)}` +
    (preview ? '' : `<button class="icon-btn sm b-more" data-act="board-more" data-id="${id}" title="More" aria-label="More">${icon('More', 'sm')}</button>`) +
    '</div>';
  const thumb = !open && photo ? `<img class="b-thumb" src="${esc(photo)}" alt="" width="64" height="64">` : '';
  // The text block is the card's keyboard handle; a click anywhere else on the card works too.
  const texts = `${title ? `<b class="b-title">${esc(title)}</b>` : ''}${text ? `<span class="b-text${title ? ' grey' : ''}">${esc(text)}</span>` : ''}`;
  const body = preview
    ? `<div class="b-body"><div class="b-texts">${texts}</div>${thumb}</div>`
    : `<div class="b-body"><button class="b-texts" data-act="board-toggle" data-id="${id}" aria-expanded="${open}">${texts || esc(kind.label)}</button>${thumb}</div>`;
  let chips = '';
  if (kind.code === 'invite' && (bStr(p.when) || bStr(p.where))) {
    chips =
      '<div class="b-chips">' +
      (bStr(p.when) ? `<span class="chip">${icon('Clock', 'sm')}${esc(bStr(p.when))}</span>` : '') +
      (bStr(p.where) ? `<span class="chip">${icon('Pin', 'sm')}${esc(bStr(p.where))}</span>` : '') +
      '</div>';
  }
  let more = '';
  const off = preview ? ' disabled' : '';
  if (open) {
    if (photo) more += `<img class="b-photo" src="${esc(photo)}" alt="">`;
    if (kind.code === 'vote') {
      const total = options.reduce((sum, _, k) => sum + boardCount(counts, k), 0);
      more +=
        '<div class="b-votes">' +
        options
          .map((o, k) => {
            const n = boardCount(counts, k);
            const share = total ? ((n / total) * 100).toFixed(1) : '0';
            const on = choice === k;
            return (
              `<button class="b-vote${on ? ' on' : ''}" data-act="board-respond" data-id="${id}" data-v="${k}"${off}><i class="b-bar" style="width:${share}%"></i>` +
              `<span>${on ? icon('Check', 'sm') : ''}${esc(o)}</span><b>${n}</b></button>`
            );
          })
          .join('') +
        `</div><p class="b-total">${boardVotes(total)}</p>`;
    } else if (kind.code === 'invite') {
      more +=
        '<div class="b-rsvp">' +
        ['Going', 'Maybe']
          .map((label, k) => {
            const on = choice === k;
            return `<button class="pill ${on ? 'blue' : 'grey'}" data-act="board-respond" data-id="${id}" data-v="${k}"${off}>${on ? icon('Check', 'sm') : ''}${label} · ${boardCount(counts, k)}</button>`;
          })
          .join('') +
        '</div>';
    }
    if (!mine && kind.code !== 'vote') {
      const who = name || (kind.code === 'offer' ? 'seller' : 'them');
      more += `<button class="pill blue wide b-message" data-act="board-message" data-id="${id}">Message ${esc(who)}${icon('Arrow', 'sm')}</button>`;
    }
  } else {
    let hint = '';
    if (kind.code === 'vote') hint = `${options.length} options · ${boardVotes(options.reduce((sum, _, k) => sum + boardCount(counts, k), 0))} · click to vote`;
    else if (kind.code === 'invite') hint = `${boardCount(counts, 0)} going · ${boardCount(counts, 1)} maybe · click to reply`;
    else if (kind.code === 'offer') hint = 'Click for details';
    else if ([...text].length > 90 || photo || p.image === true) hint = 'Click to read more';
    if (hint) more = `<p class="b-hint">${esc(hint)}</p>`;
  }
  const age = boardAge(ts, now);
  const byline = `<div class="b-by">${avatar(p, 26)}<span><b>${mine ? 'You' : esc(name || 'Someone')}</b> · ${age}${age === 'now' ? '' : ' ago'}</span></div>`;
  const cls = `board-card t${i % 4}${open ? ' open' : ''}${preview ? ' b-preview' : ''}`;
  const attrs = preview ? '' : ` data-act="board-toggle" data-id="${id}"`;
  return `<article class="${cls}"${attrs}>${top}${body}${chips}${more}${byline}</article>`;
}

// ---- The board view ---------------------------------------------------------------------------

// The view's frame is the same text on every refresh, so the shell leaves it in place; the cards
// inside are patched by post id, each rewritten only when its own HTML changed (a refresh follows
// every mesh update, and a long board must cost next to nothing when one post changed).
function boardBody() {
  const list = document.querySelector('.board-list');
  const top = list ? list.scrollTop : 0;
  const posts = boardPosts();
  const now = Date.now();
  const items = posts.map((p, i) => ({ key: p.id, html: boardCard(p, i, ui.boardOpen === p.id, false, now) }));
  const live = document.getElementById('b-cards');
  if (live) patchList(live, items);
  // A frame written anew (the first draw, or back from the room) gets its cards right after, before
  // the page paints; then the reader's place is put back.
  queueMicrotask(() => {
    const cards = document.getElementById('b-cards');
    if (cards && cards !== live) patchList(cards, items);
    const fresh = document.querySelector('.board-list');
    if (fresh && fresh.scrollTop !== top) fresh.scrollTop = top;
  });
  const head =
    `<div class="b-head">${boardGlyph('Board', false, 40)}<div><h2>Board</h2><p class="muted">Spreads device to device · posts fade after 6 hours</p></div></div>`;
  const cards = posts.length
    ? '<div class="b-cards" id="b-cards"></div>'
    : `<div class="empty small">${boardGlyph('Board', false, 96)}<h3>The board is empty</h3><p>Post a note, an offer, an invite or a vote for everyone around. Posts spread phone to phone and fade after 6 hours.</p></div>`;
  return `${head}${cards}<button class="b-fab" data-act="board-new" title="Post" aria-label="Post">${boardGlyph('Post', true, 26)}<span>Post</span></button>`;
}

// ---- The editor -------------------------------------------------------------------------------

function boardFreshDraft() {
  return { kind: 'note', title: '', text: '', price: '', when: '', where: '', options: ['', ''], image: null, error: null };
}

const BOARD_PLACEHOLDERS = { offer: 'What are you offering?', invite: "What's happening?", vote: 'Your question', note: 'Title (optional)' };

function boardPreview() {
  const d = ui.bdraft;
  const me = (S && S.me) || {};
  const now = Date.now();
  const post = {
    id: 'preview',
    author: S && S.id,
    name: me.name,
    emoji: me.emoji,
    color: me.color,
    kind: d.kind,
    title: d.title.trim(),
    text: d.text.trim(),
    price: d.price.trim(),
    when: d.when.trim(),
    where: d.where.trim(),
    options: d.options.map((o) => o.trim()).filter((o) => o),
    image: !!d.image,
    photo: d.image && d.kind !== 'vote' ? `data:${boardPhotoType(d.image)};base64,${d.image}` : null,
    ts: now,
    exp: now + BOARD_LIFE_MS,
    mine: true,
    counts: {},
    my_choice: null,
  };
  return boardCard(post, 0, true, true, now);
}

function boardField(id, value, max, placeholder, label) {
  return `<label class="field b-field"><span class="sr-only">${esc(label)}</span><input id="${id}" maxlength="${max}" placeholder="${esc(placeholder)}" value="${esc(value)}" autocomplete="off"></label>`;
}

function boardEditor() {
  const d = ui.bdraft;
  const kind = boardKind(d.kind);
  const kinds = BOARD_KINDS.map(
    (k) => `<button class="b-kind${k.code === kind.code ? ' on' : ''}" data-act="board-kind" data-v="${k.code}" aria-pressed="${k.code === kind.code}">${boardGlyph(k.glyph, k.code === kind.code, 28)}${k.label}</button>`,
  ).join('');
  let fields = boardField('b-title', d.title, 60, BOARD_PLACEHOLDERS[kind.code], 'Title');
  if (kind.code === 'offer') fields += boardField('b-price', d.price, 20, 'Price (optional), e.g. Free or $5', 'Price');
  if (kind.code === 'invite') fields += boardField('b-when', d.when, 40, 'When, e.g. Tonight 8pm', 'When') + boardField('b-where', d.where, 60, 'Where, e.g. Hall B, row 3', 'Where');
  if (kind.code === 'vote') {
    fields += d.options.map((o, i) => boardField(`b-opt-${i}`, o, 40, `Option ${i + 1}`, `Option ${i + 1}`)).join('');
    if (d.options.length < 4) fields += '<button class="b-add" data-act="board-opt-add">+ Add an option</button>';
  }
  fields +=
    `<label class="field b-field"><span class="sr-only">Details</span><textarea id="b-text" maxlength="500" rows="4" placeholder="${kind.code === 'vote' ? 'More detail (optional)' : 'Details'}">${esc(d.text)}</textarea></label>` +
    `<p class="b-counter" id="b-counter">${d.text.length}/500</p>`;
  let photo = '';
  if (kind.code !== 'vote') {
    photo = d.image
      ? `<div class="b-pic"><img src="data:${boardPhotoType(d.image)};base64,${d.image}" alt="Photo to post"><button class="pill grey sm-pill" data-act="board-photo-remove">Remove</button></div>`
      : `<button class="b-add-photo" data-act="board-photo">${boardGlyph('Photo', false, 28)}<span><b>Add a photo</b><span>Shrunk to travel device to device over Bluetooth</span></span></button>`;
    photo += '<input type="file" id="b-file" accept="image/*" hidden>';
  }
  openSheet(
    `<div class="b-editor"><div class="b-editor-head">${closeButton().replace('sheet-close', 'b-close')}<h3 class="sheet-title">New post</h3>` +
      `<button class="pill blue" data-act="board-publish">${boardGlyph('Post', true, 20)}Post</button></div>` +
      (d.error ? `<p class="b-error" role="alert">${esc(plainSentence(d.error))}</p>` : '') +
      `<h4 class="b-label">What kind of post?</h4><div class="b-kinds">${kinds}</div><p class="muted b-line">${esc(kind.line)}</p>` +
      `<div class="b-fields">${fields}</div>${photo}<h4 class="b-label">Preview</h4><div id="b-preview">${boardPreview()}</div></div>`,
    true,
  );
}

function boardRedrawPreview() {
  const box = document.getElementById('b-preview');
  if (box) box.innerHTML = boardPreview();
}

// Typing updates the draft and redraws only the preview, so the focus stays in the boardField.
document.addEventListener('input', (e) => {
  const d = ui.bdraft;
  const id = e.target && e.target.id;
  if (!d || !id || !id.startsWith('b-')) return;
  const value = e.target.value;
  if (id.startsWith('b-opt-')) d.options[Number(id.slice(6))] = value;
  else if (id === 'b-title' || id === 'b-price' || id === 'b-when' || id === 'b-where' || id === 'b-text') d[id.slice(2)] = value;
  else return;
  if (id === 'b-text') {
    const counter = document.getElementById('b-counter');
    if (counter) counter.textContent = `${value.length}/500`;
  }
  boardRedrawPreview();
});

document.addEventListener('change', async (e) => {
  if (!e.target || e.target.id !== 'b-file' || !ui.bdraft) return;
  const file = e.target.files && e.target.files[0];
  if (!file) return;
  const draft = ui.bdraft;
  const image = await boardShrink(file);
  if (ui.bdraft !== draft) return;
  draft.image = image;
  draft.error = image ? null : "That photo couldn't be shrunk small enough.";
  boardEditor();
});

function boardCanvasBlob(canvas, type, quality) {
  return new Promise((resolve) => {
    try {
      canvas.toBlob((blob) => resolve(blob), type, quality);
    } catch {
      resolve(null);
    }
  });
}

async function boardBase64Of(blob) {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// The ladder: three sizes, four qualities each, WebP where the webview makes it, else JPEG; the
// first result of at most 6000 bytes wins. Null when nothing fits or the file does not decode.
async function boardShrink(file) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    return null;
  }
  const longest = Math.max(bitmap.width, bitmap.height);
  for (const limit of BOARD_SIDES) {
    const f = Math.min(1, limit / longest);
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(bitmap.width * f));
    canvas.height = Math.max(1, Math.round(bitmap.height * f));
    canvas.getContext('2d').drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    for (const quality of BOARD_QUALITIES) {
      let blob = await boardCanvasBlob(canvas, 'image/webp', quality);
      if (!blob || blob.type !== 'image/webp') blob = await boardCanvasBlob(canvas, 'image/jpeg', quality);
      if (blob && blob.size <= BOARD_MAX_IMAGE) {
        if (bitmap.close) bitmap.close();
        return boardBase64Of(blob);
      }
    }
  }
  if (bitmap.close) bitmap.close();
  return null;
}

// ---- Click actions ----------------------------------------------------------------------------

function redrawBoard() {
  if (ui.tab === 'here' && ui.here === 'board') render();
}

function boardPostById(id) {
  return boardPosts().find((p) => p.id === id) || null;
}

Object.assign(EXT_ACTIONS, {
  'board-toggle': (el) => {
    const id = el.dataset.id;
    ui.boardOpen = ui.boardOpen === id ? null : id;
    redrawBoard();
  },
  'board-new': () => {
    ui.bdraft = boardFreshDraft();
    boardEditor();
  },
  'board-kind': (el) => {
    if (!ui.bdraft) return;
    ui.bdraft.kind = boardKind(el.dataset.v).code;
    ui.bdraft.error = null;
    boardEditor();
  },
  'board-opt-add': () => {
    const d = ui.bdraft;
    if (!d || d.options.length >= 4) return;
    d.options.push('');
    boardEditor();
    const f = document.getElementById(`b-opt-${d.options.length - 1}`);
    if (f) f.focus();
  },
  'board-photo': () => {
    const input = document.getElementById('b-file');
    if (input) input.click();
  },
  'board-photo-remove': () => {
    if (!ui.bdraft) return;
    ui.bdraft.image = null;
    boardEditor();
  },
  'board-publish': async () => {
    const d = ui.bdraft;
    if (!d) return;
    try {
      await ext('boardnet', 'publish', {
        kind: d.kind,
        title: d.title,
        text: d.text,
        price: d.price,
        when: d.when,
        where: d.where,
        options: d.options.slice(),
        image: d.kind === 'vote' ? null : d.image,
      });
    } catch (err) {
      if (ui.bdraft !== d) return;
      d.error = String(err);
      boardEditor();
      return;
    }
    closeSheet();
    ui.here = 'board';
    toast('Posted to the board');
    redrawBoard();
  },
  'board-more': (el) => {
    const p = boardPostById(el.dataset.id);
    if (!p) return;
    popMenu(el, p.mine === true ? [{ label: 'Delete for everyone', act: 'board-delete', data: { id: p.id }, danger: true }] : [{ label: 'Hide', act: 'board-hide', data: { id: p.id } }]);
  },
  'board-delete': async (el) => {
    try {
      await ext('boardnet', 'delete', { id: el.dataset.id });
      toast('Deleted for everyone');
    } catch (err) {
      toast(String(err));
    }
  },
  'board-hide': (el) => {
    const p = boardPostById(el.dataset.id);
    ui.boardHide = el.dataset.id;
    const name = p ? shownName(bStr(p.name), 'them') : 'them';
    confirmSheet('Hide this post?', `It disappears from your board. Block ${name} from their profile to hide everything they post.`, 'board-hide-now', 'Hide');
  },
  'board-hide-now': async () => {
    closeSheet();
    try {
      await ext('boardnet', 'delete', { id: ui.boardHide });
    } catch (err) {
      toast(String(err));
    }
  },
  'board-respond': async (el) => {
    try {
      await ext('boardnet', 'respond', { id: el.dataset.id, choice: Number(el.dataset.v) });
    } catch (err) {
      toast(String(err));
    }
  },
  'board-message': async (el) => {
    let convo;
    try {
      convo = await ext('boardnet', 'message', { id: el.dataset.id });
    } catch (err) {
      toast(String(err));
      return;
    }
    if (typeof convo === 'string' && convo) await openChat(convo);
  },
});
