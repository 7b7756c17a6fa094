// The page's icons: single-colour masks drawn from Lucide. Only the alpha channel matters:
// the page tints each mask with the current text colour.
import fs from 'node:fs';
import path from 'node:path';
import { lucideBody, modules } from './sources.mjs';
import { svgDoc } from './svg.mjs';

// Page name → Lucide icon. `Games` is written as a vector file, the others as 48 × 48 masks.
export const ICONS = {
  Archive: 'archive',
  Arrow: 'arrow-right',
  ArrowUpRight: 'arrow-up-right',
  Back: 'arrow-left',
  Ban: 'ban',
  Bluetooth: 'bluetooth',
  Chat: 'message-circle',
  Check: 'check',
  CheckCheck: 'check-check',
  Chevron: 'chevron-right',
  Clock: 'clock',
  Close: 'x',
  File: 'file',
  Footsteps: 'footprints',
  Games: 'chess-rook',
  Image: 'image',
  Mic: 'mic',
  More: 'ellipsis',
  Paperclip: 'paperclip',
  Pencil: 'pencil',
  Pin: 'pin',
  Plus: 'plus',
  Poll: 'chart-bar',
  Qr: 'qr-code',
  Radar: 'radar',
  Search: 'search',
  Send: 'send',
  Shield: 'shield',
  Smile: 'smile',
  Sparkle: 'sparkle',
  Sun: 'sun',
  Timer: 'timer',
  Trash: 'trash-2',
  Users: 'users',
  Wave: 'hand',
  Ghost: 'ghost',
  Key: 'key',
  Lock: 'lock',
  Moon: 'moon',
  Phone: 'phone',
  RadioTower: 'radio-tower',
  Scan: 'scan',
  Seal: 'badge-check',
  User: 'user',
};

export const VECTOR_ICON = 'Games';

const STROKE = 'fill="none" stroke="#000000" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"';

export function iconMaskSvg(name) {
  return svgDoc(48, 48, `<g ${STROKE}>${lucideBody(ICONS[name])}</g>`, '0 0 24 24');
}

// The one vector icon keeps the source's licence line.
export function vectorIconSvg(name) {
  const source = fs.readFileSync(path.join(modules, 'lucide-static', 'icons', `${ICONS[name]}.svg`), 'utf8');
  const licence = source.match(/<!--[\s\S]*?-->/)[0];
  return `${licence}\n<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 24 24" ${STROKE}>${lucideBody(ICONS[name])}</svg>\n`;
}
