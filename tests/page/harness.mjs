// Starts Debian's chromium headless shell with a fresh profile (en-US, UTC, 1120×760) and records
// what each page reports: CSP violation events, console lines and page errors.
import { chromium } from 'playwright-core';
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const ARTIFACTS = join(ROOT, 'build', 'artifacts', 'page');
// The same Chromium as Debian's browser package, built as the old headless shell: the engine
// without the browser around it, which opens a page for about a third of the processor time.
export const CHROMIUM = process.env.KORVANE_CHROMIUM || '/usr/bin/chromium-headless-shell';

export function chromiumMissing() {
  return existsSync(CHROMIUM) ? null : `no browser at ${CHROMIUM} (scripts/setup installs chromium-headless-shell)`;
}

let browserPromise = null;
export function browser() {
  browserPromise ??= chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
  });
  return browserPromise;
}

export async function closeBrowser() {
  if (!browserPromise) return;
  const b = await browserPromise;
  browserPromise = null;
  await b.close();
}

// Records CSP violations in the page before any page script runs.
const RECORD_CSP = `
  window.__csp = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__csp.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  }, true);
`;

// A new context (a fresh profile) and page. options: colorScheme, reducedMotion, viewport.
export async function openPage(options = {}) {
  const b = await browser();
  const context = await b.newContext({
    locale: 'en-US',
    timezoneId: 'UTC',
    viewport: options.viewport || { width: 1120, height: 760 },
    colorScheme: options.colorScheme || 'light',
    reducedMotion: options.reducedMotion || 'no-preference',
  });
  const page = await context.newPage();
  const log = { console: [], errors: [] };
  page.on('console', (m) => log.console.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => log.errors.push(String(e && e.stack ? e.stack : e)));
  await page.addInitScript(RECORD_CSP);
  return { context, page, log };
}

export async function cspEvents(page) {
  return page.evaluate(() => window.__csp || []);
}

// A console line reporting a refusal by the policy ("Refused to …" or, in newer Chromium,
// "… violates the following Content Security Policy directive …").
export const CSP_LINE = /Refused|Content Security Policy/;

// What every test checks at its end: no CSP violation, no "Refused" console line, no page error.
export async function assertClean(t, page, log, assert) {
  const events = await cspEvents(page);
  assert.deepEqual(events, [], 'CSP violations: ' + JSON.stringify(events));
  const refused = log.console.filter((l) => CSP_LINE.test(l.text));
  assert.deepEqual(refused, [], 'refused: ' + JSON.stringify(refused));
  assert.deepEqual(log.errors, [], 'page errors');
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, name + '.png') });
}
