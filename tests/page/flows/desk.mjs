// A desktop's page in the flows: its own chromium context on the loopback address, and the few
// steps every flow takes in it.
import { readFileSync } from 'node:fs';
import { closeBrowser, openPage } from '../harness.mjs';
import { scaled, until } from '../backend.mjs';

export function step(text) {
  console.log(`[${new Date().toISOString().slice(11, 19)}] ${text}`);
}

// Opens the page of a desktop started by World.desktop; resolves once the welcome form shows.
// Its waits default to Playwright's 30 s of an idle machine, scaled to this one.
export async function openDesk(desk) {
  const { context, page, log } = await openPage();
  page.setDefaultTimeout(scaled(30000));
  await page.goto(desk.address);
  await page.waitForSelector('.welcome');
  return { ...desk, context, page, log };
}

export async function onboard(d, name) {
  await d.page.fill('#f-name', name);
  await d.page.click('#f-save');
  await d.page.waitForSelector('.radar-page');
}

// Types into the composer and sends with Enter.
export async function say(d, text) {
  await d.page.fill('#compose', text);
  await d.page.press('#compose', 'Enter');
}

export const snap = (d) => d.page.evaluate(() => S);

// Two onboarded desktops' pages: once each sees the other, each accepts the other and opens their
// chat. Resolves with their ids.
export async function pair(a, b, idleMs) {
  const aId = (await snap(a)).id;
  const bId = (await snap(b)).id;
  await until(async () => (await snap(a)).nearby.some((p) => p.id === bId) && (await snap(b)).nearby.some((p) => p.id === aId), 'the desktops seeing each other', idleMs);
  await a.page.evaluate((id) => window.__KORVANE__.invoke('accept', { id }), bId);
  await b.page.evaluate((id) => window.__KORVANE__.invoke('accept', { id }), aId);
  for (const [d, other] of [[a, bId], [b, aId]]) {
    await d.page.click('[data-act="tab"][data-tab="chats"]');
    await d.page.evaluate((id) => openChat(id), other);
    await d.page.waitForSelector('#compose');
  }
  return [aId, bId];
}

// Picks `file` through the attach menu's Photo or File and the browser's file picker.
export async function attach(d, kind, file) {
  await d.page.click('[data-act="attach-menu"]');
  const [chooser] = await Promise.all([d.page.waitForEvent('filechooser'), d.page.click(`.menu [data-act="media-pick"][data-kind="${kind}"]`)]);
  await chooser.setFiles(file);
}

// Saves by `click` on d's page: the download that starts, its name and its bytes. The page reads
// the host's answer whole before it hands the bytes to the browser, so the download's own address
// is the page's copy, never the host's route.
export async function download(d, click, ms) {
  const [started] = await Promise.all([d.page.waitForEvent('download', { timeout: ms }), click()]);
  const path = await started.path();
  return { name: started.suggestedFilename(), bytes: readFileSync(path) };
}

// Ends a flow's `pages` (their contexts, then the browser) and its world: every desktop must end
// with status 0; the processes are ended by pid and the world folder removed whatever they say.
export async function endFlow(pages, world, assert) {
  for (const d of pages) await d.context.close().catch(() => {});
  await closeBrowser();
  if (!world) return;
  const codes = await world.stop();
  for (const [name, code] of Object.entries(codes)) assert.equal(code, 0, `${name} ended with ${code}`);
}
