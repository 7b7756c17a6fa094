// Thin wrappers over the Debian command-line tools that turn SVG into PNG and PNG into WebP.
// Each tool run is single-threaded and independent of the others, so running several at once
// still gives the same bytes.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

let scratch = null;

export function scratchDir() {
  if (!scratch) scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-assets-'));
  return scratch;
}

export function removeScratch() {
  if (scratch && !process.env.KOR_KEEP_SCRATCH) fs.rmSync(scratch, { recursive: true, force: true });
  scratch = null;
}

let counter = 0;
export function scratchFile(ext) {
  counter += 1;
  return path.join(scratchDir(), `f${String(counter).padStart(5, '0')}.${ext}`);
}

// The tools chatter on stderr even when all goes well; show it only when one fails.
function run(cmd, args) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { maxBuffer: 1 << 26 }, (error, _stdout, stderr) => {
      if (error) {
        process.stderr.write(String(stderr ?? ''));
        reject(error);
      } else {
        resolve();
      }
    });
  });
}

// Runs the jobs (functions returning promises) with at most `limit` of them at a time.
export async function runAll(jobs, limit = os.availableParallelism()) {
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) {
      const job = jobs[next];
      next += 1;
      await job();
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, jobs.length) }, worker));
}

// Renders SVG text to a PNG of exactly width × height pixels.
export async function svgToPng(svg, width, height) {
  const src = scratchFile('svg');
  const out = scratchFile('png');
  fs.writeFileSync(src, svg);
  await run('rsvg-convert', ['-w', String(width), '-h', String(height), '-f', 'png', '-o', out, src]);
  return out;
}

// Lossless WebP: flat art compresses well this way and edges stay crisp.
export async function pngToWebp(png, dest) {
  fs.mkdirSync(path.dirname(dest), { recursive: true });
  await run('cwebp', ['-quiet', '-lossless', '-z', '6', '-metadata', 'none', png, '-o', dest]);
}

// An endlessly looping lossless animation, each frame shown for `durations[i]` milliseconds.
export async function pngsToAnimatedWebp(pngs, durations, dest) {
  fs.mkdirSync(path.dirname(dest), { recursive: true });
  const args = ['-loop', '0'];
  pngs.forEach((png, i) => args.push('-lossless', '-d', String(durations[i]), png));
  args.push('-o', dest);
  await run('img2webp', args);
}

// Decodes a still WebP to PNG, for the contact sheet.
export async function webpToPng(webp) {
  const out = scratchFile('png');
  await run('dwebp', ['-quiet', webp, '-o', out]);
  return out;
}
