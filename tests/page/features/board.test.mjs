// The board in the Here tab against a mocked board module: cards, times, votes and RSVPs, the
// photo cache, the editor with its live preview and the photo shrinking ladder, the card menu.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { session, skip } from '../session.mjs';
import * as F from '../fixtures.mjs';
import * as G from './feature_fixtures.mjs';
import { SIZES, sizeName, box, boxes, inside, escapees } from '../boxes.mjs';
import { screenshot } from '../harness.mjs';

const NOW = Date.UTC(2026, 2, 10, 12);
const MIN = 60000;

function board(s, w, posts, extra = {}) {
  w.snapshot.ext.boardnet = { posts };
  return G.serveExt(s.host, { 'boardnet.publish': null, 'boardnet.delete': null, 'boardnet.respond': null, 'boardnet.image': '', 'boardnet.message': G.MIRA, ...extra });
}

async function openBoard(s) {
  await s.changed();
  await s.page.evaluate(() => goTab('here'));
  await s.click('[data-act="here-tab"][data-v="board"]');
  await s.page.waitForSelector('.b-head');
}

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));
const boardCalls = (s, action) => G.extCalls(s.host, 'boardnet', action);

// A picture made in the page: a smooth gradient (shrinks well) or random noise (does not).
async function makePhoto(page, width, height, noise) {
  const b64 = await page.evaluate(
    async ([w, h, n]) => {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const ctx = c.getContext('2d');
      if (n) {
        const img = ctx.createImageData(w, h);
        for (let i = 0; i < img.data.length; i++) img.data[i] = (Math.random() * 256) | 0;
        ctx.putImageData(img, 0, 0);
      } else {
        const g = ctx.createLinearGradient(0, 0, w, h);
        g.addColorStop(0, '#0082FC');
        g.addColorStop(1, '#FFF6E9');
        ctx.fillStyle = g;
        ctx.fillRect(0, 0, w, h);
      }
      return c.toDataURL('image/png').split(',')[1];
    },
    [width, height, noise],
  );
  return { name: noise ? 'noise.png' : 'photo.png', mimeType: 'image/png', buffer: Buffer.from(b64, 'base64') };
}

describe('board: cards', { skip }, () => {
  test('time left, ages, hints, tints and the empty board', async (t) => {
    const w = F.world();
    const s = await session(t, w, { fixedTime: NOW });
    const long = 'x'.repeat(91);
    board(s, w, [
      G.boardPost({ id: 'a', exp: NOW + 61 * MIN, ts: NOW - 30 * 1000, text: long.slice(0, 90), title: '' }),
      G.boardPost({ id: 'b', exp: NOW + 60 * MIN, ts: NOW - 59 * MIN, text: long, title: '' }),
      G.boardPost({ id: 'c', exp: NOW + 60 * MIN - 1000, ts: NOW - 60 * MIN, kind: 'offer', price: '<b>$5</b>', name: '' }),
      G.boardPost({ id: 'd', exp: NOW - 5 * MIN, ts: NOW - 25 * 3600000, kind: 'invite', counts: { 0: 3, 1: 1 }, when: 'Tonight', where: 'Hall B' }),
      G.boardPost({ id: 'e', exp: NOW + 300 * MIN, ts: NOW - 3 * 24 * 3600000, kind: 'vote', options: ['A', 'B', 'C'], counts: { 0: 1 }, mine: true }),
      G.boardPost({ id: 'f', kind: 'mystery', image: false, text: 'short', ts: NOW - 5 * MIN, exp: NOW + 355 * MIN }),
    ]);
    await openBoard(s);
    assert.deepEqual(await texts(s.page, '.b-left'), ['2h', '1h', '59m', '1m', '5h', '6h']);
    assert.deepEqual(await texts(s.page, '.b-by > span:not(.av)'), ['Mira · now', 'Mira · 59m ago', 'Someone · 1h ago', 'Mira · 1d ago', 'You · 3d ago', 'Mira · 5m ago']);
    assert.deepEqual(await s.page.$$eval('.board-card', (els) => els.map((e) => e.querySelector('.b-hint')?.textContent ?? '')), [
      '',
      'Click to read more',
      'Click for details',
      '3 going · 1 maybe · click to reply',
      '3 options · 1 vote · click to vote',
      '',
    ]);
    assert.deepEqual(await s.page.$$eval('.board-card', (els) => els.map((e) => e.className.match(/t\d/)[0])), ['t0', 't1', 't2', 't3', 't0', 't1']);
    assert.equal(await s.page.innerHTML('.b-price'), '&lt;b&gt;$5&lt;/b&gt;');
    assert.deepEqual(await texts(s.page, '.b-chip'), ['Note', 'Note', 'Offer', 'Invite', 'Vote', 'Note']);
    assert.deepEqual(await texts(s.page, '.b-chips .chip'), ['Tonight', 'Hall B']);
    // The life ring of a post with 61 of its 61.5 minutes left is nearly full.
    const dash = await s.page.$eval('.board-card .b-life circle:last-child', (c) => c.getAttribute('stroke-dasharray'));
    assert.equal(dash, `${((61 / 61.5) * 2 * Math.PI * 8).toFixed(2)} ${(2 * Math.PI * 8).toFixed(2)}`);
    w.snapshot.ext.boardnet = { posts: [] };
    await s.changed();
    assert.match(await s.page.textContent('.board-list'), /The board is empty/);
    await s.check();
  });

  test('vote bars, RSVP, message; an open card and the scroll survive refreshes', async (t) => {
    const w = F.world();
    const s = await session(t, w, { fixedTime: NOW });
    const many = Array.from({ length: 14 }, (_, i) => G.boardPost({ id: 'n' + i, ts: NOW - i * MIN }));
    board(s, w, [...many, G.boardPost({ id: 'v', kind: 'vote', options: ['Pizza', 'Tacos', 'Soup'], counts: { 0: 2, 2: 1 }, my_choice: 2 }), G.boardPost({ id: 'z', kind: 'vote', options: ['x', 'y'] })], {
      'boardnet.message': () => {
        throw "Can't message this author";
      },
    });
    await openBoard(s);
    await s.page.$eval('.board-list', (e) => (e.scrollTop = e.scrollHeight));
    await s.click('.board-card[data-id="v"] .b-texts');
    const bars = () => s.page.$$eval('.board-card[data-id="v"] .b-vote', (els) => els.map((e) => `${e.querySelector('span').textContent}=${e.querySelector('b').textContent}@${e.querySelector('.b-bar').style.width}${e.classList.contains('on') ? '*' : ''}`));
    assert.deepEqual(await bars(), ['Pizza=2@66.7%', 'Tacos=0@0%', 'Soup=1@33.3%*']);
    assert.equal(await s.page.textContent('.board-card[data-id="v"] .b-total'), '3 votes');
    const top = await s.page.$eval('.board-list', (e) => e.scrollTop);
    assert.ok(top > 0);
    await s.changed();
    await s.changed();
    assert.equal(await s.page.$eval('.board-list', (e) => e.scrollTop), top);
    assert.deepEqual(await s.page.$$eval('.board-card.open', (els) => els.map((e) => e.dataset.id)), ['v']);
    await s.click('.board-card[data-id="v"] .b-vote[data-v="1"]');
    assert.deepEqual(boardCalls(s, 'respond'), [{ id: 'v', choice: 1 }]);
    assert.deepEqual(await s.page.$$eval('.board-card.open', (els) => els.map((e) => e.dataset.id)), ['v'], 'a vote does not close the card');
    // Opening another closes the first; a vote with no responses has zero bars and "0 votes".
    await s.click('.board-card[data-id="z"] .b-texts');
    assert.deepEqual(await s.page.$$eval('.board-card.open', (els) => els.map((e) => e.dataset.id)), ['z']);
    assert.deepEqual(await s.page.$$eval('.board-card[data-id="z"] .b-bar', (els) => els.map((e) => e.style.width)), ['0%', '0%']);
    assert.equal(await s.page.textContent('.board-card[data-id="z"] .b-total'), '0 votes');
    // A note by someone else: Message, refused with a toast.
    await s.click('.board-card[data-id="n0"] .b-texts');
    await s.click('.board-card[data-id="n0"] [data-act="board-message"]');
    assert.equal(await s.page.textContent('#toast'), "Can't message this author");
    await s.check();
  });

  test('a refresh rewrites only the card that changed', async (t) => {
    const w = F.world();
    const s = await session(t, w, { fixedTime: NOW });
    const posts = [G.boardPost({ id: 'a', ts: NOW - MIN, exp: NOW + 300 * MIN }), G.boardPost({ id: 'b', kind: 'vote', options: ['x', 'y'], ts: NOW - MIN, exp: NOW + 300 * MIN })];
    board(s, w, posts);
    await openBoard(s);
    await s.page.evaluate(() => document.querySelectorAll('.board-card').forEach((e) => (e.__mark = e.dataset.id)));
    w.snapshot.ext.boardnet = { posts: [posts[0], { ...posts[1], counts: { 1: 4 } }] };
    await s.changed();
    assert.deepEqual(await s.page.$$eval('.board-card', (els) => els.map((e) => `${e.dataset.id}:${e.__mark || 'new'}`)), ['a:a', 'b:new']);
    assert.equal(await s.page.textContent('.board-card[data-id="b"] .b-hint'), '2 options · 4 votes · click to vote');
    await s.check();
  });

  test('a post photo is asked once per id and checked before use', async (t) => {
    const w = F.world();
    const s = await session(t, w, { fixedTime: NOW });
    const jpeg = '/9j/4AAQSkZJRgABAQ==';
    board(s, w, [G.boardPost({ id: 'p1', image: true }), G.boardPost({ id: 'p2', image: true }), G.boardPost({ id: 'p3', image: true })], {
      'boardnet.image': (args) => ({ p1: jpeg, p2: '"><img src=x onerror=alert(1)>', p3: '' })[args.id],
    });
    await openBoard(s);
    await s.page.waitForSelector('.b-thumb');
    for (let i = 0; i < 3; i++) await s.changed();
    assert.deepEqual(boardCalls(s, 'image').map((a) => a.id).sort(), ['p1', 'p2', 'p3']);
    assert.deepEqual(await s.page.$$eval('.b-thumb', (els) => els.map((e) => e.getAttribute('src'))), ['data:image/jpeg;base64,' + jpeg]);
    assert.deepEqual(await texts(s.page, '.b-hint'), ['Click to read more', 'Click to read more', 'Click to read more']);
    await s.check();
  });

  test('the card menu: delete an own post, hide another after asking', async (t) => {
    const w = F.world();
    const s = await session(t, w, { fixedTime: NOW });
    board(s, w, [G.boardPost({ id: 'mine', mine: true }), G.boardPost({ id: 'other', name: 'Mi<b>ra' })]);
    await openBoard(s);
    await s.click('.board-card[data-id="mine"] [data-act="board-more"]');
    assert.equal(await s.page.$$eval('.board-card.open', (els) => els.length), 0, 'More does not toggle');
    await s.click('.menu [data-act="board-delete"]');
    assert.equal(await s.page.textContent('#toast'), 'Deleted for everyone');
    await s.click('.board-card[data-id="other"] [data-act="board-more"]');
    await s.click('.menu [data-act="board-hide"]');
    assert.equal(await s.page.textContent('.sheet-title'), 'Hide this post?');
    assert.equal(await s.page.textContent('.sheet-text'), 'It disappears from your board. Block Mi<b>ra from their profile to hide everything they post.');
    await s.click('[data-act="board-hide-now"]');
    assert.deepEqual(boardCalls(s, 'delete'), [{ id: 'mine' }, { id: 'other' }]);
    await s.check();
  });
});

describe('board: the editor', { skip }, () => {
  test('typing redraws only the preview; a kind switch keeps fields; a vote sends the typed price and no photo', async (t) => {
    const w = F.world();
    const s = await session(t, w, { fixedTime: NOW });
    board(s, w, []);
    await openBoard(s);
    await s.click('[data-act="board-new"]');
    await s.click('[data-act="board-kind"][data-v="offer"]');
    await s.page.type('#b-title', 'Bike');
    await s.page.type('#b-price', '$40');
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'b-price');
    assert.equal(await s.page.textContent('#b-preview .b-title'), 'Bike');
    assert.equal(await s.page.textContent('#b-preview .b-price'), '$40');
    await s.page.type('#b-text', 'Red, 3 gears');
    assert.equal(await s.page.textContent('#b-counter'), '12/500');
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'b-text');
    await s.page.setInputFiles('#b-file', await makePhoto(s.page, 400, 300, false));
    await s.page.waitForSelector('.b-pic img');
    await s.click('[data-act="board-kind"][data-v="vote"]');
    assert.equal(await s.page.$eval('#b-title', (e) => e.value), 'Bike');
    assert.equal(await s.page.getAttribute('#b-title', 'placeholder'), 'Your question');
    await s.page.fill('#b-opt-0', 'Yes');
    await s.click('[data-act="board-opt-add"]');
    await s.click('[data-act="board-opt-add"]');
    assert.equal(await s.page.$('[data-act="board-opt-add"]'), null, 'four options at most');
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'b-opt-3');
    assert.equal(await s.page.$$eval('#b-preview .b-vote:disabled', (els) => els.length), 1);
    // A refusal is shown in the editor, which stays open with the draft.
    G.serveExt(s.host, {
      'boardnet.publish': () => {
        throw "That photo couldn't be read.";
      },
    });
    await s.click('[data-act="board-publish"]');
    assert.equal(await s.page.textContent('.b-error'), "That photo couldn't be read.");
    board(s, w, []);
    await s.click('[data-act="board-publish"]');
    const sent = boardCalls(s, 'publish');
    assert.equal(sent.length, 2);
    assert.deepEqual({ ...sent[1], text: sent[1].text }, { kind: 'vote', title: 'Bike', text: 'Red, 3 gears', price: '$40', when: '', where: '', options: ['Yes', '', '', ''], image: null });
    assert.equal(await s.page.isVisible('#sheet'), false);
    assert.equal(await s.page.textContent('#toast'), 'Posted to the board');
    await s.check();
  });

  test('the shrinking ladder: a photo fits, noise does not, JPEG where WebP is missing', async (t) => {
    const w = F.world();
    const s = await session(t, w, { fixedTime: NOW });
    board(s, w, []);
    await openBoard(s);
    await s.click('[data-act="board-new"]');
    await s.page.setInputFiles('#b-file', await makePhoto(s.page, 4000, 3000, false));
    await s.page.waitForSelector('.b-pic img');
    const image = await s.page.evaluate(() => ui.bdraft.image);
    assert.ok(image.startsWith('UklGR'), 'WebP');
    assert.ok(Buffer.from(image, 'base64').length <= 6000);
    await s.click('[data-act="board-photo-remove"]');
    await s.page.setInputFiles('#b-file', await makePhoto(s.page, 800, 800, true));
    await s.page.waitForSelector('.b-error');
    assert.equal(await s.page.textContent('.b-error'), "That photo couldn't be shrunk small enough.");
    assert.equal(await s.page.evaluate(() => ui.bdraft.image), null);
    // A webview without WebP encoding answers PNG for it: JPEG is used.
    await s.page.evaluate(() => {
      const inner = HTMLCanvasElement.prototype.toBlob;
      window.__asked = [];
      HTMLCanvasElement.prototype.toBlob = function (cb, type, q) {
        window.__asked.push(`${type}@${q}`);
        return inner.call(this, cb, type === 'image/webp' ? 'image/png' : type, q);
      };
    });
    await s.page.setInputFiles('#b-file', await makePhoto(s.page, 640, 480, false));
    await s.page.waitForSelector('.b-pic img');
    assert.ok((await s.page.evaluate(() => ui.bdraft.image)).startsWith('/9j/'), 'JPEG');
    assert.deepEqual((await s.page.evaluate(() => window.__asked)).slice(0, 2), ['image/webp@0.5', 'image/jpeg@0.5']);
    assert.equal(await s.page.$('.b-error'), null);
    await s.check();
  });
});

describe('board: the editor at every window size', { skip }, () => {
  // The live preview is a board card drawn in the sheet: its top row stays one line, its chip
  // label stays white on blue, and no long title, price or option runs out of the sheet.
  const TITLE = 'Vintage road bike, new tyres, a bell and a basket, all works';
  for (const v of SIZES) {
    for (const scheme of ['light', 'dark']) {
      test(`the preview card at ${sizeName(v)}, ${scheme}`, async (t) => {
        const w = F.world();
        const s = await session(t, w, { fixedTime: NOW, viewport: v, colorScheme: scheme });
        board(s, w, []);
        await openBoard(s);
        await s.click('[data-act="board-new"]');
        const sheetFits = async (what) => {
          assert.deepEqual(await escapees(s.page, '#sheet .sheet-card', true), [], `${what}: nothing runs out of the sheet`);
          assert.ok(await s.page.$eval('#sheet .sheet-card', (e) => e.scrollWidth <= e.clientWidth), `${what}: no sideways scroll`);
          const card = await box(s.page, '#b-preview .board-card');
          for (const b of await boxes(s.page, '#b-preview .board-card *')) if (b.width && b.height) assert.ok(inside(b, card), `${what}: inside the preview card ${JSON.stringify(b)}`);
        };
        const topRowOneLine = async (what) => {
          const row = await box(s.page, '#b-preview .b-top');
          const chip = await box(s.page, '#b-preview .b-chip');
          assert.ok(row.height <= chip.height + 1, `${what}: the top row is one line high (${row.height} for a ${chip.height} px chip)`);
          for (const b of await boxes(s.page, '#b-preview .b-top > *')) assert.ok(b.top >= row.top - 0.5 && b.bottom <= row.bottom + 0.5, `${what}: ${JSON.stringify(b)} on the row`);
          const colours = await s.page.$eval('#b-preview .b-chip', (e) => [getComputedStyle(e).color, getComputedStyle(e).backgroundColor]);
          assert.deepEqual(colours, ['rgb(255, 255, 255)', 'rgb(0, 130, 252)'], `${what}: a white label on blue`);
        };
        await s.click('[data-act="board-kind"][data-v="offer"]');
        await s.page.fill('#b-title', TITLE);
        await s.page.fill('#b-price', 'Free, or swap for tea');
        await s.page.fill('#b-text', 'Red frame, three gears. '.repeat(12));
        await topRowOneLine('offer');
        assert.equal(await s.page.textContent('#b-preview .b-title'), TITLE);
        await sheetFits('offer');
        await s.page.$eval('#b-preview', (e) => e.scrollIntoView({ block: 'start' }));
        await screenshot(s.page, `layout-board-preview-offer-${v.width}-${scheme}`);
        await s.click('[data-act="board-kind"][data-v="vote"]');
        await s.click('[data-act="board-opt-add"]');
        await s.click('[data-act="board-opt-add"]');
        for (let i = 0; i < 4; i++) await s.page.fill(`#b-opt-${i}`, `Option ${i + 1}: ${'long words '.repeat(3)}`.slice(0, 40));
        await topRowOneLine('vote');
        // Every bar is a full-width button with its text and count on one line.
        const votes = await boxes(s.page, '#b-preview .b-vote');
        assert.equal(votes.length, 4);
        const card = await box(s.page, '#b-preview .board-card');
        for (const b of votes) {
          assert.ok(b.height >= 40 && b.height < 64, `a vote bar of ${b.height} px`);
          assert.ok(b.width > card.width * 0.7, `a vote bar across the card: ${b.width} of ${card.width}`);
        }
        await sheetFits('vote');
        await s.page.$eval('#b-preview', (e) => e.scrollIntoView({ block: 'start' }));
        await screenshot(s.page, `layout-board-preview-vote-${v.width}-${scheme}`);
        await s.click('[data-act="board-kind"][data-v="invite"]');
        await s.page.fill('#b-when', 'Saturday from ten until the afternoon');
        await s.page.fill('#b-where', 'The long hall behind the harbour market, row 3');
        await topRowOneLine('invite');
        await sheetFits('invite');
        await s.check();
      });
    }
  }
});

describe('board: without the module, hostile parts', { skip }, () => {
  test('no board module: an empty board and a toast; the room still works', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    w.snapshot.ext.boardnet = null;
    G.serveExt(s.host, {});
    await s.changed();
    await openBoard(s);
    assert.match(await s.page.textContent('.board-list'), /The board is empty/);
    await s.click('[data-act="board-new"]');
    await s.click('[data-act="board-publish"]');
    assert.equal(await s.page.textContent('.b-error'), G.UNAVAILABLE);
    await s.page.keyboard.press('Escape');
    await s.click('[data-act="here-tab"][data-v="room"]');
    await s.page.waitForSelector('#m-c0000001');
    await s.check();
  });

  test('board parts with missing keys and wrong types draw without a page error', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    board(s, w, []);
    await openBoard(s);
    for (const part of [null, 'x', [], { posts: 'x' }, { posts: [null, 1, 'x', {}, { id: 5 }] }, { posts: [{ id: 'q', kind: 7, options: 'x', counts: [], ts: 'x', exp: null, name: {}, my_choice: 'x' }] }]) {
      w.snapshot.ext.boardnet = part;
      await s.changed();
      await s.page.evaluate(() => {
        ui.boardOpen = 'q';
        render();
      });
    }
    await s.check();
  });
});
