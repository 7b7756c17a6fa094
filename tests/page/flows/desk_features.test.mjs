// The feature screens on a real korvane process (loopback host, its private simulated world): a
// solo Four in a Row against Kor, and a board post with a photo shrunk by the page, published,
// drawn from the board's snapshot part and deleted. KORVANE_BIN and KORVANE_PHONE_SIM name the
// binaries (CTest passes them); without them the suite skips.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openPage, assertClean, closeBrowser, chromiumMissing } from '../harness.mjs';
import { START_MS, scaled, startedIn } from '../backend.mjs';

const BIN = process.env.KORVANE_BIN || '';
const SIM = process.env.KORVANE_PHONE_SIM || '';
const skip = chromiumMissing() || (!existsSync(BIN) || !existsSync(SIM) ? 'KORVANE_BIN and KORVANE_PHONE_SIM must name the built binaries' : false);
const WAIT_MS = 60000; // on an idle machine: scaled() to this one

let desk = null;
let address = null;
let root = null;

async function startDesk() {
  root = mkdtempSync(join(tmpdir(), 'korvane-page-flow-'));
  const env = { ...process.env, KORVANE_DATA_DIR: join(root, 'data'), XDG_RUNTIME_DIR: root, KORVANE_PHONE_SIM: SIM };
  delete env.KORVANE_SIM_DIR;
  delete env.KORVANE_RADIO;
  const began = Date.now();
  desk = spawn(BIN, ['--http', '127.0.0.1:0', '--radio', 'sim'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  address = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`korvane printed no address within ${START_MS / 1000} s`)), START_MS);
    desk.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.split('\n')[0].trim());
      }
    });
    desk.on('exit', () => reject(new Error('korvane ended before printing its address')));
  });
  startedIn(Date.now() - began);
}

async function stopDesk() {
  await closeBrowser();
  if (desk && desk.exitCode === null) {
    const ended = new Promise((r) => desk.once('exit', r));
    desk.kill('SIGTERM');
    const killer = setTimeout(() => desk.kill('SIGKILL'), scaled(10000));
    await ended;
    clearTimeout(killer);
  }
  if (root) rmSync(root, { recursive: true, force: true });
}

// A page on the desk, onboarded through the welcome form.
async function deskPage(t) {
  const { context, page, log } = await openPage();
  t.after(() => context.close());
  page.setDefaultTimeout(scaled(30000));
  await page.goto(address);
  await page.waitForSelector('.welcome #f-name, #rail .nav-btn', { timeout: scaled(WAIT_MS) });
  if (await page.$('.welcome #f-name')) {
    await page.fill('#f-name', 'Desk');
    await page.click('.welcome [data-act="save-profile"]');
    await page.waitForSelector('#rail .nav-btn', { timeout: scaled(WAIT_MS) });
  }
  return { page, log };
}

describe('feature screens on a real process', { skip }, () => {
  before(startDesk);
  after(stopDesk);

  test('solo Four in a Row: the player drops a counter, Kor answers', async (t) => {
    const { page, log } = await deskPage(t);
    await page.click('[data-act="tab"][data-tab="games"]');
    await page.click('.gm-poster[data-v="kind:four"]');
    await page.click('[data-act="gm-nav"][data-v="solo:four"]');
    await page.click('[data-act="gm-solo-start"]');
    await page.waitForSelector('.gm-drop:not(:disabled)', { timeout: scaled(WAIT_MS) });
    assert.equal(await page.textContent('.gm-status b'), 'Your turn');
    await page.click('.gm-drop[data-v="3"]');
    // Kor's counter follows the player's, 350 ms after the board shows Kor to move.
    await page.waitForFunction(() => document.querySelectorAll('.gm-cell .gm-disc').length === 2 && document.querySelector('.gm-status b').textContent === 'Your turn', null, { timeout: scaled(WAIT_MS) });
    const discs = await page.$$eval('.gm-cell[role="img"], .gm-cell', (els) => els.filter((e) => e.querySelector('.gm-disc')).map((e) => e.getAttribute('aria-label')));
    assert.ok(discs.includes('Row 6, column 4, blue'), JSON.stringify(discs));
    assert.ok(discs.some((d) => d.endsWith('cream')), JSON.stringify(discs));
    assert.match(await page.textContent('.gm-panel .small'), /· 2 moves$/);
    await assertClean(t, page, log, assert);
  });

  test('a board note with a photo shrunk by the page: published, drawn, deleted', async (t) => {
    const { page, log } = await deskPage(t);
    await page.click('[data-act="tab"][data-tab="here"]');
    await page.click('[data-act="here-tab"][data-v="board"]');
    await page.click('[data-act="board-new"]');
    await page.fill('#b-title', 'Lost umbrella');
    await page.fill('#b-text', 'Blue, by the library door.');
    const png = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 1600;
      c.height = 1200;
      const ctx = c.getContext('2d');
      const g = ctx.createLinearGradient(0, 0, 1600, 1200);
      g.addColorStop(0, '#0082FC');
      g.addColorStop(1, '#FFF6E9');
      ctx.fillStyle = g;
      ctx.fillRect(0, 0, 1600, 1200);
      return c.toDataURL('image/png').split(',')[1];
    });
    await page.setInputFiles('#b-file', { name: 'umbrella.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
    await page.waitForSelector('.b-pic img');
    await page.click('[data-act="board-publish"]');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Posted to the board', null, { timeout: scaled(WAIT_MS) });
    await page.waitForSelector('.board-card .b-title', { timeout: scaled(WAIT_MS) });
    assert.equal(await page.textContent('.board-card .b-title'), 'Lost umbrella');
    // The photo comes back from the board module as base64 and shows as the card's thumbnail.
    await page.waitForSelector('.board-card .b-thumb', { timeout: scaled(WAIT_MS) });
    assert.match(await page.getAttribute('.board-card .b-thumb', 'src'), /^data:image\/webp;base64,UklGR/);
    await page.click('.board-card [data-act="board-more"]');
    await page.click('.menu [data-act="board-delete"]');
    await page.waitForSelector('.board-list .empty', { timeout: scaled(WAIT_MS) });
    await assertClean(t, page, log, assert);
  });
});
