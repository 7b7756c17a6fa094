// The 18 stickers: Kor acting out the pose with the pose's emoji beside it. Each sticker is a
// short loop of FRAMES frames; its still (the picker's picture) is one chosen frame.
import { kor } from './kor.mjs';
import { emojiAt, n, svgDoc } from './svg.mjs';

export const FRAMES = 8;
export const FRAME_MS = 110;

const wave = (t) => Math.sin(t * 2 * Math.PI);
const hop = (t) => Math.abs(Math.sin(t * Math.PI));

// Each pose: the still frame, the corner of the emoji ('right' or 'left'), and a function of
// the loop position t in [0, 1) giving Kor's options and the emoji's motion.
const POSES = {
  hi: {
    corner: 'left',
    frame: (t) => ({ kor: { right: 155 + 15 * wave(t), eyes: 'open', mouth: 'grin', waves: 'right' }, emoji: { rot: 14 * wave(t) } }),
  },
  love: {
    frame: (t) => ({ kor: { holdHeart: true, heartScale: 1 + 0.08 * hop(t * 2), eyes: 'heart', mouth: 'small', hearts: t, faceDy: -8 }, emoji: { scale: 1 + 0.08 * hop(t * 2) } }),
  },
  lol: {
    frame: (t) => ({ kor: { eyes: 'laugh', mouth: 'grin', sweat: true, tilt: 5 * wave(t * 2), hands: 'belly' }, emoji: { rot: -10 * wave(t * 2) } }),
  },
  wow: {
    still: 2,
    frame: (t) => ({ kor: { left: 150, right: 150, eyes: 'wide', mouth: 'o', cheeks: false, dy: 16 * hop(t), squash: 1 - 0.05 * (1 - hop(t)), sparkles: 0.7 + 0.3 * hop(t) }, emoji: { dy: -6 * hop(t) } }),
  },
  cool: {
    frame: (t) => ({ kor: { right: 140 + 8 * wave(t), eyes: 'cool', mouth: 'smirk', tilt: -4 + 3 * wave(t) }, emoji: { dy: 3 * wave(t) } }),
  },
  sleepy: {
    frame: (t) => ({ kor: { eyes: 'closed', mouth: 'small-o', squash: 0.97 + 0.03 * wave(t)}, emoji: { dy: 2 * wave(t) } }),
  },
  party: {
    frame: (t) => ({ kor: { left: 150 + 10 * wave(t), right: 150 - 10 * wave(t), eyes: 'happy', mouth: 'grin', hat: true, confetti: t, dy: 10 * hop(t * 2) }, emoji: { rot: 10 * wave(t) } }),
  },
  sad: {
    frame: (t) => ({ kor: { eyes: 'sad', mouth: 'frown', tear: 18 * t, squash: 0.97, cheeks: false }, emoji: { dy: 2 * wave(t) } }),
  },
  angry: {
    frame: (t) => ({ kor: { eyes: 'angry', mouth: 'wavy', vein: 0.9 + 0.25 * hop(t * 2), tilt: 3 * wave(t * 4), cheeks: false }, emoji: { rot: 6 * wave(t * 4) } }),
  },
  thumbs: {
    corner: 'left',
    frame: (t) => ({ kor: { right: 160, eyes: 'happy', mouth: 'grin', dy: 8 * hop(t) }, emoji: { scale: 1 + 0.12 * hop(t) } }),
  },
  ping: {
    still: 7,
    frame: (t) => ({ kor: { eyes: 'open', mouth: 'smile', signal: Math.min(3, Math.floor(t * 4)), look: 4 }, emoji: { scale: 1 + 0.05 * hop(t) } }),
  },
  ok: {
    frame: (t) => ({ kor: { eyes: 'wink', mouth: 'smile', right: 120 + 10 * wave(t), dy: 4 * hop(t) }, emoji: { rot: 8 * wave(t) } }),
  },
  thanks: {
    still: 2,
    frame: (t) => ({ kor: { eyes: 'happy', mouth: 'small', tilt: 8 * hop(t), squash: 1 - 0.05 * hop(t) }, emoji: { scale: 1 + 0.06 * hop(t) } }),
  },
  think: {
    frame: (t) => ({ kor: { eyes: 'think', mouth: 'flat', look: -6 + 4 * wave(t), tilt: 4 + 2 * wave(t), hands: 'chin' }, emoji: { dy: 3 * wave(t), rot: 4 * wave(t) } }),
  },
  yes: {
    frame: (t) => ({ kor: { eyes: 'happy', mouth: 'grin', left: 130, right: 130, dy: 10 * hop(t * 2) }, emoji: { scale: 1 + 0.1 * hop(t * 2) } }),
  },
  no: {
    frame: (t) => ({ kor: { eyes: 'flat', mouth: 'frown', crossArms: true, tilt: 5 * wave(t * 2), cheeks: false }, emoji: { rot: -8 * wave(t * 2) } }),
  },
  bye: {
    frame: (t) => ({ kor: { left: 155 + 15 * wave(t), eyes: 'happy', mouth: 'smile', waves: 'left', tilt: 3 * wave(t) }, emoji: { rot: -14 * wave(t) } }),
  },
  coffee: {
    frame: (t) => ({ kor: { holdMug: true, mugLift: 6 * hop(t), eyes: 'closed', mouth: 'small', faceDy: -8 }, emoji: { dy: 2 * wave(t) } }),
  },
};

export const STICKER_POSES = Object.keys(POSES);

const SIZE = 128;

// The drawing of one frame on a 128 × 128 canvas.
function frameSvg(pose, index) {
  const spec = POSES[pose];
  const { kor: options, emoji: motion } = spec.frame(index / FRAMES);
  const scale = 0.38;
  const left = spec.corner === 'left';
  const korX = left ? 70 : 58;
  const figure = `<g transform="translate(${korX} ${n(124 - 104 * scale)}) scale(${scale})">${kor(options)}</g>`;
  const size = 46;
  const ex = left ? 4 : SIZE - size - 4;
  const ey = 6 + (motion.dy ?? 0);
  const cx = ex + size / 2;
  const cy = ey + size / 2;
  const transform = `translate(${n(cx)} ${n(cy)}) rotate(${n(motion.rot ?? 0)}) scale(${n(motion.scale ?? 1)}) translate(${n(-cx)} ${n(-cy)})`;
  return { figure, emoji: (e) => `<g transform="${transform}">${emojiAt(e, ex, ey, size)}</g>` };
}

export function stickerFrameSvg(pose, emoji, index) {
  const { figure, emoji: badge } = frameSvg(pose, index);
  return svgDoc(SIZE, SIZE, figure + badge(emoji));
}

export function stillFrameIndex(pose) {
  return POSES[pose].still ?? 0;
}
