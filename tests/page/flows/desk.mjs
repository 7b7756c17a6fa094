// A desktop's page in the flows: its own chromium context on the loopback address, and the few
// steps every flow takes in it.
import { openPage } from '../harness.mjs';
import { scaled } from '../backend.mjs';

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
