// Reads the openly licensed source pictures installed from the npm registry.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const modules = path.join(here, '..', 'node_modules');

// Twemoji names a file by its code points in lower-case hex joined by "-"; the emoji
// presentation selector U+FE0F is left out of names that have no zero-width joiner.
export function twemojiFile(emoji) {
  let points = [...emoji].map((c) => c.codePointAt(0));
  if (!points.includes(0x200d)) points = points.filter((p) => p !== 0xfe0f);
  const name = points.map((p) => p.toString(16)).join('-');
  const file = path.join(modules, '@twemoji', 'svg', `${name}.svg`);
  if (!fs.existsSync(file)) throw new Error(`no Twemoji picture for ${emoji} (${name})`);
  return file;
}

// The inner markup of a Twemoji picture (a 36 × 36 drawing).
export function twemojiBody(emoji) {
  const text = fs.readFileSync(twemojiFile(emoji), 'utf8');
  return text.replace(/^[\s\S]*?<svg[^>]*>/, '').replace(/<\/svg>\s*$/, '');
}

function stripIcon(text) {
  return text
    .replace(/<!--[\s\S]*?-->/g, '')
    .replace(/^[\s\S]*?<svg[^>]*>/, '')
    .replace(/<\/svg>\s*$/, '')
    .replace(/<path stroke="none" d="M0 0h24v24H0z" fill="none"\s*\/>/g, '')
    .replace(/\s*\n\s*/g, ' ')
    .trim();
}

// The inner markup of a Lucide icon (24 × 24, strokes in currentColor).
export function lucideBody(name) {
  return stripIcon(fs.readFileSync(path.join(modules, 'lucide-static', 'icons', `${name}.svg`), 'utf8'));
}

// The inner markup of a Tabler icon, `outline` (strokes) or `filled` (fills), 24 × 24.
export function tablerBody(name, style = 'outline') {
  return stripIcon(fs.readFileSync(path.join(modules, '@tabler', 'icons', 'icons', style, `${name}.svg`), 'utf8'));
}
