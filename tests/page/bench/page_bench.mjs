// Page benchmarks against the mocked host (a script, not a test: it prints figures and the goals
// beside them, and never fails on time). Run: node bench/page_bench.mjs
//
//  - first draw: navigation start to the first snapshot drawn (page visible);
//  - a 500-chat snapshot applied on the Chats tab (parse, render, layout): one chat changed, and
//    an identical one;
//  - a 2,000-message conversation wheel-scrolled while `changed` adds a message every 80 ms:
//    frame rate and long tasks.
import { openPage, closeBrowser } from '../harness.mjs';
import { startPage } from '../mock_host.mjs';
import * as F from '../fixtures.mjs';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => x.toFixed(2);

function bigWorld(chats, messages) {
  const w = F.world();
  const now = Date.now();
  w.snapshot.chats = Array.from({ length: chats }, (_, i) =>
    F.chatEntry({ id: (0x2000000000000000n + BigInt(i)).toString(16), name: `Person ${i}`, emoji: F.snapshot().key[i % 6], color: i % 8, snippet: `Last message number ${i}`, ts: now - i * 60000, unread: i % 3, mine: i % 2 === 0, status: i % 4 }),
  );
  const id = w.snapshot.chats[0].id;
  w.chats[id] = F.chatView({
    id,
    messages: Array.from({ length: messages }, (_, i) =>
      F.message({ id: 'bm' + String(i).padStart(6, '0'), convo: id, sender: i % 3 ? id : F.ME_ID, mine: i % 3 === 0, body: `Message ${i}: ` + 'lorem ipsum dolor sit amet '.repeat(1 + (i % 4)), ts: now - (messages - i) * 30000, status: 3 }),
    ),
  });
  return { w, id };
}

// The page's own clock at the moment it drops `loading`: the first snapshot is drawn.
const WATCH_FIRST_DRAW = `
  new MutationObserver((records, observer) => {
    const app = document.getElementById('app');
    if (app && !app.classList.contains('loading')) {
      window.__firstDraw = performance.now();
      observer.disconnect();
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'] });
`;

async function firstDraw() {
  const runs = [];
  for (let i = 0; i < 5; i++) {
    const { context, page } = await openPage();
    await page.addInitScript(WATCH_FIRST_DRAW);
    const { w } = bigWorld(20, 0);
    await startPage(page, w);
    runs.push(await page.evaluate(() => window.__firstDraw));
    await context.close();
  }
  return median(runs);
}

async function snapshotApply() {
  const { context, page } = await openPage();
  const { w } = bigWorld(500, 0);
  await startPage(page, w);
  await page.evaluate(() => goTab('chats'));
  const text = JSON.stringify(w.snapshot);
  const result = await page.evaluate((snapText) => {
    const once = (t) => {
      const start = performance.now();
      S = JSON.parse(t);
      render();
      void document.body.offsetHeight;
      return performance.now() - start;
    };
    const changedTimes = [];
    const identicalTimes = [];
    // The first full draw: the list from nothing.
    document.getElementById('main').innerHTML = '';
    MAIN.last = '';
    const full = once(snapText);
    for (let i = 0; i < 60; i++) {
      const snap = JSON.parse(snapText);
      snap.chats[7].snippet = 'changed ' + i;
      snap.chats[7].unread = i;
      changedTimes.push(once(JSON.stringify(snap)));
      identicalTimes.push(once(JSON.stringify(snap)));
    }
    const sorted = (xs) => [...xs].sort((a, b) => a - b);
    return { full, changed: sorted(changedTimes)[30], identical: sorted(identicalTimes)[30], rows: document.querySelectorAll('#chat-rows .chat-row').length };
  }, text);
  await context.close();
  return result;
}

async function scrollWhileGrowing(grows, mode) {
  const { context, page } = await openPage();
  const { w, id } = bigWorld(10, 2000);
  const host = await startPage(page, w, { mode });
  await page.evaluate((x) => openChat(x), id);
  await page.waitForSelector('#msgs .msg');
  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push(e.duration);
    }).observe({ type: 'longtask', buffered: false });
    window.__frames = [];
    const tick = (t) => {
      window.__frames.push(t);
      if (!window.__stopFrames) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await page.mouse.move(800, 400);
  const seconds = 4;
  let n = 0;
  const grow = setInterval(() => {
    if (!grows) return;
    w.chats[id].messages = [...w.chats[id].messages.slice(1), F.message({ id: 'grow' + n++, convo: id, body: 'new ' + n, ts: Date.now() })];
    host.emit('changed').catch(() => {});
  }, 80);
  const until = Date.now() + seconds * 1000;
  let direction = -1;
  while (Date.now() < until) {
    await page.mouse.wheel(0, direction * 120);
    await new Promise((r) => setTimeout(r, 16));
    if (Math.random() < 0.05) direction = -direction;
  }
  clearInterval(grow);
  const result = await page.evaluate(() => {
    window.__stopFrames = true;
    const f = window.__frames;
    const gaps = f.slice(1).map((t, i) => t - f[i]);
    const span = (f[f.length - 1] - f[0]) / 1000;
    return { fps: (f.length - 1) / span, worstFrame: Math.max(...gaps), longTasks: window.__long.length, longest: Math.max(0, ...window.__long) };
  });
  result.added = n;
  result.grows = grows;
  await context.close();
  return result;
}

// How each `chat` answer (about 620 kB here) reaches the page. Over HTTP it is a response body, as
// from the loopback host. Through the mocked window host it crosses Playwright's binding, which
// the real window host does not have: the devtools message carrying it costs the page's thread
// some 15 ms per answer (a trace's "Receive mojo message"), so that figure overstates the page's
// own work.
const TRANSPORT = { http: 'answers as response bodies (loopback host)', webkit: "answers through Playwright's binding (mocked window host)" };

const draw = await firstDraw();
console.log(`first draw after load (mocked host, median of 5): ${fmt(draw)} ms   goal < 200 ms (loopback host)`);
const apply = await snapshotApply();
console.log(`500-chat snapshot, first full draw: ${fmt(apply.full)} ms (${apply.rows} rows)`);
console.log(`500-chat snapshot, one chat changed (parse, render, layout; median of 60): ${fmt(apply.changed)} ms   goal < 8 ms`);
console.log(`500-chat snapshot, identical (median of 60): ${fmt(apply.identical)} ms   goal < 1 ms`);
for (const [grows, mode] of [[false, 'http'], [true, 'http'], [true, 'webkit']]) {
  const scroll = await scrollWhileGrowing(grows, mode);
  console.log(
    `2,000-message view wheel-scrolled${grows ? `, ${scroll.added} messages added at 80 ms` : ', nothing added (the browser\'s own rate)'}, ${TRANSPORT[mode]}: ` +
      `${fmt(scroll.fps)} fps, worst frame ${fmt(scroll.worstFrame)} ms, ${scroll.longTasks} long tasks (longest ${fmt(scroll.longest)} ms)   goal 60 fps, no long task > 50 ms`,
  );
}
await closeBrowser();
