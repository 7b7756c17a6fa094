// Photos, files, voice notes and the poll composer in conversations. What is done, removed or in
// transit comes from the snapshot's media part on every refresh; the page itself keeps only the
// voice note that is playing and the poll draft. Files reach the back end as paths, and only as
// paths the native file dialogs or the window's drag events gave: the page never builds one. In a
// browser, which gives no paths, a file input or a drop gives the file itself: the bridge hands its
// bytes to the host, and the send names the handle the host answered in place of a path.
// File names, thumbnails and level bars come from peers: names are escaped, and base64 is checked
// before it becomes a data: address.
// A media file is named by its message's id here everywhere (the snapshot's sets, kormedia, Open,
// Save, downloads), never by the file id in its body: two senders may use one file id, so a
// received file whose id was taken is kept under an id of its own. Files kept before that have
// their file id as their message's id.
'use strict';

const PHOTO_EXT = ['jpg', 'jpeg', 'png', 'webp'];
const MEDIA_B64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const FLAT_BARS = 40;
const FLAT_BAR = 0.15;
const MAX_DROP = 10;
const POLL_Q_MAX = 140;
const POLL_O_MAX = 60;
const POLL_MIN = 2;
const POLL_MAX = 6;
const HERE_REFUSAL = "Photos and files can't be posted to Here";
const NO_PICKERS = 'File pickers are unavailable';
const NOT_A_PICTURE = "That file isn't a picture. Send it as a file instead.";
// The host's sentence for a media message whose bytes were here and are no longer.
const MEDIA_LOST = 'This file is no longer on this computer';
// The host's sentence for one whose file is here with another length than its message announced.
const MEDIA_DAMAGED = 'This file is damaged on this computer';
// What a received file says whose sender announced it and sent none of it for long: it has it no
// longer.
const MEDIA_UNAVAILABLE = 'This file is no longer available';
// What a received file says while this computer's disk has no room for its bytes: they come once
// it has.
const MEDIA_NO_ROOM = "This file can't arrive: this computer's disk is full";

// ---- The media part of the snapshot ----------------------------------------------------------

// Rebuilt only when a new snapshot object arrives, so every message of one render reads the same
// sets. A missing or null part gives empty sets; a fraction that is not a number gives none.
// `lost` are the files whose bytes are no longer on this computer, `damaged` the files here that the
// host found damaged (another length or other bytes than their message announced) and has not found
// whole since, `unavailable` the files still to come whose sender has them no longer, `noRoom` those
// still to come that this computer's disk has no room for (an older host lists none of them).
const mediaSets = { of: undefined, done: new Set(), gone: new Set(), lost: new Set(), damaged: new Set(), unavailable: new Set(), noRoom: new Set(), progress: new Map() };

function mediaState() {
  if (mediaSets.of === S) return mediaSets;
  const part = S && S.ext && typeof S.ext === 'object' ? S.ext.media : null;
  const ok = part && typeof part === 'object' && !Array.isArray(part);
  const ids = (list) => new Set(Array.isArray(list) ? list.filter((x) => typeof x === 'string') : []);
  mediaSets.of = S;
  mediaSets.done = ids(ok && part.done);
  mediaSets.gone = ids(ok && part.gone);
  mediaSets.lost = ids(ok && part.lost);
  const wasDamaged = mediaSets.damaged;
  mediaSets.damaged = ids(ok && part.damaged);
  mediaSets.unavailable = ids(ok && part.unavailable);
  mediaSets.noRoom = ids(ok && part.noRoom);
  // One shown damaged by the snapshot alone and listed so no longer is drawn again.
  for (const id of wasDamaged) if (!mediaSets.damaged.has(id) && !mediaFaults.has(id)) mediaDrawnWhole(id);
  // What the host answered of a file holds while the snapshot lists it as here (mediaFaults); that
  // it found one whole holds until a snapshot no longer lists it damaged.
  for (const [id, said] of mediaFaults) {
    if (!mediaSets.done.has(id) || (said === null && !mediaSets.damaged.has(id))) mediaFaults.delete(id);
  }
  mediaSets.progress = new Map();
  const progress = ok && part.progress && typeof part.progress === 'object' ? part.progress : {};
  for (const [id, p] of Object.entries(progress)) {
    if (typeof p === 'number' && Number.isFinite(p)) mediaSets.progress.set(id, Math.min(1, Math.max(0, p)));
  }
  return mediaSets;
}

function mediaAddress(id) {
  if (T && typeof T.mediaAddress === 'function') return T.mediaAddress(id, 'kormedia');
  return 'kormedia://localhost/' + encodeURIComponent(id);
}

function mediaMeta(m) {
  let meta = null;
  try {
    meta = JSON.parse(String(m.body ?? ''));
  } catch {
    return null;
  }
  if (!meta || typeof meta !== 'object' || Array.isArray(meta) || typeof meta.fid !== 'string' || !meta.fid) return null;
  return meta;
}

const mediaNum = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
const mediaText = (x) => (typeof x === 'string' ? x : '');

function mediaSize(bytes) {
  const n = Math.max(0, Math.trunc(mediaNum(bytes)));
  if (n >= 1048576) return `${(n / 1048576).toFixed(1)} MB`;
  if (n >= 1024) return `${Math.floor(n / 1024)} KB`;
  return `${n} B`;
}

const mediaPercent = (p) => `${Math.round(p * 100)}%`;

function mediaDuration(ms) {
  const d = Math.max(0, mediaNum(ms));
  return `${Math.floor(d / 60000)}:${String(Math.floor(d / 1000) % 60).padStart(2, '0')}`;
}

// A spinning arc of 0.28 of a turn without a fraction; else an arc of max(0.03, p) of a turn.
function mediaRing(p, size) {
  const spin = p === undefined;
  const arc = spin ? 0.28 : Math.max(0.03, p);
  return (
    `<svg class="md-ring${spin ? ' spin' : ''}" viewBox="0 0 36 36" width="${size}" height="${size}" role="img" aria-label="${spin ? 'Waiting' : mediaPercent(p)}">` +
    '<circle cx="18" cy="18" r="15" fill="none" stroke-width="3.5" class="md-ring-track"/>' +
    `<circle cx="18" cy="18" r="15" fill="none" stroke-width="3.5" class="md-ring-arc" pathLength="1" stroke-dasharray="${arc.toFixed(3)} 1" transform="rotate(-90 18 18)"/></svg>`
  );
}

function mediaWave(wave) {
  if (typeof wave === 'string' && wave && MEDIA_B64.test(wave)) {
    try {
      const raw = atob(wave);
      if (raw.length) return Array.from(raw, (c) => c.charCodeAt(0) / 255);
    } catch {
      // Falls through to the flat bars.
    }
  }
  return new Array(FLAT_BARS).fill(FLAT_BAR);
}

// ---- Drawing a media message -----------------------------------------------------------------

const MEDIA_KIND_LABEL = { image: 'Photo', voice: 'Voice message', file: 'File' };
const MEDIA_KIND_ICON = { image: 'Image', voice: 'Mic', file: 'File' };

function mediaQuote(m, v) {
  return quoteHtml(m, v);
}

function mediaBody(m, v) {
  const kind = MEDIA_KIND_LABEL[m.kind] ? m.kind : 'file';
  const meta = mediaMeta(m);
  if (!meta) {
    return `<div class="bubble md-file md-bad">${icon('File', 'lg')}<div class="md-info"><b>${MEDIA_KIND_LABEL[kind]}</b><span>Could not read this message</span></div></div>`;
  }
  const id = String(m.id ?? '');
  const sets = mediaState();
  const done = sets.done.has(id);
  const p = sets.progress.get(id);
  const quote = mediaQuote(m, v);
  if (!done && sets.gone.has(id)) {
    const label = kind === 'file' ? fileName(mediaText(meta.name)) || 'File' : MEDIA_KIND_LABEL[kind];
    return `${quote}<div class="md-removed">${icon(MEDIA_KIND_ICON[kind], 'sm')}<span>${esc(label)} removed</span></div>`;
  }
  // What the bubble says in place of its file: what the host last answered of a file it lists as
  // here (no longer on this computer, or damaged) or that it lists damaged, no longer on this
  // computer, no longer to come, or no room for it here.
  const fault = done ? mediaFault(id, sets) : undefined;
  let lost = '';
  if (fault) {
    lost = fault;
    mediaRecheck(id);
  } else if (done && sets.damaged.has(id)) {
    // Found whole since the snapshot was made: shown whole, and looked at until the host agrees.
    mediaRecheck(id);
  } else if (!done && sets.lost.has(id)) {
    lost = MEDIA_LOST;
    mediaRecheck(id);
  } else if (!done && sets.unavailable.has(id)) {
    lost = MEDIA_UNAVAILABLE;
  } else if (!done && sets.noRoom.has(id)) {
    lost = MEDIA_NO_ROOM;
  }
  const here = done && !fault;
  if (kind === 'image') return mediaPhoto(m, meta, here, p, quote, lost);
  if (kind === 'voice') return mediaVoice(m, meta, here, p, quote, lost);
  return mediaFile(m, meta, here, p, quote, lost);
}

// What the host answered of files the snapshot lists as here, when it found one no longer on this
// computer (its folder moved away or replaced, say) or damaged: its bubble says so in place of the
// file, for as long as the host answers so. Learnt from any answer about the file (its photo's look,
// Open, Save, the looks below), and forgotten at the first answer that finds it whole, which draws
// it again (a photo from a fresh address, so that nothing the failed one left answers it). A file
// the snapshot lists damaged says so with no answer of this page's (after a reload, in a second
// page), until the snapshot lists it so no longer or an answer finds it whole (kept as null here
// until a snapshot no longer lists it).
const mediaFaults = new Map();
const mediaFresh = { tries: new Map(), count: 0 };

// What the bubble of a file the snapshot lists as here says in its place, or nothing.
function mediaFault(id, sets) {
  const said = mediaFaults.get(id);
  if (said !== undefined) return said === null ? undefined : said;
  return sets.damaged.has(id) ? MEDIA_DAMAGED : undefined;
}

// A file shown lost or damaged is shown whole again: a photo from a fresh address, in the viewer too.
function mediaDrawnWhole(id) {
  mediaFresh.tries.set(id, ++mediaFresh.count);
  const layer = document.querySelector('.md-viewer.md-lost');
  if (layer && layer.dataset.id === id) openViewer(id);
}

function mediaPhotoAddress(id) {
  const fresh = mediaFresh.tries.get(id);
  return fresh ? `${mediaAddress(id)}?try=${fresh}` : mediaAddress(id);
}

// What an answer about `id` said: nothing (found whole) or its error.
function mediaAnswered(id, said) {
  const fault = said === undefined ? undefined : String(said);
  const sets = mediaState();
  // Other failures (the disk answered late, the program was busy) say nothing of the file; one the
  // snapshot does not list as here is drawn from the snapshot.
  if (!sets.done.has(id)) return;
  if (fault !== undefined && fault !== MEDIA_LOST && fault !== MEDIA_DAMAGED) return;
  const shown = mediaFault(id, sets);
  if (fault === undefined && sets.damaged.has(id)) mediaFaults.set(id, null);
  else if (fault === undefined) mediaFaults.delete(id);
  else mediaFaults.set(id, fault);
  if (shown === fault) return;
  if (fault === undefined) {
    mediaDrawnWhole(id);
  } else {
    // Just answered: its next look is the round's.
    if (!mediaRechecks.looked.has(id)) mediaRechecks.looked.set(id, ++mediaRechecks.count);
  }
  renderConvo(keepComposer());
}

// Asks the host to look at the file anew (`name`), and takes what it answered.
function mediaLook(id) {
  return ext('media', 'name', { fid: id }).then(
    () => mediaAnswered(id, undefined),
    (err) => mediaAnswered(id, err),
  );
}

// A file shown as no longer on this computer or damaged is looked at anew (`name`) while the page
// shows it: at once the first time the snapshot lists it lost (after a reload, say), then every
// MEDIA_RECHECK_MS, at most MEDIA_RECHECK_AT_ONCE of them a time, those looked at longest ago
// first. The host looks at the disk each time, and one that is back (put back, its folder or its
// disk answering again, whole again) is shown again without a reload: with the snapshot the host
// then sends, or, for one the snapshot lists as here, as soon as the look answers. A look that
// fails, or finds it still so, changes nothing here.
const MEDIA_RECHECK_MS = 5000;
const MEDIA_RECHECK_AT_ONCE = 4;
const mediaRechecks = { looked: new Map(), count: 0, timer: null };

function mediaRecheck(id) {
  const r = mediaRechecks;
  if (!r.looked.has(id)) {
    r.looked.set(id, ++r.count);
    setTimeout(() => mediaLook(id), 0);
  }
  if (r.timer === null) r.timer = setTimeout(mediaRecheckRound, MEDIA_RECHECK_MS);
}

async function mediaRecheckRound() {
  const r = mediaRechecks;
  const sets = mediaState();
  // Looked at: what is shown lost or damaged, and what an answer found whole while the snapshot
  // still lists it damaged.
  const shownLost = (id) => (sets.done.has(id) ? mediaFault(id, sets) !== undefined || sets.damaged.has(id) : sets.lost.has(id));
  const shown = [...r.looked.keys()].filter((id) => shownLost(id) && document.getElementById(`m-${id}`));
  shown.sort((a, b) => r.looked.get(a) - r.looked.get(b));
  for (const id of shown.slice(0, MEDIA_RECHECK_AT_ONCE)) {
    r.looked.set(id, ++r.count);
    await mediaLook(id);
  }
  // While any is shown lost or damaged the looks go on; one drawn so later starts them again.
  r.timer = shown.length ? setTimeout(mediaRecheckRound, MEDIA_RECHECK_MS) : null;
}

// What a photo says in its place: that it could not load (and is asked for again), or that its
// file is no longer on this computer.
const mediaNote = (text) => `<span class="md-unloaded-note">${icon('Image')}<span>${esc(text)}</span></span>`;

function mediaPhoto(m, meta, done, p, quote, lost) {
  const w = mediaNum(meta.w);
  const h = mediaNum(meta.h);
  const ratio = w > 0 && h > 0 ? Math.min(2, Math.max(0.5, w / h)) : 1;
  const style = `aspect-ratio:${ratio.toFixed(4)};width:min(260px, 60vw, ${Math.round(380 * ratio)}px)`;
  const id = String(m.id ?? '');
  let inner;
  if (done) {
    const tag = m.mine && p !== undefined ? `<span class="md-tag">${mediaPercent(p)}</span>` : '';
    inner = `<button class="md-photo" style="${style}" data-act="media-view" data-id="${esc(id)}" title="Open photo"><img src="${esc(mediaPhotoAddress(id))}" alt="Photo" draggable="false">${tag}</button>`;
  } else {
    const thumb = typeof meta.thumb === 'string' && meta.thumb && MEDIA_B64.test(meta.thumb) ? `<img class="md-blur" src="data:image/webp;base64,${meta.thumb}" alt="" draggable="false">` : '';
    inner = lost
      ? `<div class="md-photo md-lost" style="${style}">${thumb}${mediaNote(lost)}</div>`
      : `<button class="md-photo arriving" style="${style}" disabled title="Arriving…">${thumb}${mediaRing(p, 46)}</button>`;
  }
  return quote ? `<div class="md-stack">${quote}${inner}</div>` : inner;
}

function mediaVoice(m, meta, done, p, quote, lost) {
  const id = String(m.id ?? '');
  const failed = voice.failed.has(id) || (done && !canPlayOpus());
  const bars = mediaWave(meta.wave);
  const playing = voice.id === id && voice.audio && !voice.audio.paused;
  const played = voice.id === id ? playedFraction() : 0;
  let button;
  if (lost) button = `<button class="md-round" disabled title="${esc(lost)}">${icon('Mic')}</button>`;
  else if (!done) button = `<button class="md-round" disabled title="Arriving…">${mediaRing(p, 22)}</button>`;
  else if (failed) button = `<button class="md-round" data-act="media-open" data-id="${esc(id)}" title="Open in another app">${icon('ArrowUpRight')}</button>`;
  else button = `<button class="md-round" data-act="voice-play" data-id="${esc(id)}" title="${playing ? 'Pause' : 'Play'}"><i class="${playing ? 'md-pause' : 'md-play'}"></i></button>`;
  const seek = done && !failed;
  const barHtml = bars.map((b, i) => `<i style="height:${Math.max(12, Math.round(b * 100))}%"${(i + 0.5) / bars.length <= played ? ' class="on"' : ''}></i>`).join('');
  const current = voice.id === id && voice.audio && voice.audio.currentTime > 0 ? voice.audio.currentTime * 1000 : mediaNum(meta.dur);
  let note = failed ? `<span class="md-cant">Can't play here · <button data-act="media-open" data-id="${esc(id)}">Open</button></span>` : '';
  if (lost) note = `<span>${esc(lost)}</span>`;
  return (
    `<div class="bubble md-voice" data-voice="${esc(id)}">${quote}<div class="md-voice-row">${button}<div class="md-voice-main">` +
    `<div class="md-bars${seek ? ' seek' : ''}"${seek ? ` data-act="voice-seek" data-id="${esc(id)}"` : ''}>${barHtml}</div>` +
    `<div class="md-line"><span class="md-time">${mediaDuration(current)}</span>${note}</div></div></div></div>`
  );
}

function mediaFile(m, meta, done, p, quote, lost) {
  const name = fileName(mediaText(meta.name)) || 'File';
  const size = mediaSize(meta.size);
  let status;
  if (lost) status = lost;
  else if (done && m.mine && p !== undefined) status = `Sending · ${mediaPercent(p)}`;
  else if (done) status = size;
  else if (p !== undefined) status = `${size} · ${mediaPercent(p)}`;
  else status = `${size} · waiting`;
  const id = esc(String(m.id ?? ''));
  const buttons = done
    ? `<div class="md-buttons"><button class="md-btn" data-act="media-open" data-id="${id}">Open</button><button class="md-btn" data-act="media-save" data-id="${id}">Save</button></div>`
    : '';
  return (
    `<div class="bubble md-file">${quote}<div class="md-file-row">${done || lost ? icon('File', 'lg') : mediaRing(p, 28)}` +
    `<div class="md-info"><b class="fname" title="${esc(name)}">${fileNameHtml(name)}</b><span>${esc(status)}</span></div>${buttons}</div></div>`
  );
}

// ---- The composer's button ---------------------------------------------------------------------

function composerExtras(id, v) {
  if (isGroup(id) && !(v && v.group && v.group.active)) return '';
  if (id === ROOM) return `<button class="icon-btn" data-act="media-poll" data-id="${esc(id)}" title="New poll" aria-label="New poll">${icon('Poll')}</button>`;
  return `<button class="icon-btn" data-act="attach-menu" data-id="${esc(id)}" title="Attach" aria-label="Attach">${icon('Paperclip')}</button>`;
}

// ---- Voice playback: one note at a time ------------------------------------------------------

const voice = { id: null, audio: null, failed: new Set() };
let opusSupport = null;

function canPlayOpus() {
  if (opusSupport === null) {
    try {
      opusSupport = document.createElement('audio').canPlayType('audio/ogg; codecs=opus') !== '';
    } catch {
      opusSupport = false;
    }
  }
  return opusSupport;
}

function playedFraction() {
  const a = voice.audio;
  if (!a) return 0;
  return Number.isFinite(a.duration) && a.duration > 0 ? a.currentTime / a.duration : 0;
}

function voiceFail(id) {
  voice.failed.add(id);
  if (voice.id === id && voice.audio) {
    voice.audio.pause();
    voice.audio = null;
    voice.id = null;
  }
  voiceRepaint(id);
  renderConvo(keepComposer());
}

// Repaints one note in place: its bars, its button and its time, with no full render.
function voiceRepaint(id) {
  for (const el of document.querySelectorAll('.md-voice')) {
    if (el.dataset.voice !== id) continue;
    const played = voice.id === id ? playedFraction() : 0;
    const bars = el.querySelectorAll('.md-bars i');
    bars.forEach((b, i) => b.classList.toggle('on', (i + 0.5) / bars.length <= played));
    const button = el.querySelector('.md-round');
    const playing = voice.id === id && voice.audio && !voice.audio.paused;
    if (button && !button.disabled && button.dataset.act === 'voice-play') {
      button.title = playing ? 'Pause' : 'Play';
      const shape = button.querySelector('i');
      if (shape) shape.className = playing ? 'md-pause' : 'md-play';
    }
    const time = el.querySelector('.md-time');
    if (time) {
      const a = voice.id === id ? voice.audio : null;
      const m = findMessage(id);
      const meta = m ? mediaMeta(m) : null;
      time.textContent = mediaDuration(a && a.currentTime > 0 ? a.currentTime * 1000 : meta ? meta.dur : 0);
    }
  }
}

function voicePlay(id, seek) {
  if (!canPlayOpus()) {
    voiceFail(id);
    return;
  }
  const start = (a) =>
    a.play().catch((err) => {
      if (!err || err.name !== 'AbortError') voiceFail(id);
    });
  if (voice.id !== id || !voice.audio) {
    if (voice.audio) voice.audio.pause();
    const a = new Audio();
    voice.id = id;
    voice.audio = a;
    const mine = () => voice.audio === a;
    a.addEventListener('timeupdate', () => mine() && voiceRepaint(id));
    a.addEventListener('play', () => mine() && voiceRepaint(id));
    a.addEventListener('pause', () => mine() && voiceRepaint(id));
    a.addEventListener('ended', () => {
      if (!mine()) return;
      a.currentTime = 0;
      voiceRepaint(id);
    });
    a.addEventListener('error', () => mine() && voiceFail(id));
    if (seek !== null) {
      a.addEventListener(
        'loadedmetadata',
        () => {
          if (Number.isFinite(a.duration)) a.currentTime = seek * a.duration;
        },
        { once: true },
      );
    }
    a.src = mediaAddress(id);
    start(a);
    return;
  }
  const a = voice.audio;
  if (seek !== null && Number.isFinite(a.duration)) {
    a.currentTime = seek * a.duration;
    if (a.paused) start(a);
  } else if (a.paused) start(a);
  else a.pause();
}

// ---- Sending picked and dropped files ----------------------------------------------------------

function mediaConvo() {
  return ui.tab === 'here' ? ROOM : ui.chat;
}

async function sendPath(path, photo) {
  if (typeof path !== 'string' || !path) return;
  await sendMedia(photo, { path });
}

// A file from a browser's file input or drop: its bytes go to the host first.
async function sendPickedFile(file, photo) {
  if (!file) return;
  await sendMedia(photo, { file });
}

// Whether a file picked as a photo in the browser is a picture of some kind: the browser's type says so, or
// its first bytes are those of a JPEG, PNG or WebP picture. Whether Korvane can send that kind of
// picture is the host's to say.
async function isPicture(file) {
  if (typeof file.type === 'string' && file.type.startsWith('image/')) return true;
  let head;
  try {
    head = new Uint8Array(await file.slice(0, 12).arrayBuffer());
  } catch {
    // Unreadable: the host says so when it is sent.
    return true;
  }
  const at = (offset, bytes) => bytes.every((b, i) => head[offset + i] === b);
  return at(0, [0xff, 0xd8, 0xff]) || at(0, [0x89, 0x50, 0x4e, 0x47]) || (at(0, [0x52, 0x49, 0x46, 0x46]) && at(8, [0x57, 0x45, 0x42, 0x50]));
}

async function sendMedia(photo, source) {
  const convo = mediaConvo();
  if (!convo) return;
  if (convo === ROOM) {
    toast(HERE_REFUSAL);
    return;
  }
  const replyTo = ui.reply;
  ui.reply = null;
  if (photo) toast('Preparing photo…');
  try {
    const from = source.file ? { picked: await T.pick(photo ? 'photo' : 'file', source.file) } : { path: source.path };
    await ext('media', photo ? 'send_photo' : 'send_file', { convo, ...from, reply_to: replyTo || null });
  } catch (err) {
    toast(String(err));
  }
  renderConvo(keepComposer());
}

function isPhotoPath(path) {
  const dot = path.lastIndexOf('.');
  return dot >= 0 && PHOTO_EXT.includes(path.slice(dot + 1).toLowerCase());
}

function mediaPickers() {
  return T && T.dialog && typeof T.dialog.open === 'function' && typeof T.dialog.save === 'function' ? T.dialog : null;
}

// In a browser the bridge takes the file itself (there are no native dialogs there).
function browserPicks() {
  return !!T && typeof T.pick === 'function';
}

// The browser's own file picker, as the board's "Add a photo" opens it: one hidden input, its
// value cleared each time so that the same file may be picked twice.
function pickInBrowser(photo) {
  let input = document.getElementById('md-file');
  if (!input) {
    input = document.createElement('input');
    input.type = 'file';
    input.id = 'md-file';
    input.hidden = true;
    input.addEventListener('change', () => {
      const file = input.files && input.files[0];
      const asPhoto = input.dataset.kind === 'photo';
      input.value = '';
      if (!file) return;
      if (!asPhoto) {
        sendPickedFile(file, false);
        return;
      }
      // Anything but a picture picked as a photo is told so, with what to do instead.
      isPicture(file).then((picture) => (picture ? sendPickedFile(file, true) : toast(NOT_A_PICTURE)));
    });
    document.body.appendChild(input);
  }
  input.accept = photo ? PHOTO_EXT.map((e) => '.' + e).join(',') : '';
  input.dataset.kind = photo ? 'photo' : 'file';
  input.value = '';
  input.click();
}

async function pickAndSend(kind) {
  if (browserPicks()) {
    pickInBrowser(kind === 'photo');
    return;
  }
  const dialog = mediaPickers();
  if (!dialog) {
    toast(NO_PICKERS);
    return;
  }
  const photo = kind === 'photo';
  let path;
  try {
    path = await dialog.open(
      photo
        ? { multiple: false, directory: false, title: 'Send a photo', filters: [{ name: 'Photos', extensions: PHOTO_EXT.slice() }] }
        : { multiple: false, directory: false, title: 'Send a file' },
    );
  } catch (err) {
    toast(String(err));
    return;
  }
  if (Array.isArray(path)) path = path[0];
  await sendPath(path, photo);
}

// In a browser, which has no save dialog for the page, the file is downloaded: the browser keeps
// it where it keeps downloads, under its name. Whether it is there to take is asked first, so a
// file that is gone or has not arrived says so; a download the host could not answer (its disk
// answered late) says the host's sentence too, and leaves no failed download behind.
async function downloadMedia(id) {
  if (!(await mediaAsk(id, 'name')).ok) return;
  try {
    await T.download(id);
  } catch (err) {
    toast(String(err));
  }
}

// Asks the host `action` on file `id` for the user: what the answer says of the file is taken
// (mediaAnswered), and a failure is said in the toast.
async function mediaAsk(id, action, args = {}) {
  try {
    const answer = await ext('media', action, { fid: id, ...args });
    mediaAnswered(id, undefined);
    return { ok: true, answer };
  } catch (err) {
    mediaAnswered(id, err);
    toast(String(err));
    return { ok: false };
  }
}

function browserDownloads() {
  return !!T && typeof T.download === 'function';
}

async function saveMedia(id) {
  if (browserDownloads()) return downloadMedia(id);
  const dialog = mediaPickers();
  if (!dialog) {
    toast(NO_PICKERS);
    return;
  }
  const name = await mediaAsk(id, 'name');
  if (!name.ok) return;
  let path;
  try {
    path = await dialog.save({ defaultPath: typeof name.answer === 'string' ? name.answer : '', title: 'Save file' });
  } catch (err) {
    toast(String(err));
    return;
  }
  if (typeof path !== 'string' || !path) return;
  if ((await mediaAsk(id, 'save', { path })).ok) toast('Saved');
}

// Drops: the conversation pane of an open chat on the Chats tab is the only target.
function mediaDropTarget(position) {
  if (ui.tab !== 'chats' || !ui.chat || !chatView || chatView.id !== ui.chat) return null;
  if (isGroup(ui.chat) && !(chatView.group && chatView.group.active)) return null;
  const pane = document.querySelector('#convo .convo');
  if (!pane) return null;
  if (position && typeof position === 'object' && Number.isFinite(position.x) && Number.isFinite(position.y)) {
    const under = document.elementFromPoint(position.x, position.y);
    if (!under || !pane.contains(under)) return null;
  }
  return pane;
}

function mediaDropOutline(pane) {
  for (const el of document.querySelectorAll('.md-drop')) if (el !== pane) el.classList.remove('md-drop');
  if (pane) pane.classList.add('md-drop');
}

let mediaDropQueue = Promise.resolve();

// items: what was dropped, paths (the window) or files (a browser); each is sent with `send`.
function mediaDropAll(items, position, nameOf, send) {
  mediaDropOutline(null);
  const pane = mediaDropTarget(position);
  if (!pane) {
    if (ui.tab === 'here') toast(HERE_REFUSAL);
    return;
  }
  // One after another: each send waits for the one before it.
  for (const item of items.slice(0, MAX_DROP)) mediaDropQueue = mediaDropQueue.then(() => send(item, isPhotoPath(nameOf(item))));
}

function mediaDrop(payload) {
  const paths = payload && Array.isArray(payload.paths) ? payload.paths.filter((p) => typeof p === 'string' && p) : [];
  mediaDropAll(paths, payload && payload.position, (p) => p, sendPath);
}

// In a browser, files dragged from another application reach the page as DOM drag events with the
// files themselves. Every drag of files is taken here, so a drop beside the target never makes the
// browser leave the page to show the file.
if (browserPicks()) {
  const carriesFiles = (e) => !!e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
  const at = (e) => ({ x: e.clientX, y: e.clientY });
  const over = (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    const pane = mediaDropTarget(at(e));
    e.dataTransfer.dropEffect = pane || ui.tab === 'here' ? 'copy' : 'none';
    mediaDropOutline(pane);
  };
  document.addEventListener('dragenter', over);
  document.addEventListener('dragover', over);
  document.addEventListener('dragleave', (e) => {
    if (carriesFiles(e) && !e.relatedTarget) mediaDropOutline(null);
  });
  document.addEventListener('drop', (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    mediaDropAll(Array.from(e.dataTransfer.files || []), at(e), (f) => String(f.name || ''), sendPickedFile);
  });
}

if (T && T.event && typeof T.event.listen === 'function') {
  const payloadOf = (e) => (e && typeof e === 'object' ? e.payload : null);
  T.event.listen('drag-enter', (e) => mediaDropOutline(mediaDropTarget(payloadOf(e) && payloadOf(e).position)));
  T.event.listen('drag-over', (e) => mediaDropOutline(mediaDropTarget(payloadOf(e) && payloadOf(e).position)));
  T.event.listen('drag-leave', () => mediaDropOutline(null));
  T.event.listen('drag-drop', (e) => mediaDrop(payloadOf(e)));
}

// ---- The photo viewer -------------------------------------------------------------------------

function closeViewer() {
  for (const el of document.querySelectorAll('.md-viewer')) el.remove();
}

function openViewer(id) {
  closeViewer();
  const layer = document.createElement('div');
  layer.className = 'md-viewer';
  layer.setAttribute('role', 'dialog');
  layer.setAttribute('aria-label', 'Photo');
  layer.dataset.act = 'viewer-close';
  layer.dataset.id = id;
  layer.innerHTML =
    `<img src="${esc(mediaPhotoAddress(id))}" alt="Photo" draggable="false" data-act="viewer-close">` +
    `<div class="md-viewer-bar"><button class="pill grey" data-act="media-save" data-id="${esc(id)}">Save</button>` +
    `<button class="pill grey" data-act="media-open" data-id="${esc(id)}">Open</button>` +
    `<button class="icon-btn md-viewer-close" data-act="viewer-close" title="Close" aria-label="Close">${icon('Close')}</button></div>`;
  document.body.appendChild(layer);
}

// A photo deleted for everyone while it is open (its message now a placeholder) has no file left to
// show, save or open: the viewer closes and says why. Called whenever the conversation is drawn.
function convoDrawn(v) {
  const layer = document.querySelector('.md-viewer');
  if (!layer || !v) return;
  const m = (Array.isArray(v.messages) ? v.messages : []).find((x) => x && x.id === layer.dataset.id);
  if (!m || m.kind !== 'deleted') return;
  closeViewer();
  toast('This photo was deleted');
}

// ---- Photos the host could not answer -----------------------------------------------------------

// A photo, or the viewer's, whose answer failed (the disk answered late, the program was busy or
// gone) says so in place and is asked for again on its own, each wait twice the last up to half a
// minute, until it loads. Only the element is marked, never the conversation's HTML: a redraw
// rewrites no bubble for it, and a bubble drawn anew asks for its photo itself. Each new try has
// an address of its own, so no browser answers it from what the failed one left.
// Whether the file is still on this computer is the host's to say: a photo's answer cannot tell
// the page, so each failure asks `name`, as Save does. One whose file is no longer there, or is
// damaged (here with another length than its message announced), says so instead and is no longer
// one of the photos the next try asks for again.
const PHOTO_UNLOADED = 'Could not load this photo. Trying again…';
const PHOTO_RETRY_FIRST_MS = 2000;
const PHOTO_RETRY_MOST_MS = 30000;
const photoRetry = { timer: null, wait: PHOTO_RETRY_FIRST_MS, tries: 0 };

function photoFrame(target) {
  if (!(target instanceof HTMLImageElement)) return null;
  const frame = target.parentElement;
  if (!frame || !frame.dataset.id || !frame.matches('.md-photo:not(.arriving), .md-viewer')) return null;
  return frame;
}

function photoRetryLater() {
  if (photoRetry.timer !== null) return;
  photoRetry.timer = setTimeout(() => {
    photoRetry.timer = null;
    photoRetry.tries++;
    for (const frame of document.querySelectorAll('.md-unloaded')) {
      const img = frame.querySelector(':scope > img');
      if (img) img.src = `${mediaAddress(frame.dataset.id)}?try=${photoRetry.tries}`;
    }
  }, photoRetry.wait);
  photoRetry.wait = Math.min(PHOTO_RETRY_MOST_MS, photoRetry.wait * 2);
}

async function photoLost(frame) {
  let said = '';
  try {
    await ext('media', 'name', { fid: frame.dataset.id });
  } catch (err) {
    said = String(err);
  }
  // Gone, or damaged: asking for the photo again brings neither back; the bubble says so and
  // looks at it anew (mediaAnswered), and the viewer says so in place.
  if (said !== MEDIA_LOST && said !== MEDIA_DAMAGED) return;
  mediaAnswered(frame.dataset.id, said);
  if (!frame.isConnected) return;
  frame.classList.remove('md-unloaded');
  frame.classList.add('md-lost');
  for (const note of frame.querySelectorAll(':scope > .md-unloaded-note')) note.remove();
  for (const img of frame.querySelectorAll(':scope > img')) img.remove();
  frame.insertAdjacentHTML('beforeend', mediaNote(said));
}

document.addEventListener(
  'error',
  (e) => {
    const frame = photoFrame(e.target);
    if (!frame) return;
    if (!frame.classList.contains('md-unloaded')) {
      frame.classList.add('md-unloaded');
      frame.insertAdjacentHTML('beforeend', mediaNote(PHOTO_UNLOADED));
    }
    photoRetryLater();
    photoLost(frame);
  },
  true,
);

document.addEventListener(
  'load',
  (e) => {
    const frame = photoFrame(e.target);
    if (!frame || !frame.classList.contains('md-unloaded')) return;
    frame.classList.remove('md-unloaded');
    for (const note of frame.querySelectorAll(':scope > .md-unloaded-note')) note.remove();
    photoRetry.wait = PHOTO_RETRY_FIRST_MS;
  },
  true,
);

// Escape closes the viewer and nothing else: the capture phase runs before the shell's keys.
document.addEventListener(
  'keydown',
  (e) => {
    if (e.key !== 'Escape' || !document.querySelector('.md-viewer')) return;
    e.stopImmediatePropagation();
    closeViewer();
  },
  true,
);

// ---- The poll composer -------------------------------------------------------------------------

function mediaPollReady() {
  const d = ui.poll;
  return !!d && d.q.trim() !== '' && d.o.filter((o) => o.trim() !== '').length >= POLL_MIN;
}

function mediaPollSheet(focus) {
  const d = ui.poll;
  const options = d.o
    .map(
      (o, i) =>
        `<label class="field"><span class="sr-only">Option ${i + 1}</span><input id="poll-o-${i}" maxlength="${POLL_O_MAX}" placeholder="Option ${i + 1}" value="${esc(o)}" autocomplete="off"></label>`,
    )
    .join('');
  openSheet(
    closeButton() +
      `<h3 class="sheet-title">New poll</h3><p class="sheet-text">${d.convo === ROOM ? 'Everyone here can vote. Votes show as counts.' : 'Everyone in this chat can vote once.'}</p>` +
      `<label class="field"><span class="label">Question</span><input id="poll-q" maxlength="${POLL_Q_MAX}" placeholder="Ask a question" value="${esc(d.q)}" autocomplete="off"></label>` +
      `<span class="label">Options</span><div class="md-poll-options">${options}</div>` +
      (d.o.length < POLL_MAX ? '<button class="md-add" data-act="poll-add">Add an option</button>' : '') +
      `<div class="sheet-buttons"><button class="pill grey" data-act="close-sheet">Cancel</button><button class="pill blue" id="poll-send" data-act="poll-send"${mediaPollReady() ? '' : ' disabled'}>Send</button></div>`,
  );
  const f = document.getElementById(focus);
  if (f) f.focus();
}

document.addEventListener('input', (e) => {
  const id = e.target && e.target.id;
  if (!ui.poll || !id || !id.startsWith('poll-')) return;
  if (id === 'poll-q') ui.poll.q = e.target.value;
  else if (id.startsWith('poll-o-')) ui.poll.o[Number(id.slice(7))] = e.target.value;
  const send = document.getElementById('poll-send');
  if (send) send.disabled = !mediaPollReady();
});

function mediaPollStart(convo) {
  const id = convo || mediaConvo();
  if (!id) return;
  ui.poll = { convo: id, q: '', o: ['', ''] };
  mediaPollSheet('poll-q');
}

// ---- Click actions ----------------------------------------------------------------------------

Object.assign(EXT_ACTIONS, {
  'attach-menu': (el) =>
    popMenu(el, [
      { label: 'Photo', act: 'media-pick', data: { kind: 'photo' } },
      { label: 'File', act: 'media-pick', data: { kind: 'file' } },
      { label: 'Poll', act: 'media-poll', data: { id: el.dataset.id } },
    ]),
  'media-pick': (el) => pickAndSend(el.dataset.kind === 'photo' ? 'photo' : 'file'),
  'media-open': async (el) => {
    // A browser opens what it downloaded itself: Open downloads as Save does.
    if (browserDownloads()) return downloadMedia(el.dataset.id);
    // The media actions take the message's id under their key "fid".
    await mediaAsk(el.dataset.id, 'open');
  },
  'media-save': (el) => saveMedia(el.dataset.id),
  'voice-play': (el) => voicePlay(el.dataset.id, null),
  'voice-seek': (el, e) => {
    const r = el.getBoundingClientRect();
    const at = r.width > 0 ? Math.min(1, Math.max(0, (e.clientX - r.left) / r.width)) : 0;
    voicePlay(el.dataset.id, at);
  },
  'media-view': (el) => openViewer(el.dataset.id),
  'viewer-close': () => closeViewer(),
  'media-poll': (el) => mediaPollStart(el.dataset.id),
  'poll-add': () => {
    const d = ui.poll;
    if (!d || d.o.length >= POLL_MAX) return;
    d.o.push('');
    mediaPollSheet(`poll-o-${d.o.length - 1}`);
  },
  'poll-send': async () => {
    const d = ui.poll;
    if (!d || !mediaPollReady()) return;
    closeSheet();
    try {
      await ext('media', 'send_poll', { convo: d.convo, q: d.q, o: d.o.slice() });
    } catch (err) {
      toast(String(err));
    }
    if (ui.poll === d) ui.poll = null;
  },
});
