// Debian's chromium on the korvane binary in loopback mode, with its private simulated world.
//
// The page is the real one from web/, reached through the printed address. It must load with no
// policy violation; the snapshot lists the four phones; set_pref brings "changed" over the event
// stream; wipe starts the same process again with a new identity and the page's calls work again
// on the same address. A second instance opened in the same browser (one cookie jar) leaves the
// first one working, each page's calls, reloads and event stream included. SIGTERM then ends
// both with status 0.
//
// usage: node hosts_chromium_test.mjs PHONE_SIM KORVANE   (exit 77: no chromium or playwright-core)
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const CHROMIUM = process.env.KORVANE_CHROMIUM || '/usr/bin/chromium';
const PLAYWRIGHT = join(ROOT, 'tests', 'page', 'node_modules', 'playwright-core', 'index.mjs');
const WAIT_MS = 60000; // on an idle machine: scaled() to this one

if (!existsSync(CHROMIUM) || !existsSync(PLAYWRIGHT)) {
  console.log('skipped: chromium or playwright-core is missing (run scripts/setup)');
  process.exit(77);
}
const { chromium } = await import(PLAYWRIGHT);
// The page tests' pace: ceilings scaled by how slowly korvane started here.
const { START_MS, scaled, startedIn } = await import(join(ROOT, 'tests', 'page', 'backend.mjs'));
const [phoneSim, korvane] = process.argv.slice(2);

function fail(text) {
  throw new Error(text);
}

async function until(check, what) {
  const ms = scaled(WAIT_MS);
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check().catch(() => null);
    if (value) return value;
    if (Date.now() > deadline) fail(`no ${what} within ${ms / 1000} s`);
    await new Promise((r) => setTimeout(r, 300));
  }
}

const root = mkdtempSync(join(tmpdir(), 'korvane-chromium-'));
const env = { ...process.env, KORVANE_DATA_DIR: join(root, 'data'), XDG_RUNTIME_DIR: root, KORVANE_PHONE_SIM: phoneSim };
delete env.KORVANE_SIM_DIR;
delete env.KORVANE_RADIO;
function start(dataDir) {
  return spawn(korvane, ['--http', '127.0.0.1:0', '--radio', 'sim'], { env: { ...env, KORVANE_DATA_DIR: dataDir }, stdio: ['ignore', 'pipe', 'inherit'] });
}
// The address a just started korvane prints: waited for until it comes or the process ends.
function addressOf(child) {
  const began = Date.now();
  return new Promise((resolve, reject) => {
    let text = '';
    let found = false;
    const timer = setTimeout(() => reject(new Error(`no address within ${START_MS / 1000} s`)), START_MS);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const line = text.split('\n')[0];
      if (text.includes('\n') && !found) {
        found = true;
        clearTimeout(timer);
        startedIn(Date.now() - began);
        resolve(line);
      }
    });
    child.on('exit', () => {
      clearTimeout(timer);
      reject(new Error('korvane ended before printing its address'));
    });
  });
}
function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    child.on('exit', (c) => resolve(c));
    child.kill('SIGTERM');
  });
}

const desk = start(join(root, 'data'));
let second = null;
let browser = null;
let status = 1;
try {
  const address = await addressOf(desk);
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  // One context: one cookie jar, as one browser profile has.
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(scaled(30000));
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective), true);
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(address);
  if (!page.url().endsWith('/') || page.url().includes('k=')) fail(`the token stayed in the address: ${page.url()}`);
  await until(() => page.evaluate(() => !!window.__KORVANE__), 'bridge');

  const me = { name: 'Desk', emoji: 'x', color: 2, status: '', gender: '', interests: [], visible: true };
  await page.evaluate((me) => window.__KORVANE__.invoke('set_profile', { me }), me);
  await until(async () => {
    const names = await page.evaluate(async () =>
      (await window.__KORVANE__.invoke('snapshot', {})).nearby.map((p) => p.name));
    return ['Ada', 'Ben', 'Cleo', 'Dev'].every((n) => names.includes(n));
  }, 'four phones in the snapshot');
  console.log('snapshot lists the four phones');

  await page.evaluate(async () => {
    window.__changed = 0;
    await window.__KORVANE__.event.listen('changed', () => { window.__changed += 1; });
  });
  await new Promise((r) => setTimeout(r, 500)); // the event stream is open
  await page.evaluate(() => window.__KORVANE__.invoke('set_pref', { key: 'theme', value: 'dark' }));
  await until(() => page.evaluate(() => window.__changed > 0), 'changed after set_pref');
  console.log('set_pref brought changed');

  const before = await page.evaluate(async () => (await window.__KORVANE__.invoke('snapshot', {})).id);
  const changedBefore = await page.evaluate(() => window.__changed);
  await page.evaluate(() => { window.__KORVANE__.invoke('wipe', {}).catch(() => {}); });
  const after = await until(async () => {
    const id = await page.evaluate(async () => (await window.__KORVANE__.invoke('snapshot', {})).id);
    return id !== before ? id : null;
  }, 'a new identity after wipe');
  if (desk.exitCode !== null) fail('the process ended instead of starting again');
  // The event stream comes back after the restart; the bridge reports the missed change once.
  await until(() => page.evaluate((n) => window.__changed > n, changedBefore), 'the event stream back after wipe');
  console.log(`wipe: ${before} -> ${after}, same process`);

  const csp = await page.evaluate(() => window.__csp);
  if (csp.length) fail(`policy violations: ${csp.join(', ')}`);
  if (errors.length) fail(`page errors: ${errors.join(' | ')}`);

  // A second instance in the same browser: both sessions live side by side.
  second = start(join(root, 'data-second'));
  const secondAddress = await addressOf(second);
  const other = await context.newPage();
  other.setDefaultTimeout(scaled(30000));
  await other.goto(secondAddress);
  await until(() => other.evaluate(() => !!window.__KORVANE__), 'the second bridge');
  const ids = async (p) => p.evaluate(async () => (await window.__KORVANE__.invoke('snapshot', {})).id);
  const firstId = await ids(page);
  const secondId = await ids(other);
  if (!firstId || !secondId || firstId === secondId) fail(`two instances answered ${firstId} and ${secondId}`);
  // Reloaded, each page still reaches its own instance, and its event stream still delivers.
  await page.reload();
  await until(() => page.evaluate(() => !!window.__KORVANE__), 'the bridge after a reload');
  if ((await ids(page)) !== firstId) fail('the first page lost its instance after a reload');
  await page.evaluate(async () => {
    window.__changed = 0;
    await window.__KORVANE__.event.listen('changed', () => { window.__changed += 1; });
  });
  await new Promise((r) => setTimeout(r, 500));
  await page.evaluate(() => window.__KORVANE__.invoke('set_pref', { key: 'theme', value: 'light' }));
  await until(() => page.evaluate(() => window.__changed > 0), 'changed on the first page beside the second');
  if ((await ids(other)) !== secondId) fail('the second page lost its instance');
  console.log('two instances in one browser keep their own sessions');

  await browser.close();
  browser = null;
  const secondCode = await stop(second);
  if (secondCode !== 0) fail(`the second instance's exit status ${secondCode}`);
  const code = await stop(desk);
  if (code !== 0) fail(`exit status ${code}`);
  console.log('hosts chromium: all checks passed');
  status = 0;
} catch (error) {
  console.log(`FAILED: ${error.message}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (desk.exitCode === null) desk.kill('SIGKILL');
  if (second && second.exitCode === null) second.kill('SIGKILL');
  rmSync(root, { recursive: true, force: true });
}
process.exit(status);
