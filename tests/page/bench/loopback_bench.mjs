// First paint through the real loopback host (a script, not a test: it prints figures and the
// goal beside them, and never fails on time). Run: node bench/loopback_bench.mjs
//
// One `korvane --http 127.0.0.1:0` desktop on a simulated world with four phones around it, its
// page in chromium: navigation start to the first snapshot drawn (the page drops `loading`),
// once for the first visit (welcome form, cold cache) and then for reloads of the onboarded page
// (radar with the phones), with `snapshot` answered by the real back end.
//
// The binaries: KORVANE_BIN and KORVANE_PHONE_SIM, else build/rel (RelWithDebInfo), else
// build/asan (the figures then include the sanitizer's cost).
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT, openPage, closeBrowser } from '../harness.mjs';

for (const dir of ['rel', 'asan']) {
  const bin = join(ROOT, 'build', dir, 'app', 'korvane');
  const sim = join(ROOT, 'build', dir, 'tools', 'phone_sim');
  if (!process.env.KORVANE_BIN && existsSync(bin) && existsSync(sim)) {
    process.env.KORVANE_BIN = bin;
    process.env.KORVANE_PHONE_SIM = sim;
  }
}
const { World, backendMissing, until, KORVANE } = await import('../backend.mjs');

const missing = backendMissing();
if (missing) {
  console.log(`skipped: ${missing}`);
  process.exit(0);
}

const TOPOLOGY = {
  defaults: { faults: { rate: 'unlimited' } },
  phones: [
    { name: 'A', x: 2, y: 0, profile: { name: 'Ada' } },
    { name: 'B', x: 0, y: 4, profile: { name: 'Ben' } },
    { name: 'C', x: -6, y: 0, profile: { name: 'Cleo' } },
    { name: 'D', x: 0, y: -9, profile: { name: 'Dev' } },
  ],
  links: [],
};

// The page's own clock when it drops `loading`: the first snapshot is drawn.
const WATCH_FIRST_DRAW = `
  new MutationObserver((records, observer) => {
    const app = document.getElementById('app');
    if (app && !app.classList.contains('loading')) {
      window.__firstDraw = performance.now();
      observer.disconnect();
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'] });
`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => x.toFixed(1);

const world = new World(TOPOLOGY);
let context = null;
try {
  await world.start();
  const desk = await world.desktop('desk', 0, 0);
  ({ context } = await openPage());
  const page = context.pages()[0];
  await page.addInitScript(WATCH_FIRST_DRAW);
  await page.goto(desk.address);
  await page.waitForFunction(() => window.__firstDraw !== undefined);
  const cold = await page.evaluate(() => window.__firstDraw);
  await page.fill('#f-name', 'Bench');
  await page.click('#f-save');
  await page.waitForSelector('.radar-page');
  await until(() => page.evaluate(() => S.nearby.length >= 4), 'four phones on the radar');
  const origin = new URL(desk.address).origin;
  const runs = [];
  const parts = [];
  for (let i = 0; i < 9; i++) {
    await page.goto(origin + '/');
    await page.waitForFunction(() => window.__firstDraw !== undefined);
    runs.push(await page.evaluate(() => window.__firstDraw));
    // Where the time goes: the document and its scripts, then the two calls before the draw.
    parts.push(
      await page.evaluate(() => {
        const nav = performance.getEntriesByType('navigation')[0];
        const call = (name) => performance.getEntriesByType('resource').find((r) => r.name.endsWith('/_shell/invoke/' + name));
        const about = call('about');
        const snapshot = call('snapshot');
        return {
          loaded: nav.domContentLoadedEventEnd,
          about: about ? about.responseEnd - about.startTime : NaN,
          snapshot: snapshot ? snapshot.responseEnd - snapshot.startTime : NaN,
          drawn: snapshot ? window.__firstDraw - snapshot.responseEnd : NaN,
        };
      }),
    );
    if (!(await page.$('.radar-page .blip'))) throw new Error('the radar was not drawn with people');
  }
  const part = (k) => fmt(median(parts.map((p) => p[k])));
  console.log(`binary: ${KORVANE}`);
  console.log(`first paint, first visit (welcome form, cold cache): ${fmt(cold)} ms`);
  console.log(`first paint after load, onboarded radar with 4 people (median of 9, min ${fmt(Math.min(...runs))}, max ${fmt(Math.max(...runs))}): ${fmt(median(runs))} ms   goal < 200 ms`);
  console.log(`  of which (medians): document and scripts ${part('loaded')} ms, about ${part('about')} ms, snapshot ${part('snapshot')} ms, snapshot answer to drawn ${part('drawn')} ms`);
} finally {
  if (context) await context.close();
  await closeBrowser();
  const codes = await world.stop();
  if (Object.values(codes).some((c) => c !== 0)) console.log(`desktop exit codes: ${JSON.stringify(codes)}`);
}
