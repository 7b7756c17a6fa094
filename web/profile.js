// The welcome form, the Profile tab and Settings: the profile form both of the first two draw,
// the settings pages and switches, and erasing everything.
'use strict';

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
    `<div class="form-preview">${avatar(f, 64)}<div><b id="pv-name">${esc(f.name || 'Your name')}</b><span id="pv-status">${esc(f.status || 'How you appear to people nearby')}</span></div></div>` +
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
  try {
    await call('set_profile', { me });
  } catch (err) {
    // A name too long for a group this laptop runs: the form stays as typed.
    toast(String(err));
    return;
  }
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

// The people for a sheet or a page: fetched, or when the program does not answer, the list the
// page last had, with the reason told. Null when there is neither: the caller stays as it was.
async function peopleOrSay() {
  try {
    return await loadPeople();
  } catch (err) {
    console.warn('people failed:', err);
    toast(String(err));
    return Array.isArray(ui.people) ? ui.people : null;
  }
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
      '<div class="card"><h3>Your key</h3><p class="muted">These six Kors are your key. The safety code you compare with a friend is a different six, the same on both your screens.</p>' +
      `<div class="safety-row">${safetyPics(S.key)}</div><span class="label">Your ID</span><code class="id">${esc(idGroups(S.id))}</code></div>` +
      '<div class="card"><h3>Blocked</h3>' +
      (blocked.length
        ? blocked
            .map(
              (p) =>
                `<div class="person-row">${avatar(p, 40)}<div class="row-text"><b>${escShown(p.name)}</b></div><button class="pill grey" data-act="block" data-id="${esc(p.id)}">Unblock</button></div>`,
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
    if (!(await callOrSay('set_profile', { me }))) return;
    toast(wasVisible ? 'Ghost mode on' : 'Ghost mode off');
    return;
  }
  const sw = SWITCHES[key];
  if (!sw) return;
  await callOrSay('set_pref', { key, value: sw[2]() ? '0' : '1' });
};
ACTIONS.theme = (el) => callOrSay('set_pref', { key: 'theme', value: el.dataset.v });
// A settings page is shown once what it draws is there: Privacy's blocked list needs the people.
ACTIONS.settings = async (el) => {
  const cat = el.dataset.v || null;
  if (cat === 'privacy' && !(await peopleOrSay())) return;
  if (ui.tab !== 'settings') return;
  ui.settings = cat;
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
  const gone = link.gone;
  try {
    await call('wipe');
  } catch (err) {
    // The program ends and starts again, so no answer comes; a refusal is a sentence saying that
    // nothing was erased, and the program goes on as before. A program already gone erased
    // nothing either: the page says why.
    if (!gone && (typeof err !== 'string' || UNANSWERED.some((t) => err.startsWith(t)))) return;
    link.restarting = false;
    console.warn('wipe refused:', err);
    toast(err);
  }
};
