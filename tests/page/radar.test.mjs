// The radar, the count card, the list and the person sheet.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { session, skip } from './session.mjs';
import * as F from './fixtures.mjs';
import { SIZES, sizeName, box, inside, overlap, viewport } from './boxes.mjs';
import { screenshot } from './harness.mjs';

const ID = '0123456789abcdef';

// Where the page put a lone person: angle in degrees and radius in percent of the radar.
async function polar(page) {
  return page.$eval('.blip', (b) => {
    const x = parseFloat(b.style.left) - 50;
    const y = parseFloat(b.style.top) - 50;
    return { angle: ((Math.atan2(y, x) * 180) / Math.PI + 360) % 360, r: Math.hypot(x, y) };
  });
}

describe('radar', { skip }, () => {
  test('bands by hops and signal, never distances', async (t) => {
    const cases = [
      [1, -55, 22],
      [1, -56, 28],
      [1, -67, 28],
      [1, -68, 34],
      [1, -78, 34],
      [1, -79, 39],
      [1, null, 32],
      [2, -40, 44],
      [3, null, 44],
    ];
    const w = F.world();
    const s = await session(t, w);
    for (const [hops, rssi, ring] of cases) {
      w.snapshot.nearby = [F.nearby({ id: ID }, hops, rssi)];
      await s.changed();
      const got = await polar(s.page);
      assert.ok(Math.abs(got.r - ring) < 0.01, `hops ${hops} rssi ${rssi}: ring ${got.r}, want ${ring}`);
      assert.ok(Math.abs(got.angle - 112) < 0.01, `angle ${got.angle}`);
      assert.equal(await s.page.$eval('.blip', (b) => b.classList.contains('far')), hops > 1);
    }
    await s.check();
  });

  test('the n-th person turns a further 47° × n; one person alone never moves', async (t) => {
    const s = await session(t, F.world());
    const spots = await s.page.evaluate((id) => {
      const far = { id, hops: 2, rssi: null };
      return blipSpots([{ id: 'zz', hops: 1, rssi: -60 }, far]).map((p) => ((p.angle * 180) / Math.PI) % 360);
    }, ID);
    assert.ok(Math.abs(spots[1] - (112 + 47)) < 0.01, `second at ${spots[1]}`);
    await s.check();
  });

  test('fifteen people: 14 blips and 15 rows, and no two blips closer than the gap after spreading', async (t) => {
    const w = F.world();
    w.snapshot.nearby = F.crowd(15);
    const s = await session(t, w);
    assert.equal(await s.page.locator('.blip').count(), 14);
    assert.equal(await s.page.locator('.people .person-row').count(), 15);
    const result = await s.page.evaluate((list) => {
      const spots = blipSpots(list);
      let closest = Infinity;
      for (let a = 0; a < spots.length; a++)
        for (let b = a + 1; b < spots.length; b++) {
          const dx = spots[b].x - spots[a].x;
          const dy = (spots[b].y - spots[a].y) * 1.6;
          closest = Math.min(closest, Math.hypot(dx, dy));
        }
      const rings = spots.map((s) => Math.hypot(s.x - 50, s.y - 50) - s.r);
      return { closest, drift: Math.max(...rings.map(Math.abs)) };
    }, w.snapshot.nearby);
    assert.ok(result.drift < 1e-9, 'every blip keeps its ring');
    assert.ok(result.closest > 0);
    await s.check();
  });

  test('two close people on a ring are pushed apart in opposite directions by 0.09 rad steps', async (t) => {
    const s = await session(t, F.world());
    const got = await s.page.evaluate(() => {
      // Two ids whose base angles are near each other, on the same ring.
      const ids = [];
      for (let i = 0; ids.length < 2 && i < 100000; i++) {
        const id = 'p' + i;
        const base = idHash(id) % 360;
        if (ids.length === 0 && base === 10) ids.push(id);
        else if (ids.length === 1 && (base + 47) % 360 === 14) ids.push(id);
      }
      const list = ids.map((id) => ({ id, hops: 1, rssi: -60 }));
      const spots = blipSpots(list);
      const deg = spots.map((s) => ((s.angle * 180) / Math.PI) % 360);
      return { ids, deg };
    });
    assert.equal(got.ids.length, 2);
    const moveA = got.deg[0] - 10;
    const moveB = got.deg[1] - 14;
    assert.ok(moveA < 0 && moveB > 0, JSON.stringify(got));
    const step = (0.09 * 180) / Math.PI;
    assert.ok(Math.abs(moveA / step - Math.round(moveA / step)) < 1e-6);
    assert.ok(Math.abs(moveA + moveB) < 1e-6, 'equal and opposite');
    await s.check();
  });

  const counts = [
    { name: 'one direct peer', nearby: [[1, -50]], big: '1', word: 'person right here', sub: 'Over Bluetooth, no internet' },
    { name: 'nobody', nearby: [], big: '0', word: 'people right here', sub: 'Over Bluetooth, no internet' },
    { name: 'two direct, one through the mesh', nearby: [[1, -50], [1, -60], [2, null]], big: '2', word: 'people right here', sub: '1 more through the mesh' },
  ];
  for (const c of counts) {
    test(`count card: ${c.name}`, async (t) => {
      const w = F.world();
      w.snapshot.nearby = c.nearby.map(([h, r], i) => F.nearby({ id: 'aa' + i, name: 'P' + i }, h, r));
      const s = await session(t, w);
      assert.equal(await s.page.textContent('.count-num'), c.big);
      assert.equal(await s.page.textContent('.count-line span:last-child'), c.word);
      assert.equal(await s.page.textContent('.count-sub'), c.sub);
      if (!c.nearby.length) {
        assert.equal(await s.page.textContent('.radar-quiet'), 'Listening for Korvane nearby…');
        assert.match(await s.page.textContent('.list-card'), /Nobody nearby yet/);
      }
      await s.check();
    });
  }

  test('ghost mode with nobody near', async (t) => {
    const w = F.world();
    w.snapshot.nearby = [];
    w.snapshot.me.visible = false;
    const s = await session(t, w);
    assert.equal(await s.page.textContent('.radar-quiet'), 'Ghost mode: you can see, but nobody sees you');
    await s.check();
  });
});

describe('radar layout', { skip }, () => {
  // Fifteen people fill the list well past the window: the radar must not follow it down.
  for (const v of SIZES) {
    test(`fifteen people at ${sizeName(v)}: the radar is the largest square that fits its card, on the first screen`, async (t) => {
      const w = F.world();
      w.snapshot.nearby = F.crowd(15);
      const s = await session(t, w, { viewport: v });
      const radar = await box(s.page, '.radar');
      const inner = await s.page.$eval('.radar-card', (c) => {
        const r = c.getBoundingClientRect();
        const cs = getComputedStyle(c);
        const px = (x) => parseFloat(x) || 0;
        return { width: r.width - px(cs.paddingLeft) - px(cs.paddingRight), height: r.height - px(cs.paddingTop) - px(cs.paddingBottom) };
      });
      assert.ok(Math.abs(radar.width - radar.height) < 1, `square: ${JSON.stringify(radar)}`);
      assert.ok(radar.top < v.height && radar.top > 0, `the radar starts on the first screen: ${JSON.stringify(radar)}`);
      const side = await box(s.page, '.radar-side');
      if (v.width > 980) {
        // Two columns: the whole radar and the whole list card lie in the window; the list scrolls.
        assert.ok(inside(radar, viewport(v)), `radar in the window: ${JSON.stringify(radar)}`);
        assert.ok(inside(await box(s.page, '.list-card'), viewport(v)), 'the list card ends in the window');
        assert.ok(Math.abs(radar.width - Math.min(inner.width, inner.height, 760)) < 1, `largest square: ${radar.width} in ${JSON.stringify(inner)}`);
        assert.ok(radar.width >= 400, `a usable radar: ${radar.width}`);
        const list = await s.page.$eval('.people', (e) => ({ scroll: e.scrollHeight, client: e.clientHeight, overflow: getComputedStyle(e).overflowY }));
        assert.ok(list.scroll > list.client && list.overflow === 'auto', `the list scrolls: ${JSON.stringify(list)}`);
        assert.ok(side.left >= radar.right, 'the side column beside the radar');
        assert.equal(await s.page.$eval('.radar-page', (p) => p.scrollHeight <= p.clientHeight + 1), true, 'the page itself does not scroll');
        // The list keeps its own scroll offset when the people around change.
        await s.page.$eval('.people', (e) => (e.scrollTop = 200));
        w.snapshot.nearby = F.crowd(16).map((p, i) => (i === 2 ? { ...p, status: 'Back in a bit' } : p));
        await s.changed();
        assert.equal(await s.page.locator('.people .person-row').count(), 16);
        assert.equal(await s.page.$eval('.people', (e) => e.scrollTop), 200, 'the list stays where it was scrolled');
        w.snapshot.nearby = F.crowd(15);
        await s.changed();
      } else {
        // One column: the radar at the column's full width (at most 560 px), unless that would take
        // it past the window's foot: then as large as ends it on the first screen. The list under it.
        assert.ok(inside(radar, viewport(v)), `the whole radar on the first screen: ${JSON.stringify(radar)}`);
        const full = Math.abs(radar.width - Math.min(inner.width, 560)) < 1;
        assert.ok(full || (radar.bottom > v.height - 60 && radar.width >= 260), `full width, or down to the window's foot: ${radar.width} in ${JSON.stringify(inner)}`);
        assert.ok(side.top >= radar.bottom, 'the side column under the radar');
        assert.ok(radar.left >= 0 && radar.right <= v.width, 'the radar in the window across');
      }
      // The fifteen rows are all there. In every row the name has room for a name (in the 280 px
      // column too, where the buttons would leave it a few letters), and the buttons take no part
      // of it; the row stays within its card across.
      assert.equal(await s.page.locator('.people .person-row').count(), 15);
      const rows = await s.page.$$eval('.people .person-row', (els) =>
        els.map((row) => {
          const r = (e) => e.getBoundingClientRect().toJSON();
          return { row: r(row), name: r(row.querySelector('.name-line')), line: r(row.querySelector('.row-text > span')), buttons: [...row.querySelectorAll('.icon-btn')].map(r) };
        }),
      );
      const card = await box(s.page, '.list-card');
      for (const { row, name, line, buttons } of rows) {
        assert.ok(name.width >= 150, `room for the name: ${name.width} px`);
        assert.ok(line.width >= 60, `room for the proximity line: ${line.width} px`);
        assert.ok(row.left >= card.left && row.right <= card.right, 'the row inside its card across');
        assert.equal(buttons.length, 2);
        for (const b of buttons) {
          assert.ok(b.width === 40 && b.height === 40, `a 40 px button: ${JSON.stringify(b)}`);
          assert.ok(inside(b, row), 'the button inside its row');
          assert.ok(!overlap(b, name) && !overlap(b, line), 'the button beside the texts, not over them');
        }
      }
      // The blips lie on the radar.
      for (const b of await s.page.$$eval('.blip .av', (els) => els.map((e) => e.getBoundingClientRect().toJSON()))) {
        assert.ok(inside(b, radar, 2), `blip on the radar: ${JSON.stringify(b)}`);
      }
      await screenshot(s.page, `layout-radar-crowd-${v.width}`);
      await s.check();
    });
  }
});

describe('person sheet', { skip }, () => {
  test('chips, interests, safety code and the four buttons; verify sends the opposite', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    await s.click('.people [data-act="person"][data-id="1111111111111111"]');
    await s.page.waitForSelector('.sheet-card');
    assert.deepEqual(s.host.callsOf('person').at(-1), { id: '1111111111111111' });
    assert.deepEqual(s.host.callsOf('chat').at(-1), { id: '1111111111111111' });
    assert.equal(await s.page.textContent('.person-head .chip'), 'Right here');
    assert.ok(await s.page.$eval('.person-head .chip', (e) => e.classList.contains('blue')));
    assert.deepEqual(await s.page.$$eval('.sheet-card .chips .chip', (e) => e.map((x) => x.textContent)), ['Music', 'Coffee']);
    assert.equal(await s.page.locator('.safety img').count(), 6);
    assert.deepEqual(await s.page.$$eval('.four button', (e) => e.map((x) => x.textContent)), ['Message', 'Wave', 'Verify', 'Block']);
    await s.click('.four [data-act="verify"]');
    assert.deepEqual(s.host.callsOf('set_flag').at(-1), { id: '1111111111111111', flag: 'verified', value: true });
    await s.check();
  });

  test('a person not near: Reachable or Last seen; a null person opens nothing', async (t) => {
    const w = F.world();
    w.snapshot.nearby = [];
    const s = await session(t, w);
    await s.page.evaluate(() => showPerson('1111111111111111'));
    assert.equal(await s.page.textContent('.person-head .chip'), 'Reachable');
    w.chats['1111111111111111'].reachable = false;
    await s.page.evaluate(() => showPerson('1111111111111111'));
    assert.match(await s.page.textContent('.person-head .chip'), /^Last seen /);
    await s.page.evaluate(() => closeSheet());
    await s.page.evaluate(() => showPerson('ffffffffffffffff'));
    assert.ok(await s.page.$eval('#sheet', (e) => e.hidden));
    await s.check();
  });

  test('blocking the open conversation closes it; wave and accept toast', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    await s.click('.people [data-act="wave"][data-id="2222222222222222"]');
    assert.equal(await s.page.textContent('#toast'), '👋 Waved');
    await s.click('[data-act="tab"][data-tab="chats"]');
    await s.click('.chat-row[data-id="1111111111111111"]');
    await s.click('.convo-head [data-act="chat-menu"]');
    await s.click('.menu-item:has-text("Block")');
    await s.page.waitForFunction(() => ui.chat === null);
    assert.deepEqual(s.host.callsOf('block').at(-1), { id: '1111111111111111', blocked: true });
    assert.equal(await s.page.textContent('#toast'), 'Blocked');
    assert.equal(await s.page.textContent('#convo .empty h3'), 'Pick a chat');
    await s.check();
  });

  test('the request bar shows for a request with an inbound message and accepts', async (t) => {
    const w = F.world();
    w.chats['1111111111111111'].request = true;
    const s = await session(t, w);
    await s.page.evaluate(() => openChat('1111111111111111'));
    assert.match(await s.page.textContent('.request-bar'), /Mira wants to chat\. They won't know you've read their messages until you accept\./);
    await s.click('.request-bar [data-act="accept"]');
    assert.deepEqual(s.host.callsOf('accept').at(-1), { id: '1111111111111111' });
    assert.equal(await s.page.textContent('#toast'), 'Accepted');
    w.chats['1111111111111111'].request = false;
    await s.changed();
    assert.equal(await s.page.$('.request-bar'), null);
    await s.check();
  });
});
