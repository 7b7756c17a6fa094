// Small helpers for writing SVG text by hand.
import { twemojiBody } from './sources.mjs';

// Numbers are written with at most two decimals so the same drawing always gives the same text.
export function n(value) {
  const rounded = Math.round(value * 100) / 100;
  return Object.is(rounded, -0) ? '0' : String(rounded);
}

export function svgDoc(width, height, body, viewBox = `0 0 ${width} ${height}`) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="${viewBox}">${body}</svg>`;
}

// A Twemoji picture placed in the square of side `size` whose top left corner is (x, y).
export function emojiAt(emoji, x, y, size, extra = '') {
  return `<svg x="${n(x)}" y="${n(y)}" width="${n(size)}" height="${n(size)}" viewBox="0 0 36 36"${extra}>${twemojiBody(emoji)}</svg>`;
}

// A 24 × 24 icon drawing placed in a square, with the stroke and fill attributes given.
export function iconAt(body, x, y, size, attrs) {
  return `<svg x="${n(x)}" y="${n(y)}" width="${n(size)}" height="${n(size)}" viewBox="0 0 24 24" ${attrs}>${body}</svg>`;
}

// A five-pointed heart centred on (cx, cy) whose width is about 2 × r.
export function heartPath(cx, cy, r) {
  const p = (dx, dy) => `${n(cx + dx * r)},${n(cy + dy * r)}`;
  return `M${p(0, 0.95)} C${p(-0.35, 0.65)} ${p(-1, 0.25)} ${p(-1, -0.3)} C${p(-1, -0.75)} ${p(-0.6, -1)} ${p(-0.35, -1)} C${p(-0.15, -1)} ${p(0, -0.85)} ${p(0, -0.6)} C${p(0, -0.85)} ${p(0.15, -1)} ${p(0.35, -1)} C${p(0.6, -1)} ${p(1, -0.75)} ${p(1, -0.3)} C${p(1, 0.25)} ${p(0.35, 0.65)} ${p(0, 0.95)} Z`;
}

// A four-pointed sparkle centred on (cx, cy) with arms of length r.
export function sparklePath(cx, cy, r) {
  const k = r * 0.22;
  return `M${n(cx)},${n(cy - r)} Q${n(cx + k)},${n(cy - k)} ${n(cx + r)},${n(cy)} Q${n(cx + k)},${n(cy + k)} ${n(cx)},${n(cy + r)} Q${n(cx - k)},${n(cy + k)} ${n(cx - r)},${n(cy)} Q${n(cx - k)},${n(cy - k)} ${n(cx)},${n(cy - r)} Z`;
}
