// Kor, the mascot: a round blue creature with a radio antenna. One drawing function with
// options for the face, the arms and what Kor holds or wears serves the poses, the stickers,
// the covers and the room picture, so every appearance stays one character.
//
// Local coordinates: the body's centre is (0, 0); the body spans about x −95…95 and y −95…90,
// the antenna reaches y −150 and the feet y 104.
import { C } from './palette.mjs';
import { n, heartPath, sparklePath } from './svg.mjs';

const OUTLINE = 7;
const INK = C.navy;

function stroke(width = OUTLINE, colour = INK) {
  return `fill="none" stroke="${colour}" stroke-width="${width}" stroke-linecap="round" stroke-linejoin="round"`;
}

const BODY_PATH = 'M-96,8 C-96,-68 -58,-96 0,-96 C58,-96 96,-68 96,8 C96,70 62,92 0,92 C-62,92 -96,70 -96,8 Z';

// An arm from the shoulder of side `side` (−1 viewer's left, 1 right), `angle` degrees away
// from hanging straight down (90 points sideways, 160 nearly straight up).
function arm(side, angle, colour, length = 52) {
  const sx = side * 78;
  const sy = 18;
  const a = (angle * Math.PI) / 180;
  const ex = sx + side * Math.sin(a) * length;
  const ey = sy + Math.cos(a) * length;
  const line = `M${n(sx)},${n(sy)} L${n(ex)},${n(ey)}`;
  return {
    back: `<path d="${line}" ${stroke(30 + 2 * OUTLINE)}/><path d="${line}" ${stroke(30, colour)}/>`,
    hand: { x: ex, y: ey },
  };
}

function eyes(kind, look = 0) {
  const lx = -34 + look;
  const rx = 34 + look;
  const y = -14;
  const open = (x) =>
    `<ellipse cx="${n(x)}" cy="${y}" rx="12.5" ry="16" fill="${INK}"/><circle cx="${n(x + 4)}" cy="${y - 6}" r="4.6" fill="${C.white}"/>`;
  const happy = (x) => `<path d="M${n(x - 13)},${y + 4} Q${n(x)},${y - 16} ${n(x + 13)},${y + 4}" ${stroke(7)}/>`;
  const closed = (x) => `<path d="M${n(x - 13)},${y - 2} Q${n(x)},${y + 10} ${n(x + 13)},${y - 2}" ${stroke(7)}/>`;
  const wide = (x) =>
    `<circle cx="${n(x)}" cy="${y - 2}" r="18" fill="${C.white}" stroke="${INK}" stroke-width="6"/><circle cx="${n(x + look * 0.4)}" cy="${y}" r="8.5" fill="${INK}"/>`;
  const laugh = (x, side) =>
    `<path d="M${n(x - side * 12)},${y - 11} L${n(x + side * 10)},${y - 1} L${n(x - side * 12)},${y + 9}" ${stroke(7)}/>`;
  const flat = (x) => `<path d="M${n(x - 12)},${y} L${n(x + 12)},${y}" ${stroke(7)}/>`;
  switch (kind) {
    case 'happy':
      return happy(lx) + happy(rx);
    case 'closed':
      return closed(lx) + closed(rx);
    case 'wide':
      return wide(lx) + wide(rx);
    case 'laugh':
      return laugh(lx, 1) + laugh(rx, -1);
    case 'wink':
      return open(lx) + happy(rx);
    case 'flat':
      return flat(lx) + flat(rx);
    case 'heart':
      return `<path d="${heartPath(lx, y, 17)}" fill="${C.red}" stroke="${INK}" stroke-width="5" stroke-linejoin="round"/><path d="${heartPath(rx, y, 17)}" fill="${C.red}" stroke="${INK}" stroke-width="5" stroke-linejoin="round"/>`;
    case 'sad':
      return (
        open(lx) +
        open(rx) +
        `<path d="M${n(lx - 14)},${y - 26} L${n(lx + 10)},${y - 34}" ${stroke(6)}/><path d="M${n(rx + 14)},${y - 26} L${n(rx - 10)},${y - 34}" ${stroke(6)}/>`
      );
    case 'angry':
      return (
        open(lx) +
        open(rx) +
        `<path d="M${n(lx - 14)},${y - 34} L${n(lx + 12)},${y - 22}" ${stroke(7)}/><path d="M${n(rx + 14)},${y - 34} L${n(rx - 12)},${y - 22}" ${stroke(7)}/>`
      );
    case 'think':
      return open(lx) + flat(rx) + `<path d="M${n(lx - 12)},${y - 30} Q${n(lx)},${y - 38} ${n(lx + 12)},${y - 30}" ${stroke(6)}/>`;
    case 'cool':
      return (
        `<path d="M${n(lx - 26)},${y - 16} H${n(rx + 26)}" ${stroke(7)}/>` +
        `<path d="M${n(lx - 24)},${y - 16} H${n(lx + 20)} V${y + 2} Q${n(lx + 20)},${y + 16} ${n(lx + 4)},${y + 16} H${n(lx - 10)} Q${n(lx - 24)},${y + 16} ${n(lx - 24)},${y + 2} Z" fill="${INK}" stroke="${INK}" stroke-width="4" stroke-linejoin="round"/>` +
        `<path d="M${n(rx - 20)},${y - 16} H${n(rx + 24)} V${y + 2} Q${n(rx + 24)},${y + 16} ${n(rx + 10)},${y + 16} H${n(rx - 4)} Q${n(rx - 20)},${y + 16} ${n(rx - 20)},${y + 2} Z" fill="${INK}" stroke="${INK}" stroke-width="4" stroke-linejoin="round"/>` +
        `<path d="M${n(lx - 14)},${y - 8} L${n(lx - 6)},${y - 8}" ${stroke(4, C.blue4)}/><path d="M${n(rx - 10)},${y - 8} L${n(rx - 2)},${y - 8}" ${stroke(4, C.blue4)}/>`
      );
    default:
      return open(lx) + open(rx);
  }
}

function mouth(kind, look = 0) {
  const x = look * 0.6;
  switch (kind) {
    case 'grin':
      return `<path d="M${n(x - 22)},16 Q${n(x)},20 ${n(x + 22)},16 Q${n(x + 19)},44 ${n(x)},44 Q${n(x - 19)},44 ${n(x - 22)},16 Z" fill="${INK}" stroke="${INK}" stroke-width="4" stroke-linejoin="round"/><path d="M${n(x - 11)},39 Q${n(x)},30 ${n(x + 11)},39 Q${n(x)},44 ${n(x - 11)},39 Z" fill="${C.coral}"/>`;
    case 'o':
      return `<ellipse cx="${n(x)}" cy="28" rx="11" ry="14" fill="${INK}"/>`;
    case 'small-o':
      return `<ellipse cx="${n(x)}" cy="26" rx="7" ry="8" fill="${INK}"/>`;
    case 'flat':
      return `<path d="M${n(x - 13)},26 L${n(x + 13)},26" ${stroke(6)}/>`;
    case 'frown':
      return `<path d="M${n(x - 16)},32 Q${n(x)},16 ${n(x + 16)},32" ${stroke(6)}/>`;
    case 'smirk':
      return `<path d="M${n(x - 16)},24 Q${n(x + 2)},32 ${n(x + 18)},16" ${stroke(6)}/>`;
    case 'small':
      return `<path d="M${n(x - 9)},22 Q${n(x)},30 ${n(x + 9)},22" ${stroke(6)}/>`;
    case 'wavy':
      return `<path d="M${n(x - 18)},28 Q${n(x - 9)},18 ${n(x)},28 Q${n(x + 9)},38 ${n(x + 18)},28" ${stroke(6)}/>`;
    default:
      return `<path d="M${n(x - 17)},18 Q${n(x)},34 ${n(x + 17)},18" ${stroke(6)}/>`;
  }
}

// The stalk is body-coloured inside a navy outline, so it still shows on dark ground.
function antenna(ball, colour, wobble = 0) {
  const tx = 8 + wobble;
  const stalk = `M0,-90 Q${n(2 + wobble * 0.4)},-112 ${n(tx)},-128`;
  return (
    `<path d="${stalk}" ${stroke(8 + 2 * OUTLINE)}/><path d="${stalk}" ${stroke(8, colour)}/>` +
    `<circle cx="${n(tx)}" cy="-136" r="13" fill="${ball}" stroke="${INK}" stroke-width="${OUTLINE}"/>`
  );
}

function partyHat() {
  return (
    `<g transform="rotate(-14 0 -86)">` +
    `<path d="M-36,-84 L0,-170 L36,-84 Z" fill="${C.amber}" stroke="${INK}" stroke-width="${OUTLINE}" stroke-linejoin="round"/>` +
    `<path d="M-22,-116 L22,-116 M-12,-140 L12,-140" ${stroke(7, C.pink)}/>` +
    `<circle cx="0" cy="-172" r="12" fill="${C.pink}" stroke="${INK}" stroke-width="${OUTLINE}"/>` +
    `</g>`
  );
}

function mug(x, y) {
  return (
    `<path d="M${n(x - 34)},${n(y - 30)} H${n(x + 34)} V${n(y + 16)} Q${n(x + 34)},${n(y + 38)} ${n(x + 12)},${n(y + 38)} H${n(x - 12)} Q${n(x - 34)},${n(y + 38)} ${n(x - 34)},${n(y + 16)} Z" fill="${C.cream}" stroke="${INK}" stroke-width="${OUTLINE}" stroke-linejoin="round"/>` +
    `<path d="M${n(x - 27)},${n(y - 22)} H${n(x + 27)}" ${stroke(9, C.darkBrown)}/>` +
    `<path d="${heartPath(x, y + 8, 11)}" fill="${C.red}"/>`
  );
}

function steam(x, y, phase = 0) {
  const s = (dx, lift) =>
    `<path d="M${n(x + dx)},${n(y - lift)} q-8,-10 0,-20 q8,-10 0,-20" ${stroke(6, C.ink3)}/>`;
  return s(-12, 4 + phase * 6) + s(12, 10 - phase * 6);
}

function zzz(x, y, size) {
  const z = (zx, zy, s) =>
    `<path d="M${n(zx)},${n(zy)} h${n(s)} l${n(-s)},${n(s)} h${n(s)}" ${stroke(Math.max(4, s * 0.22), C.blue)}/>`;
  return z(x, y, size) + z(x + size * 1.3, y - size * 1.4, size * 0.72) + z(x + size * 2.3, y - size * 2.5, size * 0.5);
}

function waveLines(x, y, side) {
  return (
    `<path d="M${n(x + side * 22)},${n(y - 26)} q${n(side * 10)},12 0,26" ${stroke(5, C.ink3)}/>` +
    `<path d="M${n(x + side * 34)},${n(y - 36)} q${n(side * 16)},22 0,44" ${stroke(5, C.ink3)}/>`
  );
}

function confetti(phase = 0) {
  const bits = [
    [-128, -96, C.coral, 20],
    [118, -112, C.teal, -30],
    [-140, -20, C.amber, 45],
    [138, -30, C.pink, 10],
    [-110, -150, C.purple, -20],
    [92, -160, C.lime, 35],
  ];
  return bits
    .map(([x, y, colour, rot], i) => {
      const dy = ((phase * 14 + i * 5) % 14) - 7;
      return i % 2 === 0
        ? `<rect x="${n(x - 9)}" y="${n(y + dy - 4)}" width="18" height="8" rx="3" fill="${colour}" transform="rotate(${n(rot + phase * 30)} ${n(x)} ${n(y + dy)})"/>`
        : `<circle cx="${n(x)}" cy="${n(y + dy)}" r="7" fill="${colour}"/>`;
    })
    .join('');
}

function signal(cx, cy, level) {
  let out = '';
  for (let i = 1; i <= 3; i += 1) {
    if (i > level) break;
    const r = 14 + i * 14;
    out += `<path d="M${n(cx - r * 0.7)},${n(cy - r * 0.7)} A${r},${r} 0 0 1 ${n(cx + r * 0.7)},${n(cy - r * 0.7)}" ${stroke(6, C.green)}/>`;
  }
  return out;
}

// Draws Kor. Options:
//   colour      body colour (blue by default; other profile hues for friends in scenes)
//   eyes, mouth kinds above; look shifts the eyes sideways
//   left, right arm angles (degrees from hanging down); holdMug / holdHeart put both hands in front
//   hat, glasses (via eyes 'cool'), cheeks, tear, sweat, vein, zzz, waves, confetti, sparkles, signal
//   squash      vertical scale about the feet (1 = none); tilt in degrees about the feet; dy lift
export function kor(o = {}) {
  const colour = o.colour ?? C.blue;
  const ball = o.ball ?? C.green;
  const back = [];
  const front = [];
  const left = arm(-1, o.left ?? 14, colour);
  const right = arm(1, o.right ?? 14, colour);
  if (o.hands === 'chin') back.push(left.back);
  else if (!o.holdMug && !o.holdHeart && !o.crossArms && !o.hands) back.push(left.back, right.back);
  back.push(
    `<ellipse cx="-42" cy="90" rx="27" ry="15" fill="${colour}" stroke="${INK}" stroke-width="${OUTLINE}"/>`,
    `<ellipse cx="42" cy="90" rx="27" ry="15" fill="${colour}" stroke="${INK}" stroke-width="${OUTLINE}"/>`,
  );
  if (!o.hat) back.push(antenna(ball, colour, o.antennaWobble ?? 0));
  const body = `<path d="${BODY_PATH}" fill="${colour}" stroke="${INK}" stroke-width="${OUTLINE}" stroke-linejoin="round"/>`;
  const belly = o.belly === false ? '' : `<path d="M-50,58 Q0,90 50,58 Q44,34 0,34 Q-44,34 -50,58 Z" fill="${o.bellyColour ?? C.blue4}"/>`;
  const face = [];
  if (o.cheeks !== false && o.eyes !== 'cool') {
    face.push(`<ellipse cx="-62" cy="14" rx="13" ry="8" fill="${C.coral}" opacity="0.85"/>`);
    face.push(`<ellipse cx="62" cy="14" rx="13" ry="8" fill="${C.coral}" opacity="0.85"/>`);
  }
  face.push(eyes(o.eyes ?? 'open', o.look ?? 0), mouth(o.mouth ?? 'smile', o.look ?? 0));
  if (o.tear) face.push(`<path d="M30,6 q-9,14 0,20 q9,-6 0,-20 Z" fill="${C.blue3}" stroke="${INK}" stroke-width="4" stroke-linejoin="round" transform="translate(0 ${n(o.tear)})"/>`);
  if (o.sweat) {
    face.push(`<path d="M-58,-10 q-8,12 0,18 q8,-6 0,-18 Z" fill="${C.blue3}" stroke="${INK}" stroke-width="4" stroke-linejoin="round"/>`);
    face.push(`<path d="M58,-10 q-8,12 0,18 q8,-6 0,-18 Z" fill="${C.blue3}" stroke="${INK}" stroke-width="4" stroke-linejoin="round"/>`);
  }
  if (o.hat) front.push(partyHat());
  if (o.vein) front.push(`<g transform="translate(-60 -64) scale(${n(o.vein)})"><path d="M-14,-4 q6,0 6,-8 M-4,-14 q0,6 8,6 M14,4 q-6,0 -6,8 M4,14 q0,-6 -8,-6" ${stroke(5, C.red)}/></g>`);
  if (o.holdMug) {
    const mx = 0;
    const my = 70 - (o.mugLift ?? 0);
    front.push(mug(mx, my));
    front.push(`<circle cx="${n(mx - 38)}" cy="${n(my + 8)}" r="15" fill="${colour}" stroke="${INK}" stroke-width="${OUTLINE}"/>`);
    front.push(`<circle cx="${n(mx + 38)}" cy="${n(my + 8)}" r="15" fill="${colour}" stroke="${INK}" stroke-width="${OUTLINE}"/>`);
    if (o.steam) front.push(steam(mx, my - 30, o.steamPhase ?? 0));
  }
  if (o.holdHeart) {
    const hy = 66;
    const s = o.heartScale ?? 1;
    front.push(`<path d="${heartPath(0, hy, 38 * s)}" fill="${C.red}" stroke="${INK}" stroke-width="${OUTLINE}" stroke-linejoin="round"/>`);
    front.push(`<circle cx="-38" cy="${hy + 6}" r="15" fill="${colour}" stroke="${INK}" stroke-width="${OUTLINE}"/>`);
    front.push(`<circle cx="38" cy="${hy + 6}" r="15" fill="${colour}" stroke="${INK}" stroke-width="${OUTLINE}"/>`);
  }
  if (o.hands) {
    // Where the hands rest: on the belly (laughing) or one at the chin (thinking).
    const spots = { belly: [[-44, 60], [44, 60]], chin: [[34, 46]] }[o.hands];
    for (const [x, y] of spots) front.push(`<circle cx="${x}" cy="${y}" r="15" fill="${colour}" stroke="${INK}" stroke-width="${OUTLINE}"/>`);
  }
  if (o.crossArms) {
    const a = 'M-66,34 L44,70';
    const b = 'M66,34 L-44,70';
    front.push(`<path d="${a}" ${stroke(28 + 2 * OUTLINE)}/><path d="${a}" ${stroke(28, colour)}/>`);
    front.push(`<path d="${b}" ${stroke(28 + 2 * OUTLINE)}/><path d="${b}" ${stroke(28, colour)}/>`);
  }
  if (o.waves) front.push(waveLines(o.waves === 'left' ? left.hand.x : right.hand.x, o.waves === 'left' ? left.hand.y : right.hand.y, o.waves === 'left' ? -1 : 1));
  if (o.zzz) front.push(zzz(70, -112 + (o.zzzLift ?? 0), 26));
  if (o.signal) front.push(signal(8, -136, o.signal));
  const extras = [];
  if (o.confetti !== undefined) extras.push(confetti(o.confetti));
  if (o.sparkles) {
    const s = o.sparkles;
    extras.push(`<path d="${sparklePath(-124, -88, 16 * s)}" fill="${C.amber}"/>`);
    extras.push(`<path d="${sparklePath(126, -96, 20 * s)}" fill="${C.amber}"/>`);
    extras.push(`<path d="${sparklePath(112, -150, 11 * s)}" fill="${C.amber}"/>`);
  }
  if (o.hearts !== undefined) {
    const p = o.hearts;
    extras.push(`<path d="${heartPath(-122, -110 - p * 10, 15)}" fill="${C.pink}"/>`);
    extras.push(`<path d="${heartPath(124, -132 - ((p + 0.5) % 1) * 10, 12)}" fill="${C.red}"/>`);
  }
  const squash = o.squash ?? 1;
  const widen = 1 + (1 - squash) * 0.6;
  const t = `translate(0 ${n(104 - (o.dy ?? 0))}) rotate(${n(o.tilt ?? 0)}) scale(${n(widen)} ${n(squash)}) translate(0 -104)`;
  const faceGroup = `<g transform="translate(0 ${n(o.faceDy ?? 0)})">${face.join('')}</g>`;
  return `<g transform="${t}">${back.join('')}${body}${belly}${faceGroup}${front.join('')}</g>${extras.join('')}`;
}

// The six poses drawn on the page's empty screens and as the computer opponent's avatar.
export const POSES = {
  kor_hi: { right: 158, eyes: 'open', mouth: 'grin', waves: 'right' },
  kor_wow: { left: 150, right: 150, eyes: 'wide', mouth: 'o', sparkles: 1, cheeks: false },
  kor_love: { holdHeart: true, eyes: 'happy', mouth: 'small', hearts: 0, faceDy: -8 },
  kor_party: { left: 150, right: 140, eyes: 'happy', mouth: 'grin', hat: true, confetti: 0 },
  kor_coffee: { holdMug: true, eyes: 'closed', mouth: 'small', faceDy: -8 },
  kor_cool: { right: 140, eyes: 'cool', mouth: 'smirk', tilt: -6 },
};
