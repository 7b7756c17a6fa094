// How the core screens sit in the window at its first and its smallest size, measured with
// getBoundingClientRect: markers on the radar, the "Around you" list, the person sheet, the
// welcome form, the conversation's header, its scroll across a resize, toasts beside the
// composer, the own poll vote on both bubble colours, and the chat list's marks.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { session, skip } from './session.mjs';
import * as F from './fixtures.mjs';
import { SIZES, sizeName, box, boxes, inside, overlap, viewport, escapees } from './boxes.mjs';
import { screenshot } from './harness.mjs';

const MIRA = '1111111111111111';
const LONG = 'Alexandria Montgomery-Smythe';

// The page's id hash: an id whose person lands at the given angle when listed at position i.
function hashOf(id) {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) >>> 0;
  return h;
}
function idAt(degrees, i, salt) {
  for (let n = 0; ; n++) {
    const id = (BigInt(salt) * 0x100000000n + BigInt(n)).toString(16).padStart(16, '0');
    if (((hashOf(id) % 360) + 47 * i) % 360 === degrees % 360) return id;
  }
}

// Every marker on the radar: its avatar and its name tag, and the own avatar in the middle; read
// once the font has loaded and the markers have been placed for it.
function markers(page) {
  return page.evaluate(async () => {
    await document.fonts.ready;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const r = (e) => e.getBoundingClientRect().toJSON();
    return {
      me: r(document.querySelector('.radar-me .av')),
      blips: [...document.querySelectorAll('.blip')].map((b) => ({ name: b.querySelector('.tag-name').textContent, av: r(b.querySelector('.av')), tag: r(b.querySelector('.tag')) })),
    };
  });
}

const RADAR_CASES = [
  { name: 'fifteen people', nearby: () => F.crowd(15) },
  { name: 'six people', nearby: () => F.crowd(6) },
  { name: 'three people', nearby: () => F.world().snapshot.nearby },
  {
    name: 'two on one ring at one angle',
    nearby: () => [F.nearby({ id: idAt(300, 0, 1), name: 'Jonas Jonasson' }, 1, -60), F.nearby({ id: idAt(300, 1, 2), name: 'Mira Miranda' }, 1, -62)],
  },
  {
    // Long names where a tag has least room: at the bottom, at both sides and at the top.
    name: 'long names at the edges',
    nearby: () => [
      F.nearby({ id: idAt(90, 0, 3), name: LONG }, 2, null),
      F.nearby({ id: idAt(180, 1, 4), name: LONG + ' II' }, 2, null),
      F.nearby({ id: idAt(0, 2, 5), name: LONG + ' III' }, 1, -85),
      F.nearby({ id: idAt(270, 3, 6), name: LONG + ' IV' }, 2, null),
    ],
  },
];

describe('radar markers', { skip }, () => {
  for (const v of SIZES) {
    for (const c of RADAR_CASES) {
      test(`${c.name} at ${sizeName(v)}: no avatar or tag covers another, every tag inside the card`, async (t) => {
        const w = F.world();
        w.snapshot.nearby = c.nearby();
        const s = await session(t, w, { viewport: v });
        const card = await box(s.page, '.radar-card');
        const { me, blips } = await markers(s.page);
        assert.equal(blips.length, Math.min(14, w.snapshot.nearby.length));
        const problems = [];
        for (const [i, a] of blips.entries()) {
          if (!inside(a.tag, card)) problems.push(`the tag of ${a.name} leaves the card: ${JSON.stringify(a.tag)} outside ${JSON.stringify(card)}`);
          if (!inside(a.av, card)) problems.push(`the avatar of ${a.name} leaves the card`);
          if (overlap(a.tag, a.av)) problems.push(`the tag of ${a.name} covers its own avatar`);
          for (const part of ['av', 'tag']) if (overlap(a[part], me)) problems.push(`the ${part} of ${a.name} covers the own avatar`);
          for (const b of blips.slice(i + 1)) {
            for (const x of ['av', 'tag']) {
              for (const y of ['av', 'tag']) {
                if (overlap(a[x], b[y])) problems.push(`${a.name}'s ${x} and ${b.name}'s ${y} overlap: ${JSON.stringify(a[x])} ${JSON.stringify(b[y])}`);
              }
            }
          }
        }
        await screenshot(s.page, `layout-radar-${c.name.replaceAll(' ', '-')}-${v.width}`);
        assert.deepEqual(problems, []);
        // A redraw with the same people leaves every marker where it was.
        await s.changed();
        assert.deepEqual(await markers(s.page), { me, blips });
        await s.check();
      });
    }
  }

  test('markers follow a window resize', async (t) => {
    const w = F.world();
    w.snapshot.nearby = F.crowd(15);
    const s = await session(t, w, { viewport: SIZES[0] });
    await s.page.setViewportSize(SIZES[1]);
    await s.page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));
    const card = await box(s.page, '.radar-card');
    const { blips } = await markers(s.page);
    for (const [i, a] of blips.entries()) {
      assert.ok(inside(a.tag, card), `${a.name}'s tag inside the card after the resize`);
      for (const b of blips.slice(i + 1)) assert.ok(!overlap(a.tag, b.tag) && !overlap(a.av, b.tag) && !overlap(a.tag, b.av), `${a.name} and ${b.name} apart after the resize`);
    }
    await s.check();
  });
});

describe('around you', { skip }, () => {
  for (const v of SIZES) {
    test(`a list that scrolls says so, at ${sizeName(v)}`, async (t) => {
      const w = F.world();
      w.snapshot.nearby = F.crowd(9);
      const s = await session(t, w, { viewport: v });
      // Rows the list shows only in part or not at all, below its visible end.
      const state = () =>
        s.page.evaluate(() => {
          const list = document.querySelector('.people').getBoundingClientRect();
          const rows = [...document.querySelectorAll('.people .person-row')].map((r) => r.getBoundingClientRect());
          const hint = document.querySelector('.people-more');
          const shown = !!hint && hint.getBoundingClientRect().height > 0 && getComputedStyle(hint).visibility !== 'hidden';
          return {
            cut: rows.filter((r) => r.top < list.bottom - 0.5 && r.bottom > list.bottom + 0.5).length,
            below: rows.filter((r) => r.bottom > list.bottom + 0.5).length,
            hint: shown ? { text: hint.textContent, box: hint.getBoundingClientRect().toJSON() } : null,
          };
        });
      let now = await state();
      if (v.width > 980) {
        assert.ok(now.below > 0, `nine people make the list scroll at ${sizeName(v)}`);
        assert.ok(now.hint, `the list says that it scrolls: ${JSON.stringify(now)}`);
        assert.equal(now.hint.text, `${now.below} more below`);
        assert.ok(inside(now.hint.box, await box(s.page, '.list-card')), 'the hint inside the list card');
        await screenshot(s.page, `layout-around-you-${v.width}`);
        // Scrolled to its end, nothing is left below and the hint goes.
        await s.page.$eval('.people', (e) => (e.scrollTop = e.scrollHeight));
        await s.page.waitForFunction(() => !document.querySelector('.people-more') || document.querySelector('.people-more').hidden);
        now = await state();
        assert.equal(now.below, 0);
        assert.equal(now.hint, null);
      } else {
        // One column: the page scrolls and the list shows every row whole.
        assert.equal(now.cut + now.below, 0, JSON.stringify(now));
        assert.equal(now.hint, null);
      }
      await s.check();
    });
  }
});

describe('person sheet buttons', { skip }, () => {
  for (const v of SIZES) {
    test(`Message, Wave, Verify and Block are whole and on top at ${sizeName(v)}`, async (t) => {
      const w = F.world();
      w.people[0].status = 'Here for the music, the coffee and whoever plays chess after six';
      w.people[0].interests = ['music', 'coffee', 'books', 'travel', 'photo'];
      const s = await session(t, w, { viewport: v });
      await s.click(`.people [data-act="person"][data-id="${MIRA}"]`);
      await s.page.waitForSelector('.sheet-card .four');
      const card = await box(s.page, '.sheet-card');
      const fourButtons = () =>
        s.page.$$eval('.sheet-card .four button', (els) =>
          els.map((b) => {
            const r = b.getBoundingClientRect();
            const hit = (x, y) => {
              const e = document.elementFromPoint(x, y);
              return !!e && (e === b || b.contains(e));
            };
            // Its centre, the middles of its rounded ends and points just inside its top and bottom
            // edges answer a click, as they are now.
            const [cx, cy, h] = [r.left + r.width / 2, r.top + r.height / 2, r.height / 2];
            const on = [hit(cx, cy), hit(r.left + h, cy), hit(r.right - h, cy), hit(cx, r.top + 2), hit(cx, r.bottom - 2)];
            return { text: b.textContent, box: r.toJSON(), on: on.every(Boolean) };
          }),
        );
      // With no sentence shown, then with a short and a long one in the toast (a wave answered,
      // a refusal): the toast never covers the sheet's buttons.
      for (const said of [null, '👋 Waved', 'Korvane could not save that change: the disk is full. Free some space and try again.']) {
        if (said) await s.page.evaluate((x) => toast(x), said);
        const buttons = await fourButtons();
        assert.deepEqual(buttons.map((b) => b.text), ['Message', 'Wave', 'Verify', 'Block']);
        for (const b of buttons) {
          assert.ok(inside(b.box, viewport(v)) && inside(b.box, card), `${b.text} whole in the sheet: ${JSON.stringify(b.box)} in ${JSON.stringify(card)}`);
          assert.ok(b.on, `${b.text} answers a click everywhere on it (nothing covers it, nothing cuts it)${said ? `, with "${said}" shown` : ''}`);
        }
        if (said) {
          const shown = await box(s.page, '#toast');
          assert.ok(shown.width > 0 && inside(shown, viewport(v)), `the toast shows in the window: ${JSON.stringify(shown)}`);
          await screenshot(s.page, `layout-person-sheet-toast-${v.width}`);
        }
      }
      await s.page.evaluate(() => (document.getElementById('toast').hidden = true));
      await screenshot(s.page, `layout-person-sheet-${v.width}`);
      // The rest of the sheet still scrolls into view above the buttons.
      await s.page.$eval('.sheet-card', (e) => (e.scrollTop = e.scrollHeight));
      const safety = await box(s.page, '.sheet-card .safety');
      assert.ok(safety.bottom <= (await box(s.page, '.sheet-card .four')).top + 0.5, 'the safety code ends above the buttons when scrolled down');
      await s.check();
    });
  }
});

describe('welcome form', { skip }, () => {
  for (const v of SIZES) {
    test(`the Name field is above the fold at ${sizeName(v)}`, async (t) => {
      const w = F.world();
      w.snapshot.onboarded = false;
      const s = await session(t, w, { viewport: v });
      const field = await box(s.page, '#f-name');
      const page = await box(s.page, '.welcome-page');
      assert.ok(inside(field, viewport(v)) && inside(field, page), `the Name field whole on the first screen: ${JSON.stringify(field)}`);
      assert.ok(await s.page.$eval('.welcome-kor', (e) => e.getBoundingClientRect().height > 0), 'Kor still greets');
      await screenshot(s.page, `layout-welcome-${v.width}`);
      await s.check();
    });
  }
});

describe('conversation header and scroll', { skip }, () => {
  for (const v of SIZES) {
    test(`the header's status shows whole where it has room, and in full as a tooltip, at ${sizeName(v)}`, async (t) => {
      const w = F.world();
      w.chats[MIRA].hops = 2;
      const s = await session(t, w, { viewport: v });
      await s.page.evaluate((id) => openChat(id), MIRA);
      await s.page.waitForSelector('#msgs .msg');
      const sub = await s.page.$eval('.convo-head .head-text > span', (e) => ({ text: e.textContent, title: e.title, whole: e.scrollWidth <= e.clientWidth + 0.5, overflow: getComputedStyle(e).textOverflow }));
      assert.equal(sub.text, 'Reachable through the mesh, 2 hops');
      assert.equal(sub.title, sub.text, 'the whole status as its tooltip');
      if (v.width > 980) assert.ok(sub.whole, 'the status is not cut at the window’s first size');
      else if (!sub.whole) assert.equal(sub.overflow, 'ellipsis');
      for (const b of await boxes(s.page, '.convo-head .icon-btn')) assert.ok(inside(b, await box(s.page, '.convo-head')), 'the header buttons inside the header');
      await screenshot(s.page, `layout-chat-header-${v.width}`);
      await s.check();
    });
  }

  const endOfList = (page) =>
    page.evaluate(() => {
      const list = document.getElementById('msgs');
      const last = list.querySelector('.msg-block:last-child > :last-child').getBoundingClientRect();
      const r = list.getBoundingClientRect();
      return { gap: list.scrollHeight - list.scrollTop - list.clientHeight, lastInView: last.bottom <= r.bottom + 0.5 && last.bottom > r.top, top: list.scrollTop };
    });
  const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))));

  // The list after a resize, once it has had time to settle: whatever the browser moved while it
  // laid the list out again has been told to the page by then.
  const settled = async (page) => {
    await frames(page);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await frames(page);
    return endOfList(page);
  };

  for (const [from, to] of [SIZES, [...SIZES].reverse()]) {
    for (const long of [false, true]) {
      test(`resizing from ${sizeName(from)} to ${sizeName(to)} keeps the newest message in view, and the next one too${long ? ', after a long message' : ''}`, async (t) => {
        const w = F.world();
        const now = Date.now();
        w.chats[MIRA].messages = Array.from({ length: 40 }, (_, i) =>
          F.message({ id: `r${String(i).padStart(7, '0')}`, body: `Message ${i}: ` + 'a sentence that wraps in a narrow column and takes more lines there. '.repeat(1 + (i % 3)), ts: now - (40 - i) * 60000, mine: i % 2 === 0, sender: i % 2 === 0 ? F.ME_ID : MIRA, status: 2 }),
        );
        if (long) w.chats[MIRA].messages.push(F.message({ id: 'rlong000', body: 'A long one that fills the view. '.repeat(120), ts: now - 30000 }));
        const s = await session(t, w, { viewport: from });
        // Opened as the user opens it: the chat's row, with the composer taking the focus.
        await s.click('[data-act="tab"][data-tab="chats"]');
        await s.click(`.chat-row[data-id="${MIRA}"]`);
        await s.page.waitForSelector('#msgs .msg');
        let end = await settled(s.page);
        assert.ok(end.gap < 2 && end.lastInView, `at the bottom before: ${JSON.stringify(end)}`);
        await s.page.setViewportSize(to);
        end = await settled(s.page);
        assert.ok(end.gap < 2 && end.lastInView, `still at the bottom after: ${JSON.stringify(end)}`);
        // A message arriving after the resize is in view.
        w.chats[MIRA].messages.push(F.message({ id: 'rnext000', body: 'Arrived after the resize', ts: Date.now() }));
        await s.changed();
        end = await settled(s.page);
        assert.ok(end.gap < 2 && end.lastInView, `the new message in view: ${JSON.stringify(end)}`);
        assert.ok(await s.page.$eval('#m-rnext000', (m) => {
          const r = m.getBoundingClientRect();
          const l = document.getElementById('msgs').getBoundingClientRect();
          return r.top >= l.top - 0.5 && r.bottom <= l.bottom + 0.5;
        }), 'the new message whole in the list');
        await screenshot(s.page, `layout-chat-resized-${to.width}${long ? '-long' : ''}`);
        // Scrolled up by the user, the list stays where it was left: the message at the top of the
        // view is still in view, and the list does not jump to its end.
        const atTop = await s.page.$eval('#msgs', (e) => {
          e.scrollTop = 300;
          e.dispatchEvent(new Event('scroll'));
          const top = e.getBoundingClientRect().top;
          return [...e.querySelectorAll('.msg')].find((m) => m.getBoundingClientRect().top >= top).id;
        });
        await s.page.setViewportSize(from);
        await settled(s.page);
        const kept = await s.page.$eval('#msgs', (e, id) => {
          const r = e.getBoundingClientRect();
          const m = document.getElementById(id).getBoundingClientRect();
          return { seen: m.bottom > r.top && m.top < r.bottom, gap: e.scrollHeight - e.scrollTop - e.clientHeight };
        }, atTop);
        assert.ok(kept.seen && kept.gap > 80, `a list the user scrolled up is left where it was: ${JSON.stringify(kept)}`);
        // And a message arriving then does not pull it down.
        w.chats[MIRA].messages.push(F.message({ id: 'rlast000', body: 'One more', ts: Date.now() }));
        await s.changed();
        assert.ok((await settled(s.page)).gap > 80, 'still where the user left it');
        await s.check();
      });
    }
  }
});

describe('toasts beside the composer', { skip }, () => {
  for (const v of SIZES) {
    test(`a toast covers none of the composer's controls at ${sizeName(v)}`, async (t) => {
      const s = await session(t, F.world(), { viewport: v });
      for (const open of [() => s.page.evaluate((id) => openChat(id), MIRA), () => s.page.evaluate(() => goTab('here'))]) {
        await open();
        await s.page.waitForSelector('#msgs .msg');
        for (const text of ['Preparing photo…', 'Files can be up to 4 MB over Bluetooth, and this one is larger than that']) {
          await s.page.evaluate((x) => toast(x), text);
          const t1 = await box(s.page, '#toast');
          assert.ok(t1.width > 0 && inside(t1, viewport(v)), `the toast shows in the window: ${JSON.stringify(t1)}`);
          const controls = await s.page.$$eval('#composer .compose-row > *', (els) => els.map((e) => ({ what: e.id || e.dataset.act, box: e.getBoundingClientRect().toJSON() })));
          assert.ok(controls.length >= 3);
          for (const c of controls) assert.ok(!overlap(t1, c.box), `the toast "${text}" covers ${c.what}: ${JSON.stringify(t1)} ${JSON.stringify(c.box)}`);
        }
        await screenshot(s.page, `layout-toast-${(await s.page.evaluate(() => ui.tab))}-${v.width}`);
      }
      // Without a composer the toast keeps its place at the window's foot: one shown above the
      // composer moves there when the screen changes under it, and so does the next.
      await s.page.evaluate(() => toast('Korvane is not responding'));
      await s.page.evaluate(() => goTab('radar'));
      const moved = await box(s.page, '#toast');
      assert.ok(Math.abs(v.height - moved.bottom - 26) < 1 && Math.abs(moved.left + moved.width / 2 - v.width / 2) < 1, `moved to the foot's middle: ${JSON.stringify(moved)}`);
      await s.page.evaluate(() => toast('👋 Waved'));
      const t2 = await box(s.page, '#toast');
      assert.ok(Math.abs(v.height - t2.bottom - 26) < 1, `26 px above the foot: ${JSON.stringify(t2)}`);
      await s.check();
    });
  }
});

// WCAG's contrast of two colours given as [r, g, b] in 0–255.
function contrast(a, b) {
  const lum = ([r, g, bl]) => {
    const f = (c) => {
      const x = c / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(bl);
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// The colours an option shows against its bubble: its fill laid over the bubble, and its outer
// edge (the border over the fill where it has one, else the fill).
function optionColours(page, selector) {
  return page.$$eval(selector, (els) =>
    els.map((el) => {
      const parse = (c) => {
        const m = c.match(/rgba?\(([^)]+)\)/);
        const p = m ? m[1].split(/[ ,/]+/).filter(Boolean).map(Number) : [0, 0, 0, 0];
        return { rgb: p.slice(0, 3), a: p.length > 3 ? p[3] : 1 };
      };
      const over = (top, under) => top.rgb.map((c, i) => c * top.a + under[i] * (1 - top.a));
      const bubble = el.closest('.bubble');
      const under = parse(getComputedStyle(bubble).backgroundColor);
      const bg = over(under, [255, 255, 255]);
      const cs = getComputedStyle(el);
      const fill = over(parse(cs.backgroundColor), bg);
      const border = parseFloat(cs.borderTopWidth) > 0 ? over(parse(cs.borderTopColor), fill) : fill;
      return { on: el.classList.contains('on'), bubble: bg, fill, edge: border, pressed: el.getAttribute('aria-pressed') };
    }),
  );
}

describe('own poll vote', { skip }, () => {
  for (const v of SIZES) {
    for (const scheme of ['light', 'dark']) {
      test(`the own vote stands out in both bubble colours at ${sizeName(v)}, ${scheme}`, async (t) => {
        const w = F.world();
        const now = Date.now();
        w.chats[MIRA].messages.push(
          F.message({ id: 'p0000mine', sender: F.ME_ID, mine: true, status: 2, kind: 'poll', body: JSON.stringify({ q: 'Film tonight?', o: ['Yes', 'No', 'Maybe later'] }), ts: now - 30000, reactions: { [F.ME_ID]: 'v:1', [MIRA]: 'v:0' } }),
        );
        const s = await session(t, w, { viewport: v, colorScheme: scheme });
        await s.page.evaluate((id) => openChat(id), MIRA);
        await s.page.waitForSelector('#m-p0000mine .vote');
        for (const id of ['p0000mine', 'a0000006']) {
          const options = await optionColours(s.page, `#m-${id} .vote`);
          const mine = options.filter((o) => o.on);
          const others = options.filter((o) => !o.on);
          assert.equal(mine.length, 1, `${id}: one own vote`);
          const [m] = mine;
          assert.ok(contrast(m.edge, m.bubble) >= 3, `${id}: the own vote's edge ${m.edge} shows on the bubble ${m.bubble} (${contrast(m.edge, m.bubble).toFixed(2)})`);
          for (const o of others) assert.ok(contrast(m.edge, o.edge) >= 3, `${id}: the own vote ${m.edge} differs from another option ${o.edge} (${contrast(m.edge, o.edge).toFixed(2)})`);
          assert.deepEqual(options.map((o) => o.pressed), options.map((o) => String(o.on)), `${id}: the own vote is told to assistive technology`);
          // Every option's text stays readable on its fill.
          const inks = await s.page.$$eval(`#m-${id} .vote`, (els) => els.map((e) => getComputedStyle(e).color));
          for (const [i, ink] of inks.entries()) {
            const rgb = ink.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
            assert.ok(contrast(rgb, options[i].fill) >= 3, `${id}: option ${i} readable (${contrast(rgb, options[i].fill).toFixed(2)})`);
          }
        }
        await s.page.$eval('#m-p0000mine', (e) => e.scrollIntoView({ block: 'center' }));
        await screenshot(s.page, `layout-poll-vote-${scheme}-${v.width}`);
        await s.check();
      });
    }
  }
});

describe('chat list marks', { skip }, () => {
  test("a system line's preview carries no delivery mark; the user's own messages do", async (t) => {
    const w = F.world();
    const now = Date.now();
    w.snapshot.chats = [
      F.chatEntry({ id: 'g:00000000000000aa', name: 'Lunch crew', group: true, snippet: 'Bob left', mine: true, status: 11, ts: now - 1000 }),
      F.chatEntry({ id: MIRA, snippet: 'You: See you', mine: true, status: 2, ts: now - 2000 }),
      F.chatEntry({ id: '2222222222222222', name: 'Jonas', snippet: 'You: ok', mine: true, status: 0, ts: now - 3000 }),
      F.chatEntry({ id: '3333333333333333', name: 'Sam', snippet: 'Sam set messages to disappear after 1 hour', mine: false, status: 11, ts: now - 4000 }),
    ];
    const s = await session(t, w);
    await s.page.evaluate(() => goTab('chats'));
    const marks = await s.page.$$eval('.chat-row', (rows) => rows.map((r) => [r.dataset.id, r.querySelector('.mark')?.title ?? null]));
    assert.deepEqual(marks, [
      ['g:00000000000000aa', null],
      [MIRA, 'Delivered'],
      ['2222222222222222', 'Sending'],
      ['3333333333333333', null],
    ]);
    await s.check();
  });
});

// ---- The page in every state: sheets and the viewer, the program stopped, a resized window ----

const frames2 = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));

// Whether a click at the element's centre reaches it, as the window is now (nothing scrolled).
const hitNow = (page, selector) =>
  page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && (hit === el || el.contains(hit));
  });

describe('sentences above sheets and the photo viewer', { skip }, () => {
  for (const v of SIZES) {
    test(`a toast shows on top of an open sheet and of the photo viewer at ${sizeName(v)}`, async (t) => {
      const s = await session(t, F.world(), { viewport: v });
      await s.page.evaluate((id) => openChat(id), MIRA);
      await s.page.waitForSelector('#msgs .msg');
      const layers = [
        ['sheet', () => s.page.evaluate(() => confirmSheet('Clear this chat?', 'Every message in it is removed.', 'close-sheet', 'Clear chat')), () => s.page.evaluate(() => closeSheet())],
        ['viewer', () => s.page.evaluate(() => openViewer('0123456789abcdef')), () => s.page.evaluate(() => closeViewer())],
      ];
      for (const [name, open, close] of layers) {
        await open();
        await s.page.evaluate(() => toast('For your safety, save this file and open it yourself'));
        const t1 = await box(s.page, '#toast');
        assert.ok(t1.width > 0 && inside(t1, viewport(v)), `the toast inside the window over the ${name}: ${JSON.stringify(t1)}`);
        assert.ok(await hitNow(s.page, '#toast'), `the toast is on top of the ${name}`);
        await screenshot(s.page, `layout-toast-over-${name}-${v.width}`);
        await close();
      }
      await s.check();
    });
  }
});

// The program stopped under the page, as the page finds out over HTTP (the stream lost, then a
// call left unanswered).
async function stopProgram(page) {
  await page.evaluate(() => {
    link.lost = true;
    noteCallFailed('Korvane is not responding');
  });
  await page.waitForSelector('#gone');
}

describe('the stopped bar takes its own room', { skip }, () => {
  for (const v of SIZES) {
    test(`the conversation header and the Chats title stay in view under the bar at ${sizeName(v)}`, async (t) => {
      const s = await session(t, F.world(), { viewport: v });
      await s.page.evaluate(() => goTab('chats'));
      await s.page.evaluate((id) => openChat(id), MIRA);
      await s.page.waitForSelector('#msgs .msg');
      await stopProgram(s.page);
      await frames2(s.page);
      const bar = await box(s.page, '#gone');
      assert.ok(inside(bar, viewport(v)), `the bar inside the window: ${JSON.stringify(bar)}`);
      for (const what of ['.convo-head', '.list-head h2', '.search-box', '#compose', '.nav']) {
        const b = await box(s.page, what);
        assert.ok(b && inside(b, viewport(v)), `${what} inside the window: ${JSON.stringify(b)}`);
        assert.ok(!overlap(bar, b), `the bar covers ${what}: ${JSON.stringify(bar)} over ${JSON.stringify(b)}`);
      }
      assert.ok(await hitNow(s.page, '.convo-head .head-text'), 'the header answers a click');
      await screenshot(s.page, `layout-stopped-bar-${v.width}`);
      await s.check();
    });

    for (const scheme of ['light', 'dark']) {
      test(`the radar says it stopped, stands still and keeps its card on the first screen at ${sizeName(v)}, ${scheme}`, async (t) => {
        const s = await session(t, F.world(), { viewport: v, colorScheme: scheme });
        await stopProgram(s.page);
        await frames2(s.page);
        const radar = await s.page.evaluate(() => ({
          quiet: document.querySelector('.radar-quiet')?.textContent ?? null,
          moving: [...document.querySelectorAll('.radar .ping')].some((p) => getComputedStyle(p).animationName !== 'none'),
          blips: document.querySelectorAll('.blip').length,
        }));
        assert.deepEqual(radar, { quiet: 'Korvane has stopped: nobody is found until it runs again', moving: false, blips: 0 });
        const card = await box(s.page, '.radar-card');
        assert.ok(inside(card, viewport(v)), `the radar card on the first screen: ${JSON.stringify(card)}`);
        assert.ok(!overlap(card, await box(s.page, '#gone')), 'the bar covers none of it');
        await screenshot(s.page, `layout-stopped-radar-${v.width}-${scheme}`);
        await s.check();
      });
    }
  }
});

describe('a resized window', { skip }, () => {
  // A text of one line at the window's first size and of two at its smallest.
  const TEXT = 'Meet me by the harbour café at six, the one with the green door and the bikes';
  const fit = (page) => page.$eval('#compose', (e) => ({ client: e.clientHeight, scroll: e.scrollHeight }));
  for (const [from, to] of [SIZES, [...SIZES].reverse()]) {
    test(`the composer fits its text after a resize from ${sizeName(from)} to ${sizeName(to)}`, async (t) => {
      const s = await session(t, F.world(), { viewport: from });
      await s.page.evaluate((id) => openChat(id), MIRA);
      await s.page.waitForSelector('#msgs .msg');
      await s.page.fill('#compose', TEXT);
      const before = await fit(s.page);
      assert.ok(before.client >= before.scroll, `fits before: ${JSON.stringify(before)}`);
      await s.page.setViewportSize(to);
      await frames2(s.page);
      const after = await fit(s.page);
      assert.ok(after.client >= after.scroll, `the whole text shows after the resize: ${JSON.stringify(after)}`);
      // No taller than typing the text at this size makes it.
      const typed = await s.page.evaluate(() => {
        const f = document.getElementById('compose');
        const h = f.style.height;
        growField(f);
        const fresh = f.clientHeight;
        f.style.height = h;
        return fresh;
      });
      assert.ok(Math.abs(after.client - typed) <= 1, `as tall as the text needs (${after.client} against ${typed})`);
      await screenshot(s.page, `layout-composer-resized-${to.width}`);
      await s.check();
    });
  }

  test(`a toast stays inside the window when it shrinks from ${sizeName(SIZES[0])} to ${sizeName(SIZES[1])}`, async (t) => {
    const s = await session(t, F.world(), { viewport: SIZES[0] });
    await s.page.evaluate((id) => openChat(id), MIRA);
    await s.page.waitForSelector('#msgs .msg');
    await s.page.evaluate(() => toast('Files can be up to 4 MB over Bluetooth'));
    await s.page.setViewportSize(SIZES[1]);
    await frames2(s.page);
    const t1 = await box(s.page, '#toast');
    assert.ok(inside(t1, viewport(SIZES[1])), `the toast inside the smaller window: ${JSON.stringify(t1)}`);
    assert.ok(await s.page.$eval('#toast', (e) => e.scrollWidth <= e.clientWidth + 0.5), 'its text whole');
    const controls = await boxes(s.page, '#composer .compose-row > *');
    for (const c of controls) assert.ok(!overlap(t1, c), `the toast covers a composer control: ${JSON.stringify(t1)} ${JSON.stringify(c)}`);
    await screenshot(s.page, `layout-toast-shrunk-${SIZES[1].width}`);
    await s.check();
  });
});

// Every sheet with a main action: how to open it, and that action's selector.
const SHEETS = [
  {
    name: 'new group',
    open: async (s) => {
      await s.page.evaluate(() => goTab('chats'));
      await s.click('[data-act="new-group"]');
      await s.click('.pick-person');
    },
    main: '[data-act="g-save"]',
    label: 'Create group',
  },
  {
    name: 'add people',
    open: async (s) => {
      await s.page.evaluate((id) => openChat(id), 'g:00000000000000aa');
      await s.page.evaluate(() => ACTIONS['add-people']({ dataset: { id: 'g:00000000000000aa' } }));
      await s.page.waitForSelector('[data-act="g-save"]');
    },
    main: '[data-act="g-save"]',
    label: 'Add',
  },
  {
    name: 'edit group',
    open: async (s) => {
      await s.page.evaluate((id) => openChat(id), 'g:00000000000000aa');
      await s.page.evaluate(() => ACTIONS['rename-group']({ dataset: { id: 'g:00000000000000aa' } }));
    },
    main: '[data-act="g-save"]',
    label: 'Save',
  },
  {
    name: 'members',
    open: async (s) => {
      await s.page.evaluate((id) => openChat(id), 'g:00000000000000aa');
      await s.page.evaluate(() => ACTIONS.members({ dataset: { id: 'g:00000000000000aa' } }));
    },
    main: '[data-act="leave-group"]',
    label: 'Leave group',
  },
  {
    name: 'poll',
    open: async (s) => {
      await s.page.evaluate((id) => openChat(id), MIRA);
      await s.page.evaluate(() => mediaPollStart());
      for (let i = 0; i < 4; i++) await s.click('[data-act="poll-add"]');
    },
    main: '#poll-send',
    label: 'Send',
  },
  {
    name: 'clear chat',
    open: (s) => s.page.evaluate(() => ACTIONS['clear-chat']({ dataset: { id: '1111111111111111' } })),
    main: '[data-act="clear-now"]',
    label: 'Clear chat',
  },
];

describe('every sheet\'s main action on the first screen', { skip }, () => {
  for (const v of SIZES) {
    test(`at ${sizeName(v)}`, async (t) => {
      const w = F.world();
      // Enough people for a list that scrolls in the sheet, with long names.
      w.people = [...w.people, ...F.crowd(14).map((p) => ({ ...p, name: p.name + ' from the harbour' }))];
      const s = await session(t, w, { viewport: v });
      const problems = [];
      for (const sheet of SHEETS) {
        await sheet.open(s);
        await s.page.waitForSelector(`#sheet ${sheet.main}`);
        await frames2(s.page);
        const b = await box(s.page, `#sheet ${sheet.main}`);
        const card = await box(s.page, '#sheet .sheet-card');
        const text = (await s.page.textContent(`#sheet ${sheet.main}`)).trim();
        if (text !== sheet.label) problems.push(`${sheet.name}: the main action reads "${text}"`);
        if (!inside(b, viewport(v)) || !inside(b, card)) problems.push(`${sheet.name}: "${sheet.label}" is not on the first screen: ${JSON.stringify(b)} in ${JSON.stringify(card)}`);
        else if (!(await hitNow(s.page, `#sheet ${sheet.main}`))) problems.push(`${sheet.name}: "${sheet.label}" is covered`);
        await screenshot(s.page, `layout-sheet-${sheet.name.replaceAll(' ', '-')}-${v.width}`);
        // The sheet's content scrolls up from under the action row and ends above it.
        const scrolled = await s.page.$eval('#sheet .sheet-card', (e) => {
          e.scrollTop = e.scrollHeight;
          return e.scrollHeight > e.clientHeight;
        });
        if (scrolled) {
          const after = await box(s.page, `#sheet ${sheet.main}`);
          if (!inside(after, viewport(v))) problems.push(`${sheet.name}: the action leaves the window when the sheet scrolls`);
        }
        await s.page.evaluate(() => closeSheet());
      }
      assert.deepEqual(problems, []);
      await s.check();
    });
  }
});

describe('the radar\'s people on the first screen', { skip }, () => {
  for (const v of SIZES) {
    for (const c of [{ name: 'three people', nearby: () => F.world().snapshot.nearby }, { name: 'six people', nearby: () => F.crowd(6) }]) {
      test(`${c.name} at ${sizeName(v)}`, async (t) => {
        const w = F.world();
        w.snapshot.nearby = c.nearby();
        const s = await session(t, w, { viewport: v });
        const { me, blips } = await markers(s.page);
        assert.ok(blips.length > 0);
        const seen = viewport(v);
        const out = blips.filter((b) => !inside(b.av, seen) || !inside(b.tag, seen)).map((b) => `${b.name}: ${JSON.stringify(b.av)}`);
        assert.deepEqual(out, [], 'every person on the radar shows without scrolling');
        assert.ok(inside(me, seen), 'and the own avatar');
        assert.ok(inside(await box(s.page, '.radar-card'), seen), 'the whole radar card on the first screen');
        await screenshot(s.page, `layout-radar-first-screen-${c.name.replaceAll(' ', '-')}-${v.width}`);
        await s.check();
      });
    }
  }
});

describe('small things at both sizes', { skip }, () => {
  for (const v of SIZES) {
    for (const scheme of ['light', 'dark']) {
      test(`the emoji and sticker picker stays inside the conversation's card at ${sizeName(v)}, ${scheme}`, async (t) => {
        const s = await session(t, F.world(), { viewport: v, colorScheme: scheme });
        await s.page.evaluate(() => goTab('chats'));
        await s.page.evaluate((id) => openChat(id), MIRA);
        await s.click('[data-act="stickers"]');
        for (const tab of ['emoji', 'stickers']) {
          await s.click(`.picker [data-act="pick-tab"][data-v="${tab}"]`);
          const picker = await box(s.page, '.picker');
          const card = await box(s.page, '.convo');
          assert.ok(inside(picker, card) && inside(picker, viewport(v)), `the ${tab} picker inside the card: ${JSON.stringify(picker)} in ${JSON.stringify(card)}`);
          assert.deepEqual(await escapees(s.page, '.picker', true), [], `nothing of the ${tab} picker leaves it`);
          await screenshot(s.page, `layout-picker-${tab}-${v.width}-${scheme}`);
        }
        await s.check();
      });
    }

    test(`the chat search placeholder ends in an ellipsis where it is cut, at ${sizeName(v)}`, async (t) => {
      const s = await session(t, F.world(), { viewport: v });
      await s.page.evaluate(() => goTab('chats'));
      const m = await s.page.$eval('#search', (e) => {
        const cs = getComputedStyle(e);
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
        return { need: ctx.measureText(e.placeholder).width, room: e.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight), overflow: cs.textOverflow };
      });
      assert.ok(m.need <= m.room || m.overflow === 'ellipsis', `the placeholder fits or is cut with an ellipsis: ${JSON.stringify(m)}`);
      await screenshot(s.page, `layout-search-${v.width}`);
      await s.check();
    });

    for (const scheme of ['light', 'dark']) {
      test(`the theme choice shows its container behind the unselected options at ${sizeName(v)}, ${scheme}`, async (t) => {
        const s = await session(t, F.world(), { viewport: v, colorScheme: scheme });
        await s.page.evaluate(() => goTab('settings'));
        await s.click('[data-act="settings"][data-v="appearance"]');
        const seg = await s.page.$eval('.segment:has([data-act="theme"])', (e) => {
          const parse = (c) => (c.match(/[\d.]+/g) || []).map(Number);
          const card = e.closest('.card');
          const cs = getComputedStyle(e);
          return { segment: parse(cs.backgroundColor), card: parse(getComputedStyle(card).backgroundColor), outline: cs.outlineStyle !== 'none' ? parse(cs.outlineColor) : null, border: parseFloat(cs.borderTopWidth) > 0 ? parse(cs.borderTopColor) : null };
        });
        const edge = seg.border || seg.outline || seg.segment;
        const c = contrast(edge.slice(0, 3), seg.card.slice(0, 3));
        assert.ok(c >= 1.2, `the segment's edge ${edge} stands out from the card ${seg.card} (${c.toFixed(2)})`);
        // The sentence above it keeps its distance.
        const above = await box(s.page, '.card:has([data-act="theme"]) > .muted');
        const segment = await box(s.page, '.segment:has([data-act="theme"])');
        assert.ok(segment.top - above.bottom >= 8, `8 px or more between the sentence and the segment: ${above.bottom} → ${segment.top}`);
        await screenshot(s.page, `layout-theme-segment-${scheme}-${v.width}`);
        await s.check();
      });
    }
  }
});
