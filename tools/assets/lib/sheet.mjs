// The contact sheet: every written picture, decoded back from the files as the page gets them,
// on the light canvas (left) and the dark canvas (right), for review by eye.
import fs from 'node:fs';
import path from 'node:path';
import { C } from './palette.mjs';
import { n } from './svg.mjs';
import { runAll, svgToPng, webpToPng } from './tools.mjs';

const PANEL = 1040;
const PAD = 24;
const GAP = 10;

const THEMES = [
  { ground: C.canvas, ink: C.ink, faint: C.ink2, x: 0 },
  { ground: C.darkCanvas, ink: '#F2F3F5', faint: '#9A9EA8', x: PANEL },
];

// The sheet is rendered from a file beside the decoded pictures, so it can name them directly.
function dataUri(file) {
  return path.basename(file);
}

function vectorInner(file) {
  const text = fs.readFileSync(file, 'utf8').replace(/<!--[\s\S]*?-->/g, '');
  const open = text.match(/<svg[^>]*>/)[0];
  const viewBox = open.match(/viewBox="([^"]*)"/)[1];
  const attrs = open.replace(/^<svg|>$|\s(xmlns|width|height|viewBox)="[^"]*"/g, '');
  return { viewBox, attrs, body: text.slice(text.indexOf(open) + open.length, text.lastIndexOf('</svg>')) };
}

// Items of one section: each { w, h, draw(x, y, theme) → svg }. `uri` is a picture, or a
// function of the theme giving one.
function image(uri, w, h) {
  return {
    w,
    h,
    draw: (x, y, t) => `<image x="${x}" y="${y}" width="${w}" height="${h}" href="${typeof uri === 'function' ? uri(t) : uri}"/>`,
  };
}

// Icons are masks: the sheet paints them in the theme's text colour, as the page does.
async function tint(png, colour) {
  const size = 48;
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}">` +
    `<filter id="t" x="0" y="0" width="1" height="1"><feFlood flood-color="${colour}"/><feComposite in2="SourceAlpha" operator="in"/></filter>` +
    `<image width="${size}" height="${size}" href="${path.basename(png)}" filter="url(#t)"/></svg>`;
  return svgToPng(svg, size, size);
}

function vector(file, size, tinted = false) {
  const v = vectorInner(file);
  return {
    w: size,
    h: size,
    draw: (x, y, t) => {
      const attrs = tinted ? v.attrs.replace(/#000000/g, t.ink) : v.attrs;
      return `<svg x="${x}" y="${y}" width="${size}" height="${size}" viewBox="${v.viewBox}" ${attrs}>${v.body}</svg>`;
    },
  };
}

function onTile(item, colour, pad = 8) {
  return {
    w: item.w + 2 * pad,
    h: item.h + 2 * pad,
    draw: (x, y, t) => `<rect x="${x}" y="${y}" width="${item.w + 2 * pad}" height="${item.h + 2 * pad}" rx="14" fill="${colour}"/>${item.draw(x + pad, y + pad, t)}`,
  };
}

function strip(items, gap) {
  const w = items.reduce((sum, item) => sum + item.w + gap, -gap);
  const h = Math.max(...items.map((item) => item.h));
  return {
    w,
    h,
    draw: (x, y, t) => {
      let out = '';
      let at = x;
      for (const item of items) {
        out += item.draw(at, y, t);
        at += item.w + gap;
      }
      return out;
    },
  };
}

function boardWithPieces(boardUri, pieceUris, size) {
  const sq = size / 8;
  const rows = ['rnbqkbnr', 'pppppppp', '', '', '', '', 'pppppppp', 'rnbqkbnr'];
  let out = '';
  rows.forEach((row, r) =>
    [...row].forEach((letter, c) => {
      const side = r < 2 ? 'b' : 'w';
      out += `<image x="${n(c * sq)}" y="${n(r * sq)}" width="${n(sq)}" height="${n(sq)}" href="${pieceUris[`chess_${side}_${letter}`]}"/>`;
    }),
  );
  return {
    w: size,
    h: size,
    draw: (x, y) => `<g transform="translate(${x} ${y})"><image width="${size}" height="${size}" href="${boardUri}"/>${out}</g>`,
  };
}

function layout(sections) {
  const width = PANEL - 2 * PAD;
  let y = PAD;
  const placed = [];
  for (const section of sections) {
    placed.push({ title: section.title, x: PAD, y: y + 18 });
    y += 32;
    let x = PAD;
    let rowHeight = 0;
    for (const item of section.items) {
      if (x + item.w > PAD + width) {
        x = PAD;
        y += rowHeight + GAP;
        rowHeight = 0;
      }
      placed.push({ item, x, y });
      x += item.w + GAP;
      rowHeight = Math.max(rowHeight, item.h);
    }
    y += rowHeight + 28;
  }
  return { placed, height: y };
}

export async function contactSheet(written, dest) {
  const by = (group) => written.filter((w) => w.group === group);
  const decoded = new Map();
  await runAll(written.filter((w) => !w.vector && !w.framePngs).map((w) => async () => decoded.set(w.file, await webpToPng(w.file))));
  const png = (w) => dataUri(decoded.get(w.file));
  const tints = new Map();
  await runAll(
    by('icon')
      .filter((w) => !w.vector)
      .flatMap((w) => THEMES.map((t) => async () => tints.set(`${w.file}|${t.x}`, await tint(decoded.get(w.file), t.ink)))),
  );
  const icon = (w, size) => (w.vector ? vector(w.file, size, true) : image((t) => dataUri(tints.get(`${w.file}|${t.x}`)), size, size));
  const pieceUris = Object.fromEntries(by('piece').map((w) => [path.basename(w.file, '.webp'), png(w)]));
  // One row per sticker: the frames as drawn (the animation is lossless, so they are what
  // plays), then the still.
  const stickerItems = [];
  let row = [];
  for (const w of by('sticker')) {
    if (w.framePngs) {
      row = w.framePngs.map((frame) => image(dataUri(frame), 48, 48));
    } else {
      row.push(onTile(image(png(w), 48, 48), C.blue2, 0));
      stickerItems.push(strip(row, 4));
    }
  }
  const sections = [
    { title: 'kor/ (poses 320, shown 150), room 88 and 44, logo.svg 64 and 32, seal.svg 40 22 15', items: [
      ...by('kor').map((w) => image(png(w), 150, 150)),
      image(png(by('room')[0]), 88, 88),
      image(png(by('room')[0]), 44, 44),
      vector(by('logo')[0].file, 64),
      vector(by('logo')[0].file, 32),
      vector(by('seal')[0].file, 40),
      vector(by('seal')[0].file, 22),
      vector(by('seal')[0].file, 15),
    ] },
    { title: 'sticker/ 128 (shown 48): the frames of each animation, then the still (72) on blue', items: stickerItems },
    { title: 'emoji/ 96 (shown 52)', items: by('emoji').map((w) => image(png(w), 52, 52)) },
    { title: 'reaction/ 72 (shown 36)', items: by('reaction').map((w) => image(png(w), 36, 36)) },
    { title: 'safety/ 96 (shown 44)', items: by('safety').map((w) => image(png(w), 44, 44)) },
    { title: 'interest/ 64 (shown 32)', items: by('interest').map((w) => image(png(w), 32, 32)) },
    { title: 'glyph/ 88 (shown 56): plain, then _blue on the accent', items: [
      ...by('glyph').map((w) => image(png(w), 56, 56)),
      ...by('glyph-blue').map((w) => onTile(image(png(w), 40, 40), C.blue)),
    ] },
    { title: 'icons/ masks 48 tinted with the text colour (shown 32 and 20)', items: [
      ...by('icon').map((w) => icon(w, 32)),
      ...by('icon').map((w) => icon(w, 20)),
    ] },
    { title: 'game/ pieces 160 (shown 64), board 960 with the pieces set up (shown 320)', items: [
      ...by('piece').map((w) => image(png(w), 64, 64)),
      boardWithPieces(png(by('board')[0]), pieceUris, 320),
    ] },
    { title: 'game/ covers 320×480 (shown 160×240), imposter_spoken 480×320 (shown 300×200)', items: [
      ...by('cover').map((w) => image(png(w), 160, 240)),
      image(png(by('spoken')[0]), 300, 200),
    ] },
  ];
  const { placed, height } = layout(sections);
  let body = '';
  for (const t of THEMES) {
    body += `<g transform="translate(${t.x} 0)"><rect width="${PANEL}" height="${height}" fill="${t.ground}"/>`;
    for (const p of placed) {
      if (p.title) body += `<text x="${p.x}" y="${p.y}" font-family="DejaVu Sans" font-size="15" fill="${t.faint}">${p.title}</text>`;
      else body += p.item.draw(p.x, p.y, t);
    }
    body += '</g>';
  }
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${2 * PANEL}" height="${height}">${body}</svg>`;
  fs.mkdirSync(path.dirname(dest), { recursive: true });
  fs.copyFileSync(await svgToPng(svg, 2 * PANEL, height), dest);
}
