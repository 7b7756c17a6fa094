// The Radar tab and the person sheet: people drawn on the radar's rings by signal strength, and
// the sheet a blip or a row opens, with waving, verifying, blocking and accepting.
'use strict';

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
        `${avatar(p, far ? 42 : 54)}<span class="tag"><span class="tag-name">${esc(p.name)}</span></span></button>`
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
            `<div class="row-text"><div class="name-line"><b>${esc(p.name)}</b></div><span><span class="${direct1 ? 'blue' : ''}">${esc(p.proximity)}</span>${status}</span></div>` +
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
  // One name on the whole sheet: the verified one when the person proved a badge.
  const officialOf = hook('badgeOf');
  const badge = officialOf ? officialOf(id) : null;
  const name = esc(badge ? badge.name : p.name);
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
