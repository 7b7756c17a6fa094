// Official badges in the page: a person who proved a badge is shown by the verified name, with a
// seal after it wherever the page lists them; the person sheet gets a badge chip and the profile
// a card to get, show, renew or remove the user's own badge. This laptop only checks badges;
// issuing happens on phones.
//
// The badge chip and the profile card are placed by extras.js (its person-sheet and profile
// hooks). Everything comes from the snapshot's badges part; a missing part draws as no badges.
'use strict';

ui.badgePaste = false;
ui.badgeCode = null;
ui.badgeNote = null;

const BADGE_DATE_FORMAT = new Intl.DateTimeFormat([], { day: 'numeric', month: 'short', year: 'numeric' });

function badgesPart() {
  const part = S && S.ext && typeof S.ext === 'object' ? S.ext.badges : null;
  return part && typeof part === 'object' && !Array.isArray(part) ? part : {};
}

function badgeOfficials() {
  const o = badgesPart().officials;
  return o && typeof o === 'object' && !Array.isArray(o) ? o : {};
}

// A badge usable for drawing: an object with a text name, or null.
function usableBadge(b) {
  return b && typeof b === 'object' && !Array.isArray(b) && typeof b.name === 'string' ? b : null;
}

// The proven badge of a peer id, or null. Own properties only: an id is a peer's text.
function badgeOf(id) {
  const o = badgeOfficials();
  return typeof id === 'string' && Object.hasOwn(o, id) ? usableBadge(o[id]) : null;
}

function myBadge() {
  return usableBadge(badgesPart().mine);
}

// The seal: 15 px after names, 12 in radar tags, 18 in the chip, 22 large, 40 extra large.
function seal(size = 15) {
  return `<img class="seal" src="assets/seal.svg" alt="Official" title="Official" width="${size}" height="${size}">`;
}

function badgeExpiry(seconds) {
  const d = new Date(Number(seconds) * 1000);
  return Number.isNaN(d.getTime()) ? '' : BADGE_DATE_FORMAT.format(d);
}

// Before drawing: verified names (and the badge's gender when it has one) replace the typed ones
// in the nearby list, the chat list, the open chat's peer and its map of names.
function applyVerifiedNames() {
  const verify = (p) => {
    if (!p || typeof p !== 'object') return;
    const b = badgeOf(p.id);
    if (!b) return;
    p.name = b.name;
    if (typeof b.gender === 'string' && b.gender) p.gender = b.gender;
  };
  if (Array.isArray(S.nearby)) S.nearby.forEach(verify);
  if (Array.isArray(S.chats)) S.chats.forEach(verify);
  if (chatView && typeof chatView === 'object') {
    if (chatView.peer && typeof chatView.peer === 'object' && !isGroup(chatView.id)) {
      const b = badgeOf(chatView.id);
      if (b) {
        chatView.peer.name = b.name;
        if (typeof b.gender === 'string' && b.gender) chatView.peer.gender = b.gender;
      }
    }
    const names = chatView.names;
    if (names && typeof names === 'object') {
      for (const id of Object.keys(names)) {
        const b = badgeOf(id);
        if (b) names[id] = b.name;
      }
    }
  }
}

// After drawing: one seal after each name of a person with a badge, on the radar (blip tags and
// the list of people around), in the chat list's rows and in the conversation head. The seal is
// the name's sibling in a row that lets the name give way, so a long name is cut and the seal
// stays whole. The ids are compared in script, never put into a selector.
function putSeals() {
  const main = document.getElementById('main');
  if (!main) return;
  const after = (name, size) => {
    const line = name && name.parentElement;
    if (!line || [...line.children].some((c) => c.classList.contains('seal'))) return;
    name.insertAdjacentHTML('afterend', seal(size));
  };
  const officials = badgeOfficials();
  if (!Object.keys(officials).length) return;
  const has = (el) => !!el && typeof el.dataset.id === 'string' && !!badgeOf(el.dataset.id);
  for (const blip of main.querySelectorAll('.blip')) if (has(blip)) after(blip.querySelector('.tag-name'), 12);
  for (const row of main.querySelectorAll('.person-row')) {
    if (has(row.querySelector('[data-act="person"]'))) after(row.querySelector('.name-line > b'), 15);
  }
  for (const row of main.querySelectorAll('.chat-row')) {
    if (has(row) && !row.dataset.jump) after(row.querySelector('.row-top > b, .name-line > b'), 15);
  }
  for (const name of main.querySelectorAll('.convo-head .name-line > .name-btn')) if (has(name)) after(name, 15);
}

{
  const drawn = render;
  render = function renderWithBadges() {
    if (S) applyVerifiedNames();
    drawn();
    if (S && S.onboarded) putSeals();
  };
}

// The person sheet's chip (placed by extras.js); right after the sheet is drawn its heading
// becomes the verified name with a large seal.
function badgeChip(id) {
  const b = badgeOf(id);
  if (!b) return '';
  Promise.resolve().then(() => {
    const heading = document.querySelector('#sheet .person-head h2');
    if (!heading) return;
    heading.textContent = shownName(b.name);
    heading.insertAdjacentHTML('beforeend', seal(22));
  });
  return `<div class="badge-chip">${seal(18)}<span>${esc(b.role)} · verified by ${esc(b.issuer)}</span></div>`;
}

// The profile's badge card (placed first among the profile's extras by extras.js). The profile is
// redrawn on every refresh, so whatever is half typed in the paste box, and its focus, is put
// back once the page has been written.
function badgeCard() {
  const box = document.getElementById('badge-text');
  if (box) {
    const kept = { text: box.value, focus: document.activeElement === box, start: box.selectionStart, end: box.selectionEnd };
    Promise.resolve().then(() => {
      const fresh = document.getElementById('badge-text');
      if (!fresh) return;
      if (fresh.value !== kept.text) fresh.value = kept.text;
      if (kept.focus && document.activeElement !== fresh) {
        fresh.focus();
        fresh.setSelectionRange(kept.start, kept.end);
      }
    });
  }
  // Without a badge authority's key this installation can neither install nor check a badge:
  // the card says so rather than offering a code and a paste box that lead nowhere.
  if (badgesPart().canVerify === false) {
    return (
      '<div class="card badge-card">' +
      `<div class="badge-top"><span class="badge-ring">${seal(22)}</span><div><h2 class="badge-title">Official badges</h2><p class="muted">Badges can't be verified on this installation</p></div></div>` +
      '<p class="muted">No badge authority key is set on this computer, so official badges can be neither installed nor checked. Names show as people typed them.</p></div>'
    );
  }
  const mine = myBadge();
  const qr = icon('Qr', 'sm');
  let html;
  if (mine) {
    html =
      `<div class="badge-top">${seal(40)}<div><h2 class="badge-title">${esc(mine.role)}</h2><p class="muted">Verified by ${esc(mine.issuer)}</p></div></div>` +
      '<div class="badge-tiles">' +
      `<div class="badge-tile"><span class="label">Shown as</span><b>${esc(mine.name)}</b></div>` +
      `<div class="badge-tile"><span class="label">Valid until</span><b>${esc(badgeExpiry(mine.expires))}</b></div></div>` +
      "<p class=\"muted\">Every device checks this badge itself against Korvane's signing key, so it can't be faked, copied to another device or kept after revocation.</p>" +
      '<div class="badge-buttons">' +
      '<button class="pill grey" data-act="badge-paste">Renew</button>' +
      '<button class="pill grey" data-act="badge-remove">Remove</button>' +
      `<button class="pill grey" data-act="badge-code">${qr}Show my code</button></div>`;
  } else {
    html =
      `<div class="badge-top"><span class="badge-ring">${seal(22)}</span><div><h2 class="badge-title">Get verified</h2><p class="muted">For public figures, brands and venues</p></div></div>` +
      '<p class="muted">Show your code to an official issuer. They sign your badge on their phone and send it over Bluetooth, or send it to you to paste here. No server involved.</p>' +
      '<div class="badge-buttons">' +
      `<button class="pill blue" data-act="badge-code">${qr}Show my code</button>` +
      '<button class="pill grey" data-act="badge-paste">Paste</button></div>';
  }
  if (ui.badgePaste) {
    html +=
      '<div class="badge-paste"><textarea id="badge-text" rows="3" spellcheck="false" placeholder="Paste the credential your issuer sent" aria-label="Paste the credential your issuer sent"></textarea>' +
      '<div class="badge-buttons"><button class="pill blue" data-act="badge-import">Install</button>' +
      '<button class="pill grey" data-act="badge-paste" data-v="close">Cancel</button></div></div>';
  }
  if (ui.badgeCode !== null) {
    html +=
      '<div class="badge-code"><span class="label">Your Korvane code</span>' +
      `<code class="badge-code-text">${esc(ui.badgeCode)}</code>` +
      "<p class=\"muted\">It holds only your public key and profile. Laptops can't show it as a QR code yet: send it as text, or let the issuer scan your phone.</p>" +
      '<div class="badge-buttons"><button class="pill grey" data-act="badge-copy">Copy</button>' +
      '<button class="pill grey" data-act="badge-code">Hide</button></div></div>';
  }
  if (ui.badgeNote) html += `<p class="badge-note ${ui.badgeNote.ok ? 'ok' : 'bad'}">${esc(ui.badgeNote.msg)}</p>`;
  return `<div class="card badge-card">${html}</div>`;
}

// The badges' actions show a refused command's text in a toast, with no words of their own.
function badgeAction(run) {
  return async (el, e) => {
    try {
      await run(el, e);
    } catch (err) {
      toast(String(err));
    }
  };
}

EXT_ACTIONS['badge-paste'] = badgeAction((el) => {
  ui.badgePaste = el.dataset.v !== 'close';
  ui.badgeNote = null;
  if (!ui.badgePaste) {
    const box = document.getElementById('badge-text');
    if (box) box.value = '';
  }
  renderProfile();
  const box = document.getElementById('badge-text');
  if (box && ui.badgePaste) box.focus();
});

EXT_ACTIONS['badge-import'] = badgeAction(async () => {
  const box = document.getElementById('badge-text');
  const text = box ? box.value : '';
  if (!text.trim()) {
    ui.badgeNote = { ok: false, msg: 'Paste the credential you were sent first.' };
    renderProfile();
    return;
  }
  const answer = await ext('badges', 'import', { text });
  const ok = !!(answer && answer.ok === true);
  ui.badgeNote = { ok, msg: String((answer && answer.msg) ?? '') };
  if (ok) {
    ui.badgePaste = false;
    ui.form = formFrom(S && S.me);
    const fresh = document.getElementById('badge-text');
    if (fresh) fresh.value = '';
  }
  await scheduleRefresh();
  // The refresh leaves a focused field alone; the note must show now.
  if (ui.tab === 'profile') renderProfile();
});

EXT_ACTIONS['badge-remove'] = badgeAction(() => {
  confirmSheet(
    'Remove official badge?',
    'People nearby will see you as a regular account. You can paste the credential again later.',
    'badge-remove-now',
    'Remove',
  );
});

EXT_ACTIONS['badge-remove-now'] = badgeAction(async () => {
  closeSheet();
  ui.badgeNote = null;
  await ext('badges', 'remove', {});
});

EXT_ACTIONS['badge-code'] = badgeAction(async () => {
  if (ui.badgeCode !== null) {
    ui.badgeCode = null;
  } else {
    const answer = await ext('badges', 'code', {});
    const code = answer && typeof answer.code === 'string' ? answer.code : '';
    ui.badgeCode = code;
  }
  renderProfile();
});

EXT_ACTIONS['badge-copy'] = badgeAction(async () => {
  try {
    await navigator.clipboard.writeText(ui.badgeCode ?? '');
    toast('Copied');
  } catch {
    toast("Couldn't copy: select the text instead");
  }
});
