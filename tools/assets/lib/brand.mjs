// The brand mark, the official seal and the room's picture.
import { kor } from './kor.mjs';
import { C } from './palette.mjs';
import { n, svgDoc } from './svg.mjs';

// The rail's brand mark: a blue rounded square with Kor in white. Written as a small vector file.
export function logoSvg() {
  const body = 'M-96,8 C-96,-68 -58,-96 0,-96 C58,-96 96,-68 96,8 C96,70 62,92 0,92 C-62,92 -96,70 -96,8 Z';
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">` +
    `<rect width="64" height="64" rx="18" fill="${C.blue}"/>` +
    `<g transform="translate(32 37) scale(0.16)" fill="${C.white}">` +
    `<path d="M0,-90 Q2,-112 8,-128" fill="none" stroke="${C.white}" stroke-width="14" stroke-linecap="round"/>` +
    `<circle cx="8" cy="-136" r="18"/>` +
    `<path d="${body}"/>` +
    `<ellipse cx="-34" cy="-12" rx="14" ry="19" fill="${C.blue}"/>` +
    `<ellipse cx="34" cy="-12" rx="14" ry="19" fill="${C.blue}"/>` +
    `<path d="M-22,22 Q0,44 22,22" fill="none" stroke="${C.blue}" stroke-width="12" stroke-linecap="round"/>` +
    `</g></svg>\n`
  );
}

// The official seal: a scalloped blue rosette with a white tick, legible from 12 px up.
export function sealSvg() {
  const bumps = 12;
  const outer = 30;
  const inner = 26.4;
  let d = '';
  for (let i = 0; i < bumps; i += 1) {
    const a0 = (i / bumps) * 2 * Math.PI - Math.PI / 2;
    const a1 = ((i + 0.5) / bumps) * 2 * Math.PI - Math.PI / 2;
    const a2 = ((i + 1) / bumps) * 2 * Math.PI - Math.PI / 2;
    const p0 = [32 + inner * Math.cos(a0), 32 + inner * Math.sin(a0)];
    const c = [32 + (outer + 3.4) * Math.cos(a1), 32 + (outer + 3.4) * Math.sin(a1)];
    const p2 = [32 + inner * Math.cos(a2), 32 + inner * Math.sin(a2)];
    if (i === 0) d += `M${n(p0[0])},${n(p0[1])}`;
    d += ` Q${n(c[0])},${n(c[1])} ${n(p2[0])},${n(p2[1])}`;
  }
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">` +
    `<path d="${d} Z" fill="${C.blue}"/>` +
    `<path d="M21,33 L28.5,40.5 L43,25" fill="none" stroke="${C.white}" stroke-width="6" stroke-linecap="round" stroke-linejoin="round"/>` +
    `</svg>\n`
  );
}

// The room's header picture: two friends, Kor and a coral friend, on a pale blue disc.
export function roomSvg() {
  return svgDoc(
    320,
    320,
    `<circle cx="160" cy="160" r="156" fill="${C.blue2}"/>` +
      `<g transform="translate(214 150) scale(0.6)">${kor({ colour: C.coral, bellyColour: C.cream, eyes: 'happy', mouth: 'small', ball: C.amber, cheeks: false })}</g>` +
      `<g transform="translate(120 172) scale(0.72)">${kor({ eyes: 'open', mouth: 'grin', right: 150 })}</g>`,
  );
}
