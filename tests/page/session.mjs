// One test's page: a fresh browser context on a mocked host, checked at the end for CSP
// violations, "Refused" console lines and page errors, then closed.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { openPage, assertClean, closeBrowser, chromiumMissing } from './harness.mjs';
import { startPage } from './mock_host.mjs';

export const skip = chromiumMissing() || false;

after(() => closeBrowser());

export async function pauseClock(page, at) {
  for (let target = at, tries = 1; ; tries++) {
    try {
      return await page.clock.pauseAt(target);
    } catch (error) {
      if (!/fast-forward to the past/.test(String(error)) || tries === 20) throw error;
      target = (await page.evaluate(() => Date.now())) + 200;
    }
  }
}

// options: those of openPage, plus clock (a start time for Playwright's clock), mode, server and
// emptyFeatures (for the mock host), and noWait (do not wait for the first draw).
export async function session(t, world, options = {}) {
  const { context, page, log } = await openPage(options);
  t.after(() => context.close());
  if (options.clock !== undefined) await page.clock.install({ time: options.clock });
  // A fixed time: Date stands still while timers run as usual.
  if (options.fixedTime !== undefined) await page.clock.setFixedTime(options.fixedTime);
  const host = await startPage(page, world, options);
  // A host on a real server ends with the test, whatever became of it.
  t.after(() => host.stop());
  // A paused clock moves only when the test says so, however slow the machine is. On a busy machine
  // the page's clock may already be past the time asked for when it has loaded: it pauses a little
  // after where it is then.
  if (options.pauseAt !== undefined) await pauseClock(page, options.pauseAt);
  // Counts the page's commands in flight, so that a test can wait until an action has finished
  // (its last command answered and the redraw after it done).
  await page.evaluate(() => {
    const send = call;
    window.__inflight = 0;
    call = (...args) => {
      window.__inflight++;
      const answer = send(...args);
      answer.then(
        () => window.__inflight--,
        () => window.__inflight--,
      );
      return answer;
    };
  });
  const settle = () => page.waitForFunction(() => window.__inflight === 0);
  return {
    page,
    host,
    log,
    settle,
    // Clicks and waits until the action's commands have been answered.
    async click(selector) {
      await page.click(selector);
      await settle();
    },
    check: () => assertClean(t, page, log, assert),
    // Sends `changed` and waits until the refresh it starts has drawn.
    async changed() {
      const before = host.callsOf('snapshot').length;
      await host.emit('changed');
      while (host.callsOf('snapshot').length <= before) await sleep(5);
      await waitIdle(page);
    },
  };
}

// Waits until no refresh is running (the page's own mark).
export async function waitIdle(page) {
  await page.waitForFunction(() => typeof refreshing !== 'undefined' && refreshing === null && !refreshWanted);
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}
