// The board and room glyphs: two-tone pictures built from Tabler icons, a light fill under a
// blue outline for light ground, and a white outline over a translucent white fill for the
// selected (blue) buttons.
import { C } from './palette.mjs';
import { tablerBody } from './sources.mjs';
import { iconAt, svgDoc } from './svg.mjs';

export const GLYPHS = {
  Board: 'layout-board',
  Invite: 'calendar-event',
  Note: 'clipboard-list',
  Offer: 'tag',
  Photo: 'photo',
  Post: 'pencil',
  Room: 'messages',
  Vote: 'square-check',
};

const SIZE = 88;

export function glyphSvg(name, onBlue) {
  const icon = GLYPHS[name];
  const pad = 6;
  const box = SIZE - 2 * pad;
  const fill = onBlue
    ? `fill="${C.white}" fill-opacity="0.32" stroke="none"`
    : `fill="${C.blue3}" stroke="none"`;
  const line = `fill="none" stroke="${onBlue ? C.white : C.blue}" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"`;
  return svgDoc(SIZE, SIZE, iconAt(tablerBody(icon, 'filled'), pad, pad, box, fill) + iconAt(tablerBody(icon), pad, pad, box, line));
}
