// Game art: chess pieces and board, the library's covers and the spoken-clues picture of
// Imposter. The board and covers are opaque; everything shares Kor's navy outline and the
// blue and cream of the game discs.
import { kor } from './kor.mjs';
import { C } from './palette.mjs';
import { tablerBody } from './sources.mjs';
import { iconAt, n, sparklePath, svgDoc } from './svg.mjs';

export const PIECES = { p: 'chess', n: 'chess-knight', b: 'chess-bishop', r: 'chess-rook', q: 'chess-queen', k: 'chess-king' };

const LIGHT_SQUARE = '#E6F1FD';
const DARK_SQUARE = '#5E9FE0';

function pieceIcon(letter, white, x, y, size) {
  const fill = white ? C.cream : C.navy;
  return iconAt(tablerBody(PIECES[letter], 'filled'), x, y, size, `fill="${fill}" stroke="${C.navy}" stroke-width="1.5" stroke-linejoin="round"`);
}

// Pieces also stand on the dark card (captures, the side chips), so each gets a thin light rim
// that keeps the black ones visible there.
export function pieceSvg(letter, white) {
  const rim = iconAt(tablerBody(PIECES[letter], 'filled'), 10, 8, 140, `fill="${C.cream}" stroke="${C.cream}" stroke-width="3.4" stroke-linejoin="round"`);
  return svgDoc(160, 160, rim + pieceIcon(letter, white, 10, 8, 140));
}

export function boardSvg() {
  let squares = `<rect width="960" height="960" fill="${LIGHT_SQUARE}"/>`;
  for (let row = 0; row < 8; row += 1) {
    for (let col = 0; col < 8; col += 1) {
      if ((row + col) % 2 === 1) squares += `<rect x="${col * 120}" y="${row * 120}" width="120" height="120" fill="${DARK_SQUARE}"/>`;
    }
  }
  return svgDoc(960, 960, squares);
}

// A game disc as the boards draw it: blue or cream with a navy rim and a small smiling face.
function disc(cx, cy, r, blue, face = true) {
  const w = r * 0.12;
  let out = `<circle cx="${n(cx)}" cy="${n(cy)}" r="${n(r)}" fill="${blue ? C.blue : C.cream}" stroke="${C.navy}" stroke-width="${n(w)}"/>`;
  if (face) {
    const ink = C.navy;
    out += `<circle cx="${n(cx - r * 0.3)}" cy="${n(cy - r * 0.12)}" r="${n(r * 0.1)}" fill="${ink}"/>`;
    out += `<circle cx="${n(cx + r * 0.3)}" cy="${n(cy - r * 0.12)}" r="${n(r * 0.1)}" fill="${ink}"/>`;
    out += `<path d="M${n(cx - r * 0.25)},${n(cy + r * 0.18)} Q${n(cx)},${n(cy + r * 0.42)} ${n(cx + r * 0.25)},${n(cy + r * 0.18)}" fill="none" stroke="${ink}" stroke-width="${n(r * 0.09)}" stroke-linecap="round"/>`;
  }
  return out;
}

function die(cx, cy, size, face, rot) {
  const pips = {
    1: [[50, 50]],
    2: [[25, 25], [75, 75]],
    3: [[25, 25], [50, 50], [75, 75]],
    4: [[25, 25], [75, 25], [25, 75], [75, 75]],
    5: [[25, 25], [75, 25], [50, 50], [25, 75], [75, 75]],
    6: [[25, 25], [25, 50], [25, 75], [75, 25], [75, 50], [75, 75]],
  }[face];
  const s = size / 100;
  let out = `<g transform="translate(${n(cx)} ${n(cy)}) rotate(${n(rot)}) translate(${n(-size / 2)} ${n(-size / 2)}) scale(${n(s)})">`;
  out += `<rect x="4" y="4" width="92" height="92" rx="20" fill="${C.cream}" stroke="${C.navy}" stroke-width="7"/>`;
  for (const [x, y] of pips) out += `<circle cx="${x}" cy="${y}" r="9" fill="${C.navy}"/>`;
  return `${out}</g>`;
}

function korAt(x, y, scale, options) {
  return `<g transform="translate(${n(x)} ${n(y)}) scale(${n(scale)})">${kor(options)}</g>`;
}

function questionMark(cx, cy, size, colour) {
  const s = size / 40;
  return (
    `<g transform="translate(${n(cx)} ${n(cy)}) scale(${n(s)})">` +
    `<path d="M-11,-10 Q-11,-22 0,-22 Q11,-22 11,-11 Q11,-3 2,1 Q0,2 0,7" fill="none" stroke="${colour}" stroke-width="8" stroke-linecap="round" stroke-linejoin="round"/>` +
    `<circle cx="0" cy="19" r="5" fill="${colour}"/></g>`
  );
}

// A speech bubble centred on (cx, cy) with its tail towards (tx, ty) and three dots inside.
function bubble(cx, cy, w, h, tx, ty, dots = true, fill = C.white) {
  const x = cx - w / 2;
  const y = cy - h / 2;
  const tail = `M${n(cx - 12)},${n(cy + h / 2 - 4)} L${n(tx)},${n(ty)} L${n(cx + 12)},${n(cy + h / 2 - 4)} Z`;
  let out = `<path d="${tail}" fill="${fill}" stroke="${C.navy}" stroke-width="6" stroke-linejoin="round"/>`;
  out += `<rect x="${n(x)}" y="${n(y)}" width="${n(w)}" height="${n(h)}" rx="${n(h / 2)}" fill="${fill}" stroke="${C.navy}" stroke-width="6"/>`;
  out += `<path d="M${n(cx - 16)},${n(cy + h / 2 - 6)} L${n(cx + 16)},${n(cy + h / 2 - 6)}" stroke="${fill}" stroke-width="8"/>`;
  if (dots) for (const dx of [-16, 0, 16]) out += `<circle cx="${n(cx + dx)}" cy="${n(cy)}" r="5" fill="${C.navy}"/>`;
  return out;
}

function cover(bg, body) {
  return svgDoc(320, 480, `<rect width="320" height="480" fill="${bg}"/>${body}`);
}

function coverDisc(colour) {
  return `<circle cx="160" cy="200" r="132" fill="${colour}"/>`;
}

const COVERS = {
  chess: () => {
    let floor = '';
    for (let i = 0; i < 4; i += 1) {
      for (let j = 0; j < 2; j += 1) {
        floor += `<rect x="${i * 80}" y="${400 + j * 40}" width="80" height="40" fill="${(i + j) % 2 ? DARK_SQUARE : LIGHT_SQUARE}"/>`;
      }
    }
    return cover(
      C.blue,
      coverDisc('#2C97FD') +
        floor +
        `<path d="M0,400 H320" stroke="${C.navy}" stroke-width="6"/>` +
        pieceIcon('k', false, 138, 224, 200) +
        pieceIcon('n', true, 14, 207, 220) +
        `<path d="${sparklePath(60, 90, 18)}" fill="${C.amber}"/><path d="${sparklePath(270, 120, 12)}" fill="${C.white}"/>`,
    );
  },
  imposter: () =>
    cover(
      C.purple,
      coverDisc('#B978F9') +
        `<rect x="0" y="400" width="320" height="80" fill="#8F3FE0"/>` +
        korAt(70, 330, 0.5, { colour: C.teal, bellyColour: '#7FDCD1', ball: C.amber, eyes: 'open', mouth: 'smile', look: 6 }) +
        korAt(250, 330, 0.5, { colour: C.coral, bellyColour: C.cream, ball: C.teal, eyes: 'open', mouth: 'small', look: -6 }) +
        korAt(160, 372, 0.62, { eyes: 'cool', mouth: 'smirk', right: 150 }) +
        bubble(160, 110, 96, 72, 150, 176, false) +
        questionMark(160, 108, 46, C.purple),
    ),
  four: () => {
    let grid = `<rect x="40" y="170" width="240" height="250" rx="26" fill="${C.boardBlue}" stroke="${C.navy}" stroke-width="7"/>`;
    const discs = { '0,3': true, '1,3': false, '2,3': true, '3,3': true, '1,2': false, '2,2': true, '3,2': false, '2,1': true, '3,1': false };
    for (let col = 0; col < 4; col += 1) {
      for (let row = 0; row < 4; row += 1) {
        const cx = 82 + col * 52;
        const cy = 214 + row * 56;
        const key = `${col},${row}`;
        grid += key in discs ? disc(cx, cy, 21, discs[key]) : `<circle cx="${cx}" cy="${cy}" r="21" fill="${(col + row) % 2 ? C.cellA : C.cellB}"/>`;
      }
    }
    return cover(
      C.amber,
      coverDisc('#F7B84D') +
        grid +
        disc(186, 104, 30, true) +
        `<path d="M186,42 V58 M164,50 L172,62 M208,50 L200,62" stroke="${C.navy}" stroke-width="6" stroke-linecap="round"/>` +
        `<rect x="24" y="412" width="272" height="20" rx="10" fill="${C.navy}"/>`,
    );
  },
  reversi: () => {
    let board = `<rect x="40" y="120" width="240" height="240" rx="26" fill="${C.boardBlue}" stroke="${C.navy}" stroke-width="7"/>`;
    const layout = ['.bc.', 'cbcb', 'bcb.', '.cb.'];
    for (let row = 0; row < 4; row += 1) {
      for (let col = 0; col < 4; col += 1) {
        const x = 56 + col * 52;
        const y = 136 + row * 52;
        board += `<rect x="${x}" y="${y}" width="48" height="48" rx="10" fill="${(row + col) % 2 ? C.cellB : C.cellA}"/>`;
        const c = layout[row][col];
        if (c !== '.') board += disc(x + 24, y + 24, 19, c === 'b');
      }
    }
    const flip =
      `<path d="M108,410 A52,40 0 0 1 212,410" fill="none" stroke="${C.navy}" stroke-width="6" stroke-linecap="round"/>` +
      `<path d="M200,398 L212,412 L224,398" fill="none" stroke="${C.navy}" stroke-width="6" stroke-linecap="round" stroke-linejoin="round"/>` +
      disc(96, 424, 26, true) +
      `<ellipse cx="228" cy="424" rx="28" ry="26" fill="${C.cream}" stroke="${C.navy}" stroke-width="6"/>` +
      `<path d="M228,398 A12,26 0 0 1 228,450" fill="${C.blue}" stroke="${C.navy}" stroke-width="6"/>`;
    return cover(C.teal, coverDisc('#2CC4B3') + board + flip);
  },
  dice: () =>
    cover(
      C.coral,
      coverDisc('#FF9275') +
        die(108, 300, 110, 5, -14) +
        die(222, 330, 96, 3, 12) +
        die(176, 160, 100, 6, 8) +
        `<path d="${sparklePath(60, 130, 18)}" fill="${C.cream}"/><path d="${sparklePath(272, 220, 14)}" fill="${C.cream}"/>`,
    ),
  dots: () => {
    const step = 62;
    const ox = 67;
    const oy = 137;
    let art = `<rect x="30" y="100" width="260" height="260" rx="30" fill="${C.white}" stroke="${C.navy}" stroke-width="7"/>`;
    art += `<rect x="${ox + 6}" y="${oy + 6}" width="${step - 12}" height="${step - 12}" rx="10" fill="${C.blue3}"/>`;
    art += `<rect x="${ox + step * 2 + 6}" y="${oy + step + 6}" width="${step - 12}" height="${step - 12}" rx="10" fill="${C.sand}"/>`;
    const line = (c0, r0, c1, r1, colour) =>
      `<path d="M${ox + c0 * step},${oy + r0 * step} L${ox + c1 * step},${oy + r1 * step}" stroke="${colour}" stroke-width="9" stroke-linecap="round"/>`;
    art += line(0, 0, 1, 0, C.blue) + line(0, 1, 1, 1, C.blue) + line(0, 0, 0, 1, C.blue) + line(1, 0, 1, 1, C.blue);
    art += line(2, 1, 3, 1, C.brown) + line(2, 2, 3, 2, C.brown) + line(2, 1, 2, 2, C.brown) + line(3, 1, 3, 2, C.brown);
    art += line(1, 2, 2, 2, C.blue) + line(0, 3, 1, 3, C.brown) + line(2, 0, 3, 0, C.blue);
    for (let r = 0; r < 4; r += 1) for (let c = 0; c < 4; c += 1) art += `<circle cx="${ox + c * step}" cy="${oy + r * step}" r="8" fill="${C.navy}"/>`;
    return cover(C.sky, coverDisc('#3AB6EE') + art + korAt(230, 452, 0.36, { eyes: 'happy', mouth: 'grin', right: 150 }));
  },
  gomoku: () => {
    const step = 40;
    const ox = 60;
    const oy = 120;
    let art = `<rect x="30" y="90" width="260" height="260" rx="26" fill="${C.boardBlue}" stroke="${C.navy}" stroke-width="7"/>`;
    for (let i = 0; i < 6; i += 1) {
      art += `<path d="M${ox},${oy + i * step} H${ox + 5 * step} M${ox + i * step},${oy} V${oy + 5 * step}" stroke="${C.cellA}" stroke-width="4"/>`;
    }
    for (let i = 0; i < 5; i += 1) art += disc(ox + i * step, oy + (4 - i) * step + 0, 16, true, false);
    for (const [c, r] of [[1, 1], [2, 1], [3, 3], [4, 2], [0, 3]]) art += disc(ox + c * step, oy + r * step, 16, false, false);
    art += `<path d="M${ox - 10},${oy + 4 * step + 10} L${ox + 4 * step + 10},${oy - 10}" stroke="${C.navy}" stroke-width="6" stroke-linecap="round" opacity="0.35"/>`;
    return cover(C.lime, coverDisc('#45D07A') + art + korAt(90, 452, 0.36, { eyes: 'open', mouth: 'grin', left: 150 }));
  },
  more: () =>
    cover(
      C.lineStrong,
      coverDisc(C.line) +
        `<rect x="100" y="140" width="120" height="120" rx="34" fill="${C.white}" stroke="${C.ink3}" stroke-width="7"/>` +
        `<path d="M160,170 V230 M130,200 H190" stroke="${C.ink3}" stroke-width="12" stroke-linecap="round"/>` +
        `<circle cx="124" cy="330" r="10" fill="${C.ink3}"/><circle cx="160" cy="330" r="10" fill="${C.ink3}"/><circle cx="196" cy="330" r="10" fill="${C.ink3}"/>`,
    ),
};

export const COVER_CODES = Object.keys(COVERS);

export function coverSvg(code) {
  return COVERS[code]();
}

// Four friends around the room, each with a speech bubble: clues said out loud.
export function imposterSpokenSvg() {
  const friends = [
    { x: 78, colour: C.coral, belly: C.cream, ball: C.teal, eyes: 'open', mouth: 'grin', look: 6 },
    { x: 196, colour: C.blue, belly: C.blue4, ball: C.green, eyes: 'happy', mouth: 'smile', look: 0 },
    { x: 314, colour: C.teal, belly: '#7FDCD1', ball: C.amber, eyes: 'open', mouth: 'o', look: -4 },
    { x: 420, colour: C.purple, belly: '#CDA2FB', ball: C.pink, eyes: 'cool', mouth: 'smirk', look: 0 },
  ];
  let art = '';
  for (const f of friends) {
    art += korAt(f.x, 226, 0.5, { colour: f.colour, bellyColour: f.belly, ball: f.ball, eyes: f.eyes, mouth: f.mouth, look: f.look, cheeks: f.eyes !== 'cool' });
  }
  art += bubble(102, 76, 84, 50, 92, 120);
  art += bubble(214, 58, 84, 50, 204, 104);
  art += bubble(326, 76, 84, 50, 316, 120);
  art += bubble(428, 58, 54, 50, 424, 104, false, C.amber) + questionMark(428, 58, 30, C.navy);
  return svgDoc(480, 320, art);
}
