// The real page on real processes: two `korvane` desktops in loopback mode meet through one
// simulated phone (desktops are centrals only, so they reach each other over it, two hops apart).
// Each desktop's page runs in its own chromium context and is driven by clicks and typing.
//
// Alice and Bob onboard; Alice's radar shows the phone on its signal band and Bob through the
// mesh; Alice writes to Bob and her message goes Sending → Sent → Delivered, and Read (blue) only
// once Bob has accepted and opened it; a reaction, an edit and a delete for everyone cross over;
// Bob's typing shows on Alice's side; a timer line; a room post; a group of two, Bob leaves and
// Alice's member count drops. Screenshots (one 760 px wide) go to build/artifacts/page/.
import assert from 'node:assert/strict';
import { test, after } from 'node:test';
import { assertClean, closeBrowser, chromiumMissing, screenshot } from '../harness.mjs';
import { World, backendMissing, scaled, until } from '../backend.mjs';
import { step, openDesk, onboard, say, snap } from './desk.mjs';

const skip = chromiumMissing() || backendMissing() || false;
after(() => closeBrowser());

const TOPOLOGY = {
  defaults: { faults: { rate: 'unlimited' } },
  phones: [{ name: 'P', x: 1000, y: 0, profile: { name: 'Pat' } }],
  links: [],
};

const view = (d) => d.page.evaluate(() => chatView);
const mineIds = (d) => d.page.evaluate(() => (chatView && chatView.messages ? chatView.messages.filter((m) => m.mine).map((m) => m.id) : []));

// Clicks a message's hover tool.
async function tool(d, messageId, act) {
  await d.page.hover(`[id="m-${messageId}"] .msg-row`);
  await d.page.click(`[id="m-${messageId}"] [data-act="${act}"]`);
}

// Records every status mark each of the page's own messages shows, in order, from now on.
const WATCH_MARKS = () => {
  window.__marks = {};
  const note = () => {
    for (const el of document.querySelectorAll('.msg.mine')) {
      const mark = el.querySelector('.meta .mark');
      if (!mark) continue;
      const list = (window.__marks[el.id] ||= []);
      const title = mark.getAttribute('title');
      if (list[list.length - 1] !== title) list.push(title);
    }
  };
  new MutationObserver(note).observe(document.getElementById('main'), { subtree: true, childList: true });
  note();
};

test('two desktops meet through a phone and chat in the real page', { skip, timeout: 540000 }, async (t) => {
  const world = new World(TOPOLOGY);
  const pages = [];
  t.after(async () => {
    for (const d of pages) await d.context.close().catch(() => {});
    const codes = await world.stop();
    for (const [name, code] of Object.entries(codes)) assert.equal(code, 0, `${name} ended with ${code}`);
  });
  const ready = await world.start();
  const phoneId = ready.phones[0].id;
  step('phone_sim ready; starting the desktops');
  const alice = await openDesk(await world.desktop('alice', 1000, 1));
  pages.push(alice);
  const bob = await openDesk(await world.desktop('bob', 1001, 0));
  pages.push(bob);

  step('both onboard');
  await onboard(alice, 'Alice');
  await onboard(bob, 'Bob');
  const aliceId = (await snap(alice)).id;
  const bobId = (await snap(bob)).id;
  assert.match(aliceId, /^[0-9a-f]{16}$/);

  step("Alice's radar: the phone on its band, Bob through the mesh");
  await until(
    () => alice.page.evaluate(([p, b]) => !!document.querySelector(`.blip[data-id="${p}"]:not(.far)`) && !!document.querySelector(`.blip.far[data-id="${b}"]`), [phoneId, bobId]),
    "the phone and Bob on Alice's radar",
  );
  const near = (await snap(alice)).nearby;
  const pat = near.find((p) => p.id === phoneId);
  const bobThere = near.find((p) => p.id === bobId);
  assert.equal(pat.hops, 1);
  assert.equal(bobThere.proximity, '2 hops away');
  const patTitle = await alice.page.getAttribute(`.blip[data-id="${phoneId}"]`, 'title');
  assert.equal(patTitle, `Pat · ${pat.proximity}`);
  assert.match(await alice.page.textContent('.radar-side'), /2 hops away/);
  await screenshot(alice.page, 'real-radar');

  step('Alice writes to Bob while Bob is cut off: Sending (the clock)');
  await alice.page.click(`.person-row [data-act="open"][data-id="${bobId}"]`);
  await alice.page.waitForSelector('#compose');
  await alice.page.evaluate(WATCH_MARKS);
  // The phone drops Bob's link; once Alice's page shows him out of reach, her message waits.
  await world.simCommand({ cmd: 'cut', phone: 'P', central: 'bob' });
  await until(() => alice.page.evaluate(() => chatView && !chatView.reachable), 'Bob out of reach on Alice', 90000);
  await say(alice, 'Hi Bob, this is Alice');
  const [first] = await until(async () => {
    const ids = await mineIds(alice);
    return ids.length ? ids : null;
  }, "Alice's message in her view");
  await alice.page.waitForSelector(`[id="m-${first}"] .mark[title="Sending"]`);
  await screenshot(alice.page, 'real-sending');

  step('Bob back over a slow link: Sent, then Delivered');
  // Every line between the phone and Bob held a while, so that Sent stays on screen.
  await world.simCommand({ cmd: 'link_faults', phone: 'P', central: 'bob', faults: { delay_ms: 1500 } });
  await world.simCommand({ cmd: 'restore', phone: 'P', central: 'bob' });
  await until(() => alice.page.evaluate((id) => document.getElementById('m-' + id)?.querySelector('.mark')?.title === 'Delivered', first), 'Delivered on Alice', 120000);
  await world.simCommand({ cmd: 'link_faults', phone: 'P', central: 'bob', faults: { delay_ms: 0 } });
  // Bob has not accepted: opening it in Bob's page sends no read receipt yet.
  await bob.page.click('[data-act="tab"][data-tab="chats"]');
  await bob.page.waitForSelector(`.chat-row[data-id="${aliceId}"]`);
  await bob.page.click(`.chat-row[data-id="${aliceId}"]`);
  await bob.page.waitForSelector(`[id="m-${first}"]`);
  assert.match(await bob.page.textContent(`[id="m-${first}"]`), /Hi Bob, this is Alice/);
  await bob.page.waitForSelector('.request-bar');
  await screenshot(bob.page, 'real-request');
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await alice.page.getAttribute(`[id="m-${first}"] .mark`, 'title'), 'Delivered', 'read before Bob accepted');

  step('Bob accepts; a message he then opens turns Read (blue) on Alice');
  await bob.page.click('.request-bar [data-act="accept"]');
  await bob.page.waitForSelector('.request-bar', { state: 'detached' });
  await bob.page.click('[data-act="tab"][data-tab="radar"]');
  await say(alice, 'Are you around?');
  const next = await until(async () => (await mineIds(alice)).find((id) => id !== first), 'the second message');
  await until(() => alice.page.evaluate((id) => document.getElementById('m-' + id)?.querySelector('.mark')?.title === 'Delivered', next), 'Delivered on Alice', 90000);
  await bob.page.click('[data-act="tab"][data-tab="chats"]');
  await bob.page.waitForSelector(`[id="m-${next}"]`);
  await until(() => alice.page.evaluate((id) => !!document.querySelector(`[id="m-${id}"] .mark.read`), next), 'the read mark on Alice', 90000);
  // Accepting also sent the receipt Bob held back for the message he read while it was a request.
  await until(() => alice.page.evaluate((id) => !!document.querySelector(`[id="m-${id}"] .mark.read`), first), 'the held-back read mark on Alice', 90000);
  const order = ['Sending', 'Sent', 'Delivered', 'Read'];
  for (const id of [first, next]) {
    const marks = await alice.page.evaluate((id) => window.__marks['m-' + id], id);
    step(`marks seen on ${id}: ${marks.join(' → ')}`);
    // The order never goes back.
    assert.deepEqual([...marks].sort((a, b) => order.indexOf(a) - order.indexOf(b)), marks);
    assert.ok(marks.includes('Delivered'), marks.join());
  }
  assert.deepEqual(await alice.page.evaluate((id) => window.__marks['m-' + id], first), ['Sending', 'Sent', 'Delivered', 'Read']);
  assert.equal((await alice.page.evaluate((id) => window.__marks['m-' + id], next)).at(-1), 'Read');

  step('Bob reacts; Alice sees it');
  await tool(bob, first, 'react-pop');
  await bob.page.click('.react-pop [data-act="react"][data-v="❤️"]');
  await alice.page.waitForSelector(`[id="m-${first}"] .react-chip`, { timeout: scaled(60000) });

  step('Alice edits; Bob sees the new text, marked edited');
  await tool(alice, first, 'edit');
  await alice.page.waitForSelector('.compose-bar');
  await say(alice, 'Hi Bob, Alice here');
  await until(() => bob.page.evaluate((id) => /Hi Bob, Alice here/.test(document.getElementById('m-' + id)?.textContent || '') && /Edited/.test(document.getElementById('m-' + id)?.textContent || ''), first), 'the edit on Bob');

  step('Alice deletes a message for everyone');
  await say(alice, 'This one goes away');
  const second = await until(async () => (await mineIds(alice)).find((id) => id !== first && id !== next), 'the third message');
  await bob.page.waitForSelector(`[id="m-${second}"]`, { timeout: scaled(60000) });
  await tool(alice, second, 'delete');
  await alice.page.click('#sheet [data-act="delete-all"]');
  await until(() => bob.page.evaluate((id) => !!document.querySelector(`[id="m-${id}"].k-deleted`) || !document.getElementById('m-' + id), second), 'the delete on Bob');
  assert.doesNotMatch(await bob.page.textContent('#msgs'), /This one goes away/);

  step("Bob types; Alice's page shows it");
  await bob.page.click('#compose');
  await bob.page.keyboard.type('typing something', { delay: 30 });
  await until(() => alice.page.evaluate(() => /typing/.test(document.getElementById('typing-line')?.textContent || '') || /typing…/.test(document.querySelector('.convo-head')?.textContent || '')), 'typing on Alice');
  await screenshot(alice.page, 'real-chat');
  await alice.page.setViewportSize({ width: 760, height: 760 });
  await screenshot(alice.page, 'real-chat-760');
  await alice.page.setViewportSize({ width: 1120, height: 760 });
  await bob.page.fill('#compose', '');

  step('Alice sets a timer; both show the timer line');
  await alice.page.click('.convo-head [data-act="timer"]');
  await alice.page.click('#sheet [data-act="set-timer"][data-v="300"]');
  const sysOf = (d) => d.page.evaluate(() => [...document.querySelectorAll('#msgs .sys-line')].map((e) => e.textContent));
  const aliceTimer = await until(async () => (await sysOf(alice)).find((x) => /5 minutes/.test(x)), 'the timer line on Alice');
  const bobTimer = await until(async () => (await sysOf(bob)).find((x) => /5 minutes/.test(x)), 'the timer line on Bob');
  step(`timer lines: "${aliceTimer}" / "${bobTimer}"`);
  assert.equal(Number((await view(alice)).peer.timer), 300);

  step('Alice posts in the room; Bob sees it');
  await alice.page.click('[data-act="tab"][data-tab="here"]');
  // The tab turns once the room's view is fetched; until then the composer on screen is Bob's.
  await alice.page.waitForSelector('#compose[placeholder="Post to everyone here"]');
  await say(alice, 'Hello everyone here');
  await bob.page.click('[data-act="tab"][data-tab="here"]');
  await until(() => bob.page.evaluate(() => /Hello everyone here/.test(document.getElementById('msgs')?.textContent || '')), 'the room post on Bob');
  await screenshot(bob.page, 'real-room');

  step('Alice makes a group with Bob; Bob leaves and the count drops');
  await alice.page.click('[data-act="tab"][data-tab="chats"]');
  await alice.page.click('[data-act="new-group"]');
  await alice.page.fill('#g-name', 'Lunch crew');
  await alice.page.click(`#sheet [data-act="g-pick"][data-id="${bobId}"]`);
  await alice.page.click('#sheet [data-act="g-save"]');
  const gid = await until(() => alice.page.evaluate(() => (typeof ui.chat === 'string' && ui.chat.startsWith('g:') ? ui.chat : null)), 'the new group open');
  await until(() => alice.page.evaluate(() => /2 members/.test(document.querySelector('.convo-head')?.textContent || '')), 'two members on Alice');
  await say(alice, 'Lunch at noon?');
  await bob.page.click('[data-act="tab"][data-tab="chats"]');
  await bob.page.waitForSelector(`.chat-row[data-id="${gid}"]`, { timeout: scaled(60000) });
  await bob.page.click(`.chat-row[data-id="${gid}"]`);
  await until(() => bob.page.evaluate(() => /2 members/.test(document.querySelector('.convo-head')?.textContent || '')), 'two members on Bob');
  await screenshot(bob.page, 'real-group');
  await bob.page.click('.convo-head [data-act="chat-menu"]');
  await bob.page.click('.menu [data-act="leave-group"]');
  await bob.page.click('#sheet [data-act="leave-now"]');
  await until(() => alice.page.evaluate(() => /^1 member\b/.test(document.querySelector('.convo-head .head-text span')?.textContent || '')), 'one member on Alice');
  await screenshot(alice.page, 'real-group-left');
  // Out of it, Bob is told he left, and his menu offers no second leave (the chat can be cleared).
  await until(() => bob.page.evaluate(() => document.getElementById('compose')?.placeholder === 'You left this group'), "Bob's composer");
  await bob.page.click('.convo-head [data-act="chat-menu"]');
  const bobMenu = await bob.page.$$eval('.menu-item', (els) => els.map((e) => e.textContent.trim()));
  assert.ok(bobMenu.includes('Clear chat') && !bobMenu.includes('Leave group'), JSON.stringify(bobMenu));
  await bob.page.keyboard.press('Escape');

  for (const d of pages) await assertClean(t, d.page, d.log, assert);
});
