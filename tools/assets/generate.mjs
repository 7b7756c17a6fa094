// Writes the page's image sets into web/assets/, the font into web/fonts/, the third-party
// licence texts into third_party_licenses/ and the review sheet docs/assets-contact-sheet.png.
// web/assets/ is rebuilt from nothing on every run, so a picture dropped from the tables
// disappears too. Run: npm ci && node generate.mjs (see README.md).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { logoSvg, roomSvg, sealSvg } from './lib/brand.mjs';
import { COVER_CODES, PIECES, boardSvg, coverSvg, imposterSpokenSvg, pieceSvg } from './lib/games.mjs';
import { GLYPHS, glyphSvg } from './lib/glyphs.mjs';
import { ICONS, VECTOR_ICON, iconMaskSvg, vectorIconSvg } from './lib/icons.mjs';
import { POSES, kor } from './lib/kor.mjs';
import { contactSheet } from './lib/sheet.mjs';
import { modules } from './lib/sources.mjs';
import { FRAMES, FRAME_MS, STICKER_POSES, stickerFrameSvg, stillFrameIndex } from './lib/stickers.mjs';
import { emojiAt, svgDoc } from './lib/svg.mjs';
import { pngToWebp, pngsToAnimatedWebp, removeScratch, runAll, svgToPng } from './lib/tools.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const web = path.join(root, 'web');
const assets = path.join(web, 'assets');
const sets = JSON.parse(fs.readFileSync(path.join(here, 'sets.json'), 'utf8'));

// Every written picture, in the order of the contact sheet, and the jobs that draw them.
const written = [];
const jobs = [];

function writeRaster(folder, name, svg, width, height, group) {
  const dest = path.join(assets, folder, `${name}.webp`);
  jobs.push(async () => pngToWebp(await svgToPng(svg, width, height), dest));
  written.push({ group, file: dest, width, height });
}

function writeVector(folder, name, svg, group) {
  const dest = path.join(assets, folder, name);
  fs.mkdirSync(path.dirname(dest), { recursive: true });
  fs.writeFileSync(dest, svg);
  written.push({ group, file: dest, vector: true });
}

function emojiPicture(emoji, size) {
  return svgDoc(size, size, emojiAt(emoji, 0, 0, size));
}

function writeEmojiSets() {
  sets.EMOJI.forEach((e, i) => writeRaster('emoji', String(i), emojiPicture(e, 96), 96, 96, 'emoji'));
  sets.REACTIONS.forEach((e, i) => writeRaster('reaction', String(i), emojiPicture(e, 72), 72, 72, 'reaction'));
  sets.SAFETY.forEach((e, i) => writeRaster('safety', String(i), emojiPicture(e, 96), 96, 96, 'safety'));
  for (const interest of sets.INTERESTS) {
    if (interest.picture) writeRaster('interest', interest.code, emojiPicture(interest.art, 64), 64, 64, 'interest');
  }
}

function writeStickers() {
  const poses = sets.STICKERS.map((s) => s.pose);
  if (poses.join() !== STICKER_POSES.join()) throw new Error('sticker poses differ between sets.json and the drawings');
  for (const { pose, emoji } of sets.STICKERS) {
    const dest = path.join(assets, 'sticker', `${pose}.webp`);
    const entry = { group: 'sticker', file: dest, width: 128, height: 128, framePngs: [] };
    jobs.push(async () => {
      for (let i = 0; i < FRAMES; i += 1) entry.framePngs.push(await svgToPng(stickerFrameSvg(pose, emoji, i), 128, 128));
      await pngsToAnimatedWebp(entry.framePngs, entry.framePngs.map(() => FRAME_MS), dest);
    });
    written.push(entry);
    writeRaster('sticker', `${pose}_still`, stickerFrameSvg(pose, emoji, stillFrameIndex(pose)), 72, 72, 'sticker');
  }
}

function writeGlyphs() {
  for (const name of Object.keys(GLYPHS)) {
    writeRaster('glyph', name, glyphSvg(name, false), 88, 88, 'glyph');
    writeRaster('glyph', `${name}_blue`, glyphSvg(name, true), 88, 88, 'glyph-blue');
  }
}

function writeGameArt() {
  for (const side of ['w', 'b']) {
    for (const letter of Object.keys(PIECES)) writeRaster('game', `chess_${side}_${letter}`, pieceSvg(letter, side === 'w'), 160, 160, 'piece');
  }
  writeRaster('game', 'chess_board', boardSvg(), 960, 960, 'board');
  for (const code of COVER_CODES) writeRaster('game', `${code}_cover`, coverSvg(code), 320, 480, 'cover');
  writeRaster('game', 'imposter_spoken', imposterSpokenSvg(), 480, 320, 'spoken');
}

function writeMascot() {
  for (const [name, options] of Object.entries(POSES)) {
    writeRaster('kor', name, svgDoc(320, 320, `<g transform="translate(160 188) scale(0.92)">${kor(options)}</g>`), 320, 320, 'kor');
  }
  writeRaster('kor', 'room', roomSvg(), 88, 88, 'room');
  writeVector('kor', 'logo.svg', logoSvg(), 'logo');
  writeVector('.', 'seal.svg', sealSvg(), 'seal');
}

function writeIcons() {
  for (const name of Object.keys(ICONS)) {
    if (name === VECTOR_ICON) writeVector('icons', `${name}.svg`, vectorIconSvg(name), 'icon');
    else writeRaster('icons', name, iconMaskSvg(name), 48, 48, 'icon');
  }
}

function writeFont() {
  // The Latin subset of the variable font: one file for every weight from 100 to 900.
  const source = path.join(modules, '@fontsource-variable', 'inter-tight', 'files', 'inter-tight-latin-wght-normal.woff2');
  fs.mkdirSync(path.join(web, 'fonts'), { recursive: true });
  fs.copyFileSync(source, path.join(web, 'fonts', 'intertight.woff2'));
}

function writeLicences() {
  const dir = path.join(root, 'third_party_licenses');
  fs.mkdirSync(dir, { recursive: true });
  const copy = (from, to) => fs.copyFileSync(path.join(modules, from), path.join(dir, to));
  copy('@fontsource-variable/inter-tight/LICENSE', 'InterTight-OFL-1.1.txt');
  copy('lucide-static/LICENSE', 'Lucide-ISC.txt');
  copy('@tabler/icons/LICENSE', 'Tabler-Icons-MIT.txt');
}

fs.rmSync(assets, { recursive: true, force: true });
try {
  writeEmojiSets();
  writeStickers();
  writeGlyphs();
  writeGameArt();
  writeMascot();
  writeIcons();
  await runAll(jobs);
  writeFont();
  writeLicences();
  await contactSheet(written, path.join(root, 'docs', 'assets-contact-sheet.png'));
} finally {
  removeScratch();
}
if (written.length !== 255) throw new Error(`expected 255 pictures, drew ${written.length}`);
console.log(`wrote ${written.length} pictures into ${path.relative(root, assets)}/`);
