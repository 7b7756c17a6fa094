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

// ---- Markers in the window -----------------------------------------------------------------------
//
// The spreading above works in percent of the radar with one gap for every marker; the avatars
// and name tags have sizes in pixels, and a small radar has little room for a long name. Once the
// radar is drawn, each marker is checked against the others, the own avatar and the radar card as
// they are measured: a name tag that would leave the card shifts along its edge or moves to
// another side of its avatar, and markers that still cover each other turn apart along their own
// rings, each keeping its band. A marker that covers nothing stays where the spreading put it.

let radarSpots = [];

const TAG_GAP = 4; // between an avatar and its tag
const KEEP_APART = 6; // between any two boxes of different markers
const CARD_EDGE = 4; // between a tag and the card's edge
const TURN = 0.05; // radians per step along a ring
const SIDES = ['below', 'above', 'right', 'left'];

function markerBoxes(m, angle, side, frame) {
  const cx = frame.centre + m.rho * Math.cos(angle);
  const cy = frame.centre + m.rho * Math.sin(angle);
  const half = m.a / 2;
  const av = { left: cx - half, top: cy - half, right: cx + half, bottom: cy + half };
  let x;
  let y;
  if (side === 'below' || side === 'above') {
    x = Math.min(Math.max(cx - m.w / 2, frame.left + CARD_EDGE), frame.right - CARD_EDGE - m.w);
    y = side === 'below' ? cy + half + TAG_GAP : cy - half - TAG_GAP - m.h;
  } else {
    x = side === 'right' ? cx + half + TAG_GAP : cx - half - TAG_GAP - m.w;
    y = Math.min(Math.max(cy - m.h / 2, frame.top + CARD_EDGE), frame.bottom - CARD_EDGE - m.h);
  }
  return { cx, cy, av, tag: { left: x, top: y, right: x + m.w, bottom: y + m.h } };
}

function overlapArea(a, b, pad) {
  const w = Math.min(a.right + pad, b.right) - Math.max(a.left - pad, b.left);
  const h = Math.min(a.bottom + pad, b.bottom) - Math.max(a.top - pad, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

function outsideArea(b, frame) {
  const inner = { left: frame.left + CARD_EDGE, top: frame.top + CARD_EDGE, right: frame.right - CARD_EDGE, bottom: frame.bottom - CARD_EDGE };
  const area = (b.right - b.left) * (b.bottom - b.top);
  return area - overlapArea(b, inner, 0);
}

// How badly marker i sits with the given angle and tag side: the area it shares with the other
// markers and the own avatar, and what leaves the card; then, far smaller, how far it left the
// place the spreading gave it.
function markerCost(items, i, angle, side, frame) {
  const m = items[i];
  const b = markerBoxes(m, angle, side, frame);
  let bad = overlapArea(b.tag, b.av, 1) + overlapArea(b.av, frame.me, KEEP_APART) + overlapArea(b.tag, frame.me, KEEP_APART);
  bad += 8 * outsideArea(b.tag, frame);
  for (let j = 0; j < items.length; j++) {
    if (j === i) continue;
    const o = items[j].boxes;
    bad += overlapArea(b.av, o.av, KEEP_APART) + overlapArea(b.av, o.tag, KEEP_APART) + overlapArea(b.tag, o.av, KEEP_APART) + overlapArea(b.tag, o.tag, KEEP_APART);
  }
  return { bad, cost: bad + 0.5 * Math.abs(angle - m.angle0) + (side === 'below' ? 0 : 0.25) };
}

function layoutBlips() {
  const radar = document.querySelector('.radar-page .radar');
  if (!radar) return;
  const card = radar.closest('.radar-card') || radar;
  const r = radar.getBoundingClientRect();
  const c = card.getBoundingClientRect();
  // Laid out again only when a size changed: the radar's, the card's or a tag's (a seal added).
  const tags = [...radar.querySelectorAll('.blip .tag')].map((t) => t.offsetWidth);
  const key = [r.width, c.left - r.left, c.top - r.top, c.width, c.height, ...tags].map(Math.round).join();
  if (blipSizes && !radar.__watched) {
    radar.__watched = true;
    blipSizes.observe(radar);
    for (const t of radar.querySelectorAll('.blip .tag')) blipSizes.observe(t);
  }
  if (!r.width || radar.__laid === key) return;
  radar.__laid = key;
  const me = radar.querySelector('.radar-me .av');
  const mr = me ? me.getBoundingClientRect() : { left: 0, top: 0, right: 0, bottom: 0 };
  const frame = {
    centre: r.width / 2,
    left: c.left - r.left,
    top: c.top - r.top,
    right: c.right - r.left,
    bottom: c.bottom - r.top,
    me: { left: mr.left - r.left, top: mr.top - r.top, right: mr.right - r.left, bottom: mr.bottom - r.top },
  };
  const items = [...radar.querySelectorAll('.blip')].map((el, i) => {
    const spot = radarSpots[i];
    const tag = el.querySelector('.tag');
    const av = el.querySelector('.av');
    return {
      el,
      tag,
      angle0: spot ? spot.angle : 0,
      angle: spot ? spot.angle : 0,
      rho: ((spot ? spot.r : 0) / 100) * r.width,
      a: av ? av.offsetWidth : 0,
      w: tag ? tag.offsetWidth : 0,
      h: tag ? tag.offsetHeight : 0,
      side: 'below',
    };
  });
  for (const m of items) m.boxes = markerBoxes(m, m.angle, m.side, frame);
  // Each marker that covers something takes the best of its nearby places in turn, until none
  // improves or every marker is clear.
  for (let pass = 0; pass < 80; pass++) {
    let moved = false;
    for (let i = 0; i < items.length; i++) {
      const m = items[i];
      const now = markerCost(items, i, m.angle, m.side, frame);
      if (now.bad <= 0) continue;
      let best = { ...now, angle: m.angle, side: m.side };
      for (const turn of [0, -TURN, TURN]) {
        for (const side of SIDES) {
          const next = markerCost(items, i, m.angle + turn, side, frame);
          if (next.cost < best.cost - 1e-9) best = { ...next, angle: m.angle + turn, side };
        }
      }
      if (best.angle !== m.angle || best.side !== m.side) {
        m.angle = best.angle;
        m.side = best.side;
        m.boxes = markerBoxes(m, m.angle, m.side, frame);
        moved = true;
      }
    }
    if (!moved) break;
  }
  for (const m of items) {
    if (m.angle !== m.angle0) {
      m.el.style.left = `${((m.boxes.cx / r.width) * 100).toFixed(3)}%`;
      m.el.style.top = `${((m.boxes.cy / r.width) * 100).toFixed(3)}%`;
    }
    if (m.tag) {
      // The tag's place relative to its avatar, which is the marker's own box.
      const t = m.boxes.tag;
      m.tag.style.left = `${(t.left - m.boxes.av.left).toFixed(1)}px`;
      m.tag.style.top = `${(t.top - m.boxes.av.top).toFixed(1)}px`;
      m.tag.style.marginTop = '0';
    }
  }
}

window.addEventListener('resize', () => {
  if (ui.tab === 'radar') layoutBlips();
});

// The sizes change after a draw too: when the font has loaded, or a seal joins a name.
const blipSizes = typeof ResizeObserver === 'function' ? new ResizeObserver(() => layoutBlips()) : null;

function drawRadar() {
  const me = S.me || {};
  const nearby = Array.isArray(S.nearby) ? S.nearby : [];
  const spots = blipSpots(nearby);
  radarSpots = spots;
  const blips = spots
    .map(({ p, x, y }) => {
      const far = Number(p.hops) > 1;
      return (
        `<button class="blip${far ? ' far' : ''}" style="left:${x.toFixed(3)}%;top:${y.toFixed(3)}%" data-act="person" data-id="${esc(p.id)}" title="${escShown(p.name)} · ${esc(p.proximity)}">` +
        `${avatar(p, far ? 42 : 54)}<span class="tag"><span class="tag-name">${escShown(p.name)}</span></span></button>`
      );
    })
    .join('');
  let quiet = '';
  if (link.gone) quiet = GONE[link.gone].radar;
  else if (!nearby.length) quiet = me.visible ? 'Listening for Korvane nearby…' : 'Ghost mode: you can see, but nobody sees you';
  if (quiet) quiet = `<p class="radar-quiet">${esc(quiet)}</p>`;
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
            `<div class="person-row"><button class="av-btn" data-act="person" data-id="${esc(p.id)}" title="${escShown(p.name)}" aria-label="${escShown(p.name)}">${avatar(p, 46)}</button>` +
            `<div class="row-text"><div class="name-line"><b>${escShown(p.name)}</b></div><span><span class="${direct1 ? 'blue' : ''}">${esc(p.proximity)}</span>${status}</span></div>` +
            `<button class="icon-btn" data-act="wave" data-id="${esc(p.id)}" title="Wave" aria-label="Wave">${icon('Wave')}</button>` +
            `<button class="icon-btn" data-act="open" data-id="${esc(p.id)}" title="Chat" aria-label="Chat">${icon('Chat')}</button></div>`
          );
        })
        .join('')
    : link.gone
      ? // No picture: one the page never showed before the program went away has nowhere to come from.
        `<div class="empty small"><h3>Nobody in reach</h3><p>People nearby show up again once Korvane runs.</p></div>`
      : `<div class="empty small"><img src="assets/kor/kor_wow.webp" alt="" width="120" height="120"><h3>Nobody nearby yet</h3><p>Korvane finds people within about 50 metres who have the app open. Keep this window open and they'll show up here.</p></div>`;
  const meBtn = `<button class="me-btn" data-act="me-menu" title="Profile and settings" aria-label="Profile and settings">${avatar(me, 52)}</button>`;
  MAIN.html =
    `<div class="page radar-page"><div class="page-inner">` +
    pageHead(`Hey ${me.name || ''} 👋`, "Who's around today?", meBtn) +
    '<div class="radar-grid">' +
    // With the program gone nothing is listened for: the pings stand still.
    `<div class="card radar-card"><div class="radar-box"><div class="radar${link.gone ? ' still' : ''}">` +
    '<i class="disc d1"></i><i class="disc d2"></i><i class="disc d3"></i><i class="ring"></i><i class="ping"></i><i class="ping p2"></i>' +
    `<span class="radar-me">${avatar(me, 76)}</span>${blips}${quiet}</div></div></div>` +
    `<div class="radar-side">${count}<div class="card list-card"><h2 class="card-title">Around you</h2><div class="people">${rows}</div>` +
    '<button class="people-more" data-act="people-more" hidden></button></div></div>' +
    '</div></div></div>';
  peopleMore();
  // Once the whole render has run: the badges add seals to the tags after this draw.
  queueMicrotask(layoutBlips);
}

// A list of people that scrolls inside its card says how many rows wait below its visible end.
function peopleMore() {
  const list = document.querySelector('.radar-page .people');
  const hint = document.querySelector('.radar-page .people-more');
  if (!list || !hint) return;
  if (!list.__more) {
    list.__more = true;
    list.addEventListener('scroll', peopleMore, { passive: true });
  }
  const below = () => {
    const end = list.getBoundingClientRect().bottom + 0.5;
    let n = 0;
    for (const row of list.children) if (row.getBoundingClientRect().bottom > end) n++;
    return n;
  };
  let n = below();
  // The hint takes room of its own from the list: count again once it shows.
  if (n && hint.hidden) {
    hint.hidden = false;
    n = below();
  }
  hint.hidden = n === 0;
  const text = `${n} more below`;
  if (n && hint.textContent !== text) hint.textContent = text;
}

window.addEventListener('resize', () => {
  if (ui.tab === 'radar') peopleMore();
});

ACTIONS['people-more'] = () => {
  const list = document.querySelector('.radar-page .people');
  if (list) list.scrollBy({ top: list.clientHeight * 0.8, behavior: 'smooth' });
};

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

// What the page already has of a person: the open conversation's peer (with that view), the people
// list, or the radar.
function knownPerson(id) {
  const v = chatView && chatView.id === id ? chatView : null;
  const has = (list) => (Array.isArray(list) ? list : []).find((x) => x && x.id === id);
  const p = (v && v.peer) || has(ui.people) || has(S && S.nearby) || null;
  return p ? { p, v } : null;
}

// The person sheet, fetched; when the program does not answer, drawn from what the page has of the
// person with the reason told, or, with nothing, not opened (the page says why).
async function showPerson(id) {
  let p;
  let v;
  let said = null;
  try {
    [p, v] = await Promise.all([call('person', { id }), call('chat', { id })]);
  } catch (err) {
    console.warn('person failed:', err);
    said = String(err);
    const had = knownPerson(id);
    if (!had) {
      toast(said);
      return;
    }
    ({ p, v } = had);
  }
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
  const name = escShown(badge ? badge.name : p.name);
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
  if (said) toast(said);
}

ACTIONS.person = (el) => showPerson(el.dataset.id);
ACTIONS.wave = async (el) => {
  if (await callOrSay('wave', { id: el.dataset.id })) toast('👋 Waved');
};
ACTIONS.verify = async (el) => {
  if (!(await callOrSay('set_flag', { id: el.dataset.id, flag: 'verified', value: el.dataset.v === '1' }))) return;
  await showPerson(el.dataset.id);
};
ACTIONS.block = async (el) => {
  const id = el.dataset.id;
  let p;
  try {
    p = await call('person', { id });
  } catch (err) {
    console.warn('person failed:', err);
    toast(String(err));
    return;
  }
  const blocked = !(p && p.blocked);
  if (!(await callOrSay('block', { id, blocked }))) return;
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
  if (await callOrSay('accept', { id: el.dataset.id })) toast('Accepted');
};
