// The chat list, search, and the conversation screen.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { session, skip, sleep } from './session.mjs';
import * as F from './fixtures.mjs';
import { SIZES, sizeName, box, inside, overlap, escapees } from './boxes.mjs';
import { screenshot } from './harness.mjs';

const MIRA = '1111111111111111';
const GROUP = 'g:00000000000000aa';

async function openMira(s) {
  await s.page.evaluate((id) => openChat(id), MIRA);
  await s.page.waitForSelector('#msgs .msg');
}

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));

describe('chat list', { skip }, () => {
  test('filters, unread per kind, requests first, archive toggle', async (t) => {
    const w = F.world();
    w.snapshot.chats = [
      F.chatEntry({ id: 'aa01', name: 'Ana', unread: 1 }),
      F.chatEntry({ id: 'aa02', name: 'Ben', request: true, unread: 2 }),
      F.chatEntry({ id: 'g:aa03', name: 'Club', group: true, unread: 4 }),
      F.chatEntry({ id: 'aa04', name: 'Dee', archived: true, unread: 8 }),
      F.chatEntry({ id: F.ROOM, name: 'Here', unread: 16 }),
    ];
    const s = await session(t, w);
    await s.click('[data-act="tab"][data-tab="chats"]');
    assert.deepEqual(await texts(s.page, '.kinds button'), ['All 7', 'People 3', 'Groups 4']);
    assert.deepEqual(await texts(s.page, '#chat-rows .section'), ['Message requests', 'Chats']);
    assert.deepEqual(await texts(s.page, '#chat-rows .chat-row b'), ['Ben', 'Ana', 'Club']);
    assert.equal(await s.page.textContent('.archived-row'), 'Archived (1)');
    await s.click('.archived-row');
    assert.deepEqual(await texts(s.page, '#chat-rows .chat-row b'), ['Ben', 'Ana', 'Club', 'Dee']);
    await s.click('[data-act="chat-kind"][data-v="groups"]');
    assert.deepEqual(await texts(s.page, '#chat-rows .chat-row b'), ['Club']);
    await s.click('[data-act="chat-kind"][data-v="people"]');
    assert.deepEqual(await texts(s.page, '#chat-rows .chat-row b'), ['Ben', 'Ana', 'Dee']);
    await s.check();
  });

  test('every chat a request: the requests title alone, no empty "Chats" title', async (t) => {
    const w = F.world();
    w.snapshot.chats = [F.chatEntry({ id: 'aa01', name: 'Ana', request: true }), F.chatEntry({ id: 'aa02', name: 'Ben', request: true }), F.chatEntry({ id: F.ROOM, name: 'Here' })];
    const s = await session(t, w);
    await s.click('[data-act="tab"][data-tab="chats"]');
    assert.deepEqual(await texts(s.page, '#chat-rows .section'), ['Message requests']);
    assert.deepEqual(await texts(s.page, '#chat-rows .chat-row b'), ['Ana', 'Ben']);
    await s.check();
  });

  test('empty lists: no chats, no groups', async (t) => {
    const w = F.world();
    w.snapshot.chats = [];
    const s = await session(t, w);
    await s.click('[data-act="tab"][data-tab="chats"]');
    assert.match(await s.page.textContent('#chat-rows'), /No chats yetSay hi to someone on the radar\./);
    await s.click('[data-act="chat-kind"][data-v="groups"]');
    assert.match(await s.page.textContent('#chat-rows'), /No groups yetStart one with the people button above\./);
    await s.check();
  });

  test('search waits 160 ms after the last key, needs two characters, and marks safely', async (t) => {
    const w = F.world();
    const s = await session(t, w, { clock: Date.UTC(2026, 2, 10, 12), pauseAt: Date.UTC(2026, 2, 10, 12, 1) });
    s.host.on('search', (args) => ({
      people: [F.peer({ name: 'x<b>y' }), F.peer({ id: 'g:00000000000000aa', name: 'Lunch crew', emoji: '👥', status: '' })],
      messages: [F.message({ convo: MIRA, id: 'a0000003', body: 'İzmir ist <b>x</b>' })],
      q: args.q,
    }));
    await s.click('[data-act="tab"][data-tab="chats"]');
    await s.page.fill('#search', 'a');
    await s.page.clock.runFor(300);
    assert.equal(s.host.callsOf('search').length, 0);
    assert.ok(await s.page.$('.kinds'));
    await s.page.fill('#search', '<b');
    await s.page.clock.runFor(100);
    await s.page.fill('#search', 'ist ');
    await s.page.clock.runFor(159);
    assert.equal(s.host.callsOf('search').length, 0);
    await s.page.clock.runFor(2);
    await s.page.waitForSelector('#chat-rows .section');
    assert.deepEqual(s.host.callsOf('search'), [{ q: 'ist ' }], 'untrimmed, once');
    assert.equal(await s.page.$('.kinds'), null);
    // People and groups each under their own title, before the messages.
    assert.deepEqual(
      await s.page.$$eval('#chat-rows > .section, #chat-rows > .chat-row', (els) => els.map((e) => (e.classList.contains('section') ? '# ' + e.textContent : e.dataset.id))),
      ['# People', MIRA, '# Groups', 'g:00000000000000aa', '# Messages', MIRA],
    );
    const marked = await s.page.$eval('[data-jump] .snippet', (e) => e.innerHTML);
    assert.equal(marked, 'İzmir <mark>ist</mark> &lt;b&gt;x&lt;/b&gt;');
    assert.equal(await s.page.evaluate(() => markMatches('x<b>y', '<b')), 'x<mark>&lt;b</mark>&gt;y');
    assert.equal(await s.page.$('#chat-rows b b'), null, 'no element from the text');
    // The field keeps focus and caret across a refresh.
    await s.page.focus('#search');
    await s.page.evaluate(() => document.getElementById('search').setSelectionRange(1, 2));
    await s.changed();
    assert.deepEqual(await s.page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart, document.activeElement.selectionEnd]), ['search', 1, 2]);
    // A hit opens its chat and jumps to the message.
    await s.click('[data-jump="a0000003"]');
    await s.page.waitForSelector('#m-a0000003');
    s.host.on('search', () => ({ people: [], messages: [] }));
    await s.page.fill('#search', 'zz');
    await s.page.clock.runFor(200);
    await s.page.waitForSelector('#chat-rows .empty');
    assert.equal(await s.page.textContent('#chat-rows .empty'), 'Nothing foundTry another name or word.');
    await s.check();
  });
});

describe('conversation', { skip }, () => {
  test('runs at 4:59 and 5:00, a day change, names in groups', async (t) => {
    const now = Date.UTC(2026, 2, 10, 12);
    const w = F.world();
    const base = Date.UTC(2026, 2, 9, 23, 50);
    const other = '2222222222222222';
    w.chats[GROUP].messages = [
      F.message({ id: 'r1', convo: GROUP, ts: base }),
      F.message({ id: 'r2', convo: GROUP, ts: base + 299000 }),
      F.message({ id: 'r3', convo: GROUP, ts: base + 299000 + 300000 }),
      F.message({ id: 'r4', convo: GROUP, ts: Date.UTC(2026, 2, 10, 0, 1) }),
      F.message({ id: 'r5', convo: GROUP, sender: other, ts: Date.UTC(2026, 2, 10, 0, 2) }),
      F.message({ id: 'r6', convo: GROUP, sender: 'unknown0000000', ts: Date.UTC(2026, 2, 10, 0, 3) }),
    ];
    const s = await session(t, w, { clock: now });
    await s.page.evaluate((id) => openChat(id), GROUP);
    const rows = await s.page.$$eval('#msgs :is(.day-sep, .msg, .sys-line)', (els) => els.map((e) => (e.classList.contains('day-sep') ? 'day:' + e.textContent : `${e.id}${e.classList.contains('cont') ? '+' : ''}${e.querySelector('.sender') ? '@' + e.querySelector('.sender').textContent : ''}`)));
    assert.deepEqual(rows, ['day:Yesterday', 'm-r1@🦊 Mira', 'm-r2+', 'm-r3@🦊 Mira', 'day:Today', 'm-r4@🦊 Mira', 'm-r5@🐼 Jonas', 'm-r6@Someone']);
    await s.check();
  });

  test('Edit is offered for 15 minutes, then gone at the next redraw', async (t) => {
    const now = Date.UTC(2026, 2, 10, 12);
    const w = F.world();
    w.chats[MIRA].messages = [
      F.message({ id: 'e1', sender: F.ME_ID, mine: true, ts: now, status: 1 }),
      F.message({ id: 'e2', ts: now }),
      F.message({ id: 'e3', sender: F.ME_ID, mine: true, kind: 'sticker', body: 'kor:hi\t👋', ts: now }),
      F.message({ id: 'e4', sender: F.ME_ID, mine: true, kind: 'deleted', body: '', ts: now }),
    ];
    const s = await session(t, w, { fixedTime: now + 1000 });
    await openMira(s);
    const tools = () => s.page.$$eval('#msgs .msg', (els) => els.map((e) => [...e.querySelectorAll('.tools [data-act]')].map((b) => b.dataset.act).join(',')));
    assert.deepEqual(await tools(), ['react-pop,reply,edit,delete', 'react-pop,reply,delete', 'react-pop,reply,delete', '']);
    await s.page.clock.setFixedTime(now + 899000);
    await s.changed();
    assert.deepEqual((await tools())[0], 'react-pop,reply,edit,delete');
    await s.page.clock.setFixedTime(now + 900000);
    await s.changed();
    assert.deepEqual((await tools())[0], 'react-pop,reply,delete');
    assert.equal(await s.page.textContent('#m-e4 .bubble'), 'You deleted this message');
    await s.check();
  });

  test('sticker and poll bodies', async (t) => {
    const w = F.world();
    const cases = [
      ['s1', 'sticker', 'kor:party@x9\t🥳', '.sticker', 'assets/sticker/party.webp'],
      ['s2', 'sticker', 'kor:nope\t🥳', '.sticker-text', '🥳'],
      ['s3', 'sticker', '', '.sticker-text', '🙂'],
      ['s4', 'sticker', 'party', '.sticker', 'assets/sticker/party.webp'],
      ['p1', 'poll', '{not json', null, null],
      ['p2', 'poll', JSON.stringify({ q: 'Q?', o: ['a', 'b', 'c'] }), '.poll b', 'Q?'],
    ];
    w.chats[MIRA].messages = cases.map(([id, kind, body]) =>
      F.message({ id, kind, body, reactions: id === 'p2' ? { [F.ME_ID]: 'v:2', aa: 'v:0', bb: 'v:0', cc: '❤️' } : {} }),
    );
    const s = await session(t, w);
    await openMira(s);
    for (const [id, , , sel, want] of cases) {
      if (!sel) {
        assert.equal(await s.page.$eval(`#m-${id} .msg-row`, (e) => e.firstElementChild.className), 'tools', `${id} draws nothing`);
        continue;
      }
      const got = await s.page.$eval(`#m-${id} ${sel}`, (e) => (e.tagName === 'IMG' ? e.getAttribute('src') : e.textContent));
      assert.equal(got, want, id);
    }
    assert.deepEqual(await texts(s.page, '#m-p2 .vote b'), ['2', '0', '1']);
    assert.deepEqual(await s.page.$$eval('#m-p2 .vote', (e) => e.map((x) => x.classList.contains('on'))), [false, false, true]);
    assert.equal(await s.page.locator('#m-p2 .react-chip').count(), 1, 'votes are not chips');
    await s.click('#m-p2 .vote[data-v="1"]');
    assert.deepEqual(s.host.callsOf('react').at(-1), { id: 'p2', emoji: 'v:1' });
    await s.check();
  });

  test('the list follows within 80 px of the bottom, and stays when scrolled up', async (t) => {
    const w = F.world();
    const now = Date.now();
    w.chats[MIRA].messages = Array.from({ length: 60 }, (_, i) => F.message({ id: 'n' + String(i).padStart(4, '0'), body: 'line ' + i, ts: now - (60 - i) * 1000 }));
    const s = await session(t, w);
    await openMira(s);
    const gap = () => s.page.$eval('#msgs', (e) => e.scrollHeight - e.scrollTop - e.clientHeight);
    assert.ok((await gap()) < 1);
    await s.page.$eval('#msgs', (e) => (e.scrollTop = e.scrollHeight - e.clientHeight - 60));
    await sleep(50);
    w.chats[MIRA].messages.push(F.message({ id: 'n9000', body: 'new', ts: now }));
    await s.changed();
    assert.ok((await gap()) < 1, 'followed');
    await s.page.$eval('#msgs', (e) => (e.scrollTop = e.scrollHeight - e.clientHeight - 200));
    await sleep(50);
    const top = await s.page.$eval('#msgs', (e) => e.scrollTop);
    w.chats[MIRA].messages.push(F.message({ id: 'n9001', body: 'newer', ts: now }));
    await s.changed();
    assert.equal(await s.page.$eval('#msgs', (e) => e.scrollTop), top, 'stayed');
    await s.check();
  });

  // A long conversation changes at both ends and now and then in the middle: after each change
  // the rows are in the messages' order, and only new or changed messages get new nodes.
  test('a long conversation keeps the nodes of unchanged messages', async (t) => {
    const w = F.world();
    const now = Date.now();
    // Five minutes and more apart: no message continues a run, so each one's row depends on it alone.
    const at = (i) => now - 200 * 301000 + i * 301000;
    const msg = (i, over = {}) => F.message({ id: 'l' + String(i).padStart(5, '0'), body: 'line ' + i, ts: at(i), ...over });
    const list = () => w.chats[MIRA].messages;
    w.chats[MIRA].messages = Array.from({ length: 130 }, (_, i) => msg(i * 10));
    const s = await session(t, w);
    await openMira(s);
    const steps = [
      ['one added at the end', () => list().push(msg(1300)), 1],
      ['the first dropped', () => list().shift(), 0],
      ['sixty added at the end', () => list().push(...Array.from({ length: 60 }, (_, i) => msg(1310 + i * 10))), 60],
      ['one between two', () => list().splice(70, 0, msg(list()[69].id.slice(1) * 1 + 5)), 1],
      ['one before the first', () => list().unshift(msg(5)), 1],
      ['fifty-five dropped from the top', () => list().splice(0, 55), 0],
      ['one edited in the middle', () => (list()[40] = { ...list()[40], body: 'edited', edited: true }), 1],
    ];
    for (const [name, change, fresh] of steps) {
      await s.page.$$eval('#msgs .msg', (els) => els.forEach((e) => (e.__kept = true)));
      change();
      await s.changed();
      const rows = await s.page.$$eval('#msgs .msg', (els) => els.map((e) => [e.id, !!e.__kept]));
      assert.deepEqual(rows.map((r) => r[0]), list().map((m) => 'm-' + m.id), name + ': order');
      assert.equal(rows.filter((r) => !r[1]).length, fresh, name + ': new nodes');
    }
    await s.check();
  });

  test('composer: limits, Enter, Shift+Enter, input method, reply, edit, draft', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    await s.click('[data-act="tab"][data-tab="here"]');
    assert.equal(await s.page.getAttribute('#compose', 'maxlength'), '500');
    assert.equal(await s.page.getAttribute('#compose', 'placeholder'), 'Post to everyone here');
    await s.page.focus('#compose');
    await s.page.keyboard.insertText('x'.repeat(501));
    assert.equal((await s.page.inputValue('#compose')).length, 500);
    await s.page.fill('#compose', '  hi room  ');
    await s.page.keyboard.press('Enter');
    // The key only starts the call: wait for its answer before looking at what the host got.
    await s.settle();
    assert.deepEqual(s.host.callsOf('send').at(-1), { convo: '#here', kind: 'text', body: 'hi room', replyTo: null });
    assert.equal(s.host.callsOf('typing').length, 0, 'nothing sent while typing in the room');
    await openMira(s);
    assert.equal(await s.page.getAttribute('#compose', 'maxlength'), '2000');
    assert.ok(await s.page.$eval('#send', (b) => b.disabled));
    await s.page.focus('#compose');
    await s.page.keyboard.insertText('y'.repeat(2001));
    assert.equal((await s.page.inputValue('#compose')).length, 2000);
    await s.page.fill('#compose', 'one');
    await s.settle();
    assert.ok(s.host.callsOf('typing').length >= 1);
    assert.deepEqual(s.host.callsOf('typing').at(-1), { convo: MIRA });
    await s.page.keyboard.press('Shift+Enter');
    await s.page.keyboard.type('two');
    assert.equal(await s.page.inputValue('#compose'), 'one\ntwo');
    const sends = s.host.callsOf('send').length;
    await s.page.evaluate(() => {
      const f = document.getElementById('compose');
      f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true }));
    });
    assert.equal(s.host.callsOf('send').length, sends, 'no send while composing');
    // Reply.
    await s.page.hover('#m-a0000002');
    await s.click('#m-a0000002 [data-act="reply"]');
    assert.equal(await s.page.textContent('.compose-bar span'), 'Replying to You: Yes, second floor');
    assert.equal(await s.page.inputValue('#compose'), 'one\ntwo', 'kept');
    await s.page.keyboard.press('Enter');
    await s.settle();
    assert.deepEqual(s.host.callsOf('send').at(-1), { convo: MIRA, kind: 'text', body: 'one\ntwo', replyTo: 'a0000002' });
    assert.equal(await s.page.$('.compose-bar'), null);
    // Edit.
    await s.page.hover('#m-a0000008');
    await s.click('#m-a0000008 [data-act="edit"]');
    assert.equal(await s.page.inputValue('#compose'), 'On my way!');
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'compose');
    await s.page.fill('#compose', ' On my way now ');
    await s.click('#send');
    assert.deepEqual(s.host.callsOf('edit').at(-1), { id: 'a0000008', text: 'On my way now' });
    // Draft kept per conversation.
    await s.page.fill('#compose', 'draft for Mira');
    await s.page.evaluate((id) => openChat(id), GROUP);
    assert.equal(await s.page.inputValue('#compose'), '');
    await openMira(s);
    assert.equal(await s.page.inputValue('#compose'), 'draft for Mira');
    await s.check();
  });

  test('a paste longer than the message can hold says how much fits', async (t) => {
    const s = await session(t, F.world());
    // A paste as the browser delivers it: the paste event, then the text the field takes (the
    // field itself cuts what passes its limit).
    const paste = (text) =>
      s.page.evaluate((x) => {
        const toastEl = document.getElementById('toast');
        toastEl.hidden = true;
        const f = document.getElementById('compose');
        const dt = new DataTransfer();
        dt.setData('text/plain', x);
        const go = f.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
        if (go) {
          const room = f.maxLength - (f.value.length - (f.selectionEnd - f.selectionStart));
          f.setRangeText(x.slice(0, Math.max(0, room)), f.selectionStart, f.selectionEnd, 'end');
          f.dispatchEvent(new Event('input', { bubbles: true }));
        }
        return { said: toastEl.hidden ? null : toastEl.textContent, length: f.value.length };
      }, text);
    const cases = [
      // [where, the field before, selected, pasted length, the sentence or null]
      ['here', '', null, 500, null],
      ['here', '', null, 501, 'A post can be up to 500 characters, so the end of the paste was left out'],
      ['chat', '', null, 2000, null],
      ['chat', '', null, 2001, 'A message can be up to 2,000 characters, so the end of the paste was left out'],
      ['chat', 'x'.repeat(1990), null, 20, 'A message can be up to 2,000 characters, so the end of the paste was left out'],
      // Pasted over a selection, the selected text makes room.
      ['chat', 'x'.repeat(1990), [0, 100], 20, null],
    ];
    for (const [where, before, selected, n, said] of cases) {
      if (where === 'here') await s.page.evaluate(() => goTab('here'));
      else await s.page.evaluate((id) => openChat(id), MIRA);
      await s.page.fill('#compose', before);
      await s.page.focus('#compose');
      if (selected) await s.page.evaluate(([a, b]) => document.getElementById('compose').setSelectionRange(a, b), selected);
      else await s.page.evaluate(() => document.getElementById('compose').setSelectionRange(1e6, 1e6));
      const got = await paste('p'.repeat(n));
      assert.equal(got.said, said, `${where}, ${before.length} typed, ${n} pasted`);
    }
    await s.check();
  });

  test('a send or an edit that fails keeps what was typed, with its reply or edit, and shows the sentence', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    const refuse = (text) => () => {
      throw text;
    };
    const toast = () => s.page.textContent('#toast');
    await s.click('[data-act="tab"][data-tab="chats"]');
    await openMira(s);

    // A refused reply: the text and the reply come back, and the refusal is told.
    s.host.on('send', refuse('Korvane is not responding'));
    await s.page.hover('#m-a0000002');
    await s.click('#m-a0000002 [data-act="reply"]');
    await s.page.fill('#compose', 'see you there');
    await s.page.keyboard.press('Enter');
    await s.settle();
    assert.deepEqual(s.host.callsOf('send').at(-1), { convo: MIRA, kind: 'text', body: 'see you there', replyTo: 'a0000002' });
    assert.equal(await s.page.inputValue('#compose'), 'see you there');
    assert.equal(await s.page.textContent('.compose-bar span'), 'Replying to You: Yes, second floor');
    assert.equal(await toast(), 'Korvane is not responding');
    assert.equal(await s.page.$eval('#send', (b) => b.disabled), false);
    // Sent again once it goes through: the reply goes with it.
    s.host.on('send', () => null);
    await s.page.keyboard.press('Enter');
    await s.settle();
    assert.deepEqual(s.host.callsOf('send').at(-1), { convo: MIRA, kind: 'text', body: 'see you there', replyTo: 'a0000002' });
    assert.equal(await s.page.inputValue('#compose'), '');

    // A refused edit stays an edit of the same message.
    s.host.on('edit', refuse("That message can't be edited any more"));
    await s.page.hover('#m-a0000008');
    await s.click('#m-a0000008 [data-act="edit"]');
    await s.page.fill('#compose', 'On my way now');
    await s.click('#send');
    assert.equal(await s.page.inputValue('#compose'), 'On my way now');
    assert.equal(await s.page.textContent('.compose-bar span'), 'Editing message');
    assert.equal(await toast(), "That message can't be edited any more");
    await s.page.keyboard.press('Escape');

    // Typed again while the send was on its way: the failed text comes first, the new one after
    // it, and no reply is put back over what was typed since.
    s.host.on('send', refuse('Korvane is shutting down'));
    const held = s.host.hold('send');
    await s.page.fill('#compose', 'first');
    await s.page.keyboard.press('Enter');
    while (held.count === 0) await sleep(5);
    await s.page.fill('#compose', 'second');
    held.release();
    await s.settle();
    assert.equal(await s.page.inputValue('#compose'), 'first\nsecond');
    assert.equal(await toast(), 'Korvane is shutting down');

    // Another chat opened while it was on its way: the text waits as the first chat's draft.
    await s.page.fill('#compose', '');
    const away = s.host.hold('send');
    await s.page.fill('#compose', 'for Mira');
    await s.page.keyboard.press('Enter');
    while (away.count === 0) await sleep(5);
    await s.page.evaluate((id) => openChat(id), GROUP);
    away.release();
    await s.settle();
    assert.equal(await s.page.inputValue('#compose'), '');
    await openMira(s);
    assert.equal(await s.page.inputValue('#compose'), 'for Mira');

    // A sticker that fails is told too.
    await s.click('[data-act="stickers"]');
    await s.click('[data-act="pick-tab"][data-v="stickers"]');
    await s.click('.picker [data-act="sticker"][data-v="hi"]');
    assert.equal(await toast(), 'Korvane is shutting down');
    await s.check();
  });

  // The host gives a chat's newest 400 messages: a quote or a search hit for an older one has
  // nothing to scroll to and says so, while one for a message shown scrolls to it without a word.
  test('a quote or a search hit for a message older than the 400 shown says so', async (t) => {
    const NOT_SHOWN = "That message isn't shown here: this chat shows its newest 400 messages";
    const w = F.world();
    const now = Date.now();
    const row = (i) => 'r' + String(i).padStart(7, '0');
    const rows = Array.from({ length: 450 }, (_, i) => F.message({ id: row(i + 1), body: 'line ' + (i + 1), ts: now - (450 - i) * 60000 }));
    rows[448] = { ...rows[448], reply_to: row(200), quote: 'line 200', quote_author: MIRA };
    rows[449] = { ...rows[449], reply_to: row(3), quote: 'line 3', quote_author: MIRA };
    w.chats[MIRA].messages = rows.slice(-400);
    const hit = (i) => ({ convo: MIRA, name: 'Mira', emoji: '🦊', color: 1, id: row(i), body: 'line ' + i, ts: rows[i - 1].ts });
    const s = await session(t, w);
    s.host.on('search', () => ({ people: [], messages: [hit(200), hit(3)] }));
    const toastShown = () => s.page.$eval('#toast', (e) => (e.hidden ? null : e.textContent));
    const hideToast = () => s.page.$eval('#toast', (e) => (e.hidden = true));
    const centred = (id) =>
      s.page.waitForFunction((sel) => {
        const el = document.querySelector(sel);
        const list = document.getElementById('msgs').getBoundingClientRect();
        const r = el && el.getBoundingClientRect();
        return !!r && r.top >= list.top && r.bottom <= list.bottom;
      }, '#m-' + id);
    await s.click('[data-act="tab"][data-tab="chats"]');
    await s.page.fill('#search', 'line');
    await s.page.waitForSelector(`[data-jump="${row(3)}"]`);
    // A hit shown in the chat: it opens there, silently.
    await s.click(`[data-jump="${row(200)}"]`);
    await centred(row(200));
    assert.equal(await s.page.$$eval('#msgs .msg', (els) => els.length), 400);
    assert.equal(await toastShown(), null);
    // A hit older than the rows shown: the chat opens and says why it did not move.
    await s.click(`[data-jump="${row(3)}"]`);
    await s.page.waitForFunction(() => !document.getElementById('toast').hidden);
    assert.equal(await toastShown(), NOT_SHOWN);
    assert.equal(await s.page.$(`#m-${row(3)}`), null);
    await hideToast();
    // The same for quotes: one of a message shown scrolls to it, one of row 3 says so.
    await s.click(`#m-${row(449)} .quote`);
    await centred(row(200));
    assert.equal(await toastShown(), null);
    await s.page.$eval('#msgs', (e) => (e.scrollTop = e.scrollHeight));
    await s.click(`#m-${row(450)} .quote`);
    assert.equal(await toastShown(), NOT_SHOWN);
    assert.equal(await s.page.$$eval('#msgs .msg', (els) => els.length), 400, 'the chat still shows 400 rows');
    await s.check();
  });

  test('"Edited" marks an edited message, never one deleted for everyone; a quote shows what the host holds of it', async (t) => {
    const w = F.world();
    const cases = [
      ['e1', { kind: 'text', edited: true }, 'Edited · '],
      ['d1', { kind: 'deleted', body: '', edited: true, mine: true }, ''],
      ['d2', { kind: 'deleted', body: '', edited: true }, ''],
      ['t1', { kind: 'text' }, ''],
    ];
    w.chats[MIRA].messages = [
      ...cases.map(([id, over]) => F.message({ id, ...over })),
      F.message({ id: 'r1', body: 'an answer', reply_to: 'd2', quote: 'Deleted message', quote_author: MIRA }),
    ];
    const s = await session(t, w);
    await openMira(s);
    for (const [id, , want] of cases) {
      assert.equal(await s.page.$eval(`#m-${id} .meta`, (e) => e.textContent.match(/^(Edited · )?/)[0]), want, id);
    }
    assert.deepEqual(await texts(s.page, '#m-r1 .quote span'), ['Deleted message']);
    await s.check();
  });

  test('delete, timer and sticker picker', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    await openMira(s);
    await s.page.hover('#m-a0000002');
    await s.click('#m-a0000002 [data-act="delete"]');
    assert.deepEqual(await texts(s.page, '.sheet-buttons button'), ['Cancel', 'Delete for everyone', 'Delete for me']);
    await s.click('[data-act="delete-all"]');
    assert.deepEqual(s.host.callsOf('delete').at(-1), { id: 'a0000002', everyone: true });
    await s.page.hover('#m-a0000001');
    await s.click('#m-a0000001 [data-act="delete"]');
    assert.equal(await s.page.textContent('.sheet-text'), 'This removes it from this laptop only.');
    assert.deepEqual(await texts(s.page, '.sheet-buttons button'), ['Cancel', 'Delete for me']);
    await s.click('[data-act="delete-me"]');
    assert.deepEqual(s.host.callsOf('delete').at(-1), { id: 'a0000001', everyone: false });
    w.chats[MIRA].peer.timer = 3600;
    await s.changed();
    assert.ok(await s.page.$eval('[data-act="timer"]', (b) => b.classList.contains('on')));
    await s.click('[data-act="timer"]');
    assert.deepEqual(await texts(s.page, '.timers button.on'), ['1 hour']);
    await s.click('[data-act="set-timer"][data-v="86400"]');
    assert.deepEqual(s.host.callsOf('set_timer').at(-1), { id: MIRA, secs: 86400 });
    await s.click('[data-act="stickers"]');
    await s.click('[data-act="pick-tab"][data-v="stickers"]');
    assert.equal(await s.page.locator('.pick-sticker').count(), 18);
    await s.click('[data-act="sticker"][data-v="cool"]');
    assert.deepEqual(s.host.callsOf('send').at(-1), { convo: MIRA, kind: 'sticker', body: 'kor:cool\t😎', replyTo: null });
    assert.equal(await s.page.$('.picker'), null);
    await s.click('[data-act="stickers"]');
    await s.click('[data-act="pick-tab"][data-v="emoji"]');
    await s.page.fill('#compose', 'ab');
    await s.page.evaluate(() => document.getElementById('compose').setSelectionRange(1, 2));
    await s.click('.pick-emoji[data-v="😀"]');
    assert.equal(await s.page.inputValue('#compose'), 'a😀');
    assert.ok(await s.page.$('.picker'), 'stays open');
    await s.click('.convo-head');
    assert.equal(await s.page.$('.picker'), null, 'a click outside closes it');
    await s.check();
  });

  test('reactions: the quick strip sends one and closes; chips group by emoji', async (t) => {
    const w = F.world();
    w.chats[MIRA].messages[0].reactions = { a: '❤️', b: '❤️', c: '🦖', [F.ME_ID]: '👍' };
    const s = await session(t, w);
    await openMira(s);
    assert.deepEqual(
      await s.page.$$eval('#m-a0000001 .react-chip', (e) => e.map((x) => (x.querySelector('img') ? x.querySelector('img').getAttribute('src') : x.textContent) + '|' + (x.querySelector('b') ? x.querySelector('b').textContent : ''))),
      ['assets/reaction/0.webp|2', '🦖|', 'assets/reaction/1.webp|'],
    );
    await s.page.hover('#m-a0000001');
    await s.click('#m-a0000001 [data-act="react-pop"]');
    assert.equal(await s.page.locator('.react-pop button').count(), 6);
    const pop = await s.page.$eval('.react-pop', (e) => e.getBoundingClientRect().toJSON());
    assert.ok(pop.left >= 8 && pop.top >= 8);
    await s.click('.react-pop [data-v="😂"]');
    assert.deepEqual(s.host.callsOf('react').at(-1), { id: 'a0000001', emoji: '😂' });
    assert.equal(await s.page.$('.react-pop'), null);
    await s.check();
  });

  test('chat menu variants', async (t) => {
    const w = F.world();
    // The shell's own items: extras.js adds its find item (features/extras.test.mjs).
    const s = await session(t, w, { emptyFeatures: ['extras'] });
    const menuOf = async (id) => {
      await s.page.evaluate((x) => openChat(x), id);
      await s.click('.convo-head [data-act="chat-menu"]');
      const items = await texts(s.page, '.menu-item');
      await s.page.keyboard.press('Escape');
      return items;
    };
    assert.deepEqual(await menuOf(MIRA), ['Start a game', 'Pin', 'Archive', 'Clear chat', 'Block']);
    assert.deepEqual(await menuOf(GROUP), ['Members', 'Edit name and emoji', 'Start a game', 'Pin', 'Archive', 'Clear chat', 'Leave group']);
    w.chats[GROUP].group.admin = MIRA;
    w.snapshot.chats[1].pinned = true;
    w.snapshot.chats[1].archived = true;
    await s.changed();
    assert.deepEqual(await menuOf(GROUP), ['Members', 'Start a game', 'Unpin', 'Unarchive', 'Clear chat', 'Leave group']);
    await s.click('.convo-head [data-act="chat-menu"]');
    await s.click('.menu-item:has-text("Clear chat")');
    await s.click('[data-act="clear-now"]');
    assert.deepEqual(s.host.callsOf('clear_chat').at(-1), { id: GROUP });
    await s.check();
  });

  test('a refusal shows its sentence in the toast, and nothing claims success over it', async (t) => {
    const GONE = "That chat doesn't exist.";
    const NO_MESSAGE = "That message doesn't exist.";
    const w = F.world();
    const s = await session(t, w);
    const toastSays = (text) => s.page.waitForFunction((x) => {
      const el = document.getElementById('toast');
      return !el.hidden && el.textContent === x;
    }, text);
    s.host.on('send', () => {
      throw GONE;
    });
    await openMira(s);
    await s.page.fill('#compose', 'anyone there?');
    await s.page.keyboard.press('Enter');
    await toastSays(GONE);
    assert.deepEqual(s.host.callsOf('send').at(-1), { convo: MIRA, kind: 'text', body: 'anyone there?', replyTo: null });
    await screenshot(s.page, 'chat-refused-send');
    s.host.on('react', () => {
      throw NO_MESSAGE;
    });
    await s.page.hover('#m-a0000002');
    await s.click('#m-a0000002 [data-act="react-pop"]');
    await s.click('.react-pop [data-act="react"]');
    await toastSays(NO_MESSAGE);
    // A refused pin says why instead of "Pinned".
    s.host.on('set_flag', () => {
      throw GONE;
    });
    await s.click('.convo-head [data-act="chat-menu"]');
    await s.click('.menu-item:has-text("Pin")');
    await toastSays(GONE);
    assert.equal(s.host.callsOf('set_flag').length, 1);
    await s.check();
  });

  test('a change the program could not save is told, and reading still opens the chat', async (t) => {
    const FULL = "Korvane couldn't save that: the disk is full.";
    const w = F.world();
    const s = await session(t, w);
    const toastSays = (text) => s.page.waitForFunction((x) => {
      const el = document.getElementById('toast');
      return !el.hidden && el.textContent === x;
    }, text);
    for (const name of ['open_chat', 'delete', 'clear_chat']) {
      s.host.on(name, () => {
        throw FULL;
      });
    }
    // The chat opens and shows its messages; only its reading was not kept.
    await openMira(s);
    await toastSays(FULL);
    assert.ok(await s.page.$('#compose'));
    await s.page.evaluate(() => {
      document.getElementById('toast').hidden = true;
    });
    await s.page.hover('#m-a0000002');
    await s.click('#m-a0000002 [data-act="delete"]');
    await s.click('[data-act="delete-all"]');
    await toastSays(FULL);
    await s.page.evaluate(() => {
      document.getElementById('toast').hidden = true;
    });
    await s.click('.convo-head [data-act="chat-menu"]');
    await s.click('.menu-item:has-text("Clear chat")');
    await s.click('[data-act="clear-now"]');
    await toastSays(FULL);
    assert.deepEqual(s.host.callsOf('clear_chat').at(-1), { id: MIRA });
    // Leaving is not claimed either.
    s.host.on('leave_group', () => {
      throw FULL;
    });
    await s.page.evaluate((id) => openChat(id), GROUP);
    await s.page.evaluate(() => {
      document.getElementById('toast').hidden = true;
    });
    await s.click('.convo-head [data-act="chat-menu"]');
    await s.click('.menu-item:has-text("Leave group")');
    await s.click('[data-act="leave-now"]');
    await toastSays(FULL);
    assert.deepEqual(s.host.callsOf('leave_group').at(-1), { id: GROUP });
    await s.check();
  });

  test('header lines and placeholders', async (t) => {
    const w = F.world();
    w.chats[MIRA].reachable = true;
    w.chats[MIRA].hops = 3;
    const s = await session(t, w);
    await openMira(s);
    assert.equal(await s.page.textContent('.convo-head .head-text span'), 'Reachable through the mesh, 3 hops');
    assert.equal(await s.page.getAttribute('#compose', 'placeholder'), 'Message');
    w.chats[MIRA].reachable = false;
    w.chats[MIRA].typing = true;
    await s.changed();
    assert.equal(await s.page.textContent('.convo-head .head-text span'), 'typing…');
    assert.equal(await s.page.textContent('#typing-line'), 'Mira is typing…');
    assert.equal(await s.page.getAttribute('#compose', 'placeholder'), 'Message (sends when you meet)');
    w.chats[GROUP].group.active = false;
    await s.page.evaluate((id) => openChat(id), GROUP);
    assert.equal(await s.page.textContent('.convo-head .head-text span'), "You're no longer in this group");
    assert.equal(await s.page.getAttribute('#compose', 'placeholder'), 'You left this group');
    assert.ok(await s.page.$eval('#compose', (f) => f.disabled));
    await s.check();
  });

  // Out of a group the user either left or was removed by its admin (the view says which): the
  // composer says so, and neither the chat menu, the chat list's row menu nor the members sheet
  // offers to leave it, while its chat can still be cleared.
  test('out of a group, left or removed: the composer says which, and nothing offers to leave it', async (t) => {
    const w = F.world();
    const s = await session(t, w, { emptyFeatures: ['extras'] });
    const menu = async (selector) => {
      await s.page.$eval(selector, (b) => b.click());
      const items = await texts(s.page, '.menu-item');
      await s.page.keyboard.press('Escape');
      return items;
    };
    for (const [removed, placeholder] of [
      [false, 'You left this group'],
      [true, 'You were removed from this group'],
    ]) {
      w.chats[GROUP].group.active = false;
      w.chats[GROUP].group.removed = removed;
      w.snapshot.chats.find((c) => c.id === GROUP).active = false;
      await s.page.evaluate(() => goTab('chats'));
      await s.page.evaluate((id) => openChat(id), GROUP);
      await s.changed();
      assert.equal(await s.page.textContent('.convo-head .head-text span'), "You're no longer in this group", placeholder);
      assert.equal(await s.page.getAttribute('#compose', 'placeholder'), placeholder);
      assert.deepEqual(await menu('.convo-head [data-act="chat-menu"]'), ['Members', 'Start a game', 'Pin', 'Archive', 'Clear chat'], placeholder);
      await s.page.$eval('.convo-head .icon-btn[data-act="members"]', (b) => b.click());
      assert.deepEqual(await texts(s.page, '.sheet-buttons button'), [], placeholder);
      await s.page.evaluate(() => closeSheet());
      // From the list, with another chat open: the list's entry says it.
      await openMira(s);
      assert.deepEqual(await menu(`#chat-rows .chat-row[data-id="${GROUP}"] [data-act="row-menu"]`), ['Members', 'Start a game', 'Pin', 'Archive', 'Clear chat'], placeholder);
    }
    assert.equal(s.host.callsOf('leave_group').length, 0);
    // Still in it, it is offered again.
    w.snapshot.chats.find((c) => c.id === GROUP).active = true;
    await s.changed();
    assert.deepEqual(await menu(`#chat-rows .chat-row[data-id="${GROUP}"] [data-act="row-menu"]`), ['Members', 'Start a game', 'Pin', 'Archive', 'Clear chat', 'Leave group']);
    await s.check();
  });

  test('a group says "Someone is typing…", as its header does', async (t) => {
    const w = F.world();
    w.chats[GROUP].typing = true;
    const s = await session(t, w);
    await s.page.evaluate((id) => openChat(id), GROUP);
    assert.equal(await s.page.textContent('.convo-head .head-text span'), 'someone is typing…');
    assert.equal(await s.page.textContent('#typing-line'), 'Someone is typing…');
    await s.check();
  });

  test('a group the user left: the emoji and sticker toggle is off with the text field, and no sticker goes out', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    await s.page.evaluate((id) => openChat(id), GROUP);
    await s.click('[data-act="stickers"]');
    await s.page.waitForSelector('.picker');
    w.chats[GROUP].group.active = false;
    await s.changed();
    assert.equal(await s.page.$('.picker'), null, 'the open picker closes');
    assert.ok(await s.page.$eval('[data-act="stickers"]', (b) => b.disabled));
    assert.ok(await s.page.$eval('#compose', (f) => f.disabled));
    // It looks off too: faint, and a pointer over it lights nothing up.
    await s.page.hover('[data-act="stickers"]');
    const look = await s.page.$eval('[data-act="stickers"]', (b) => {
      const probe = document.createElement('i');
      probe.style.color = 'var(--ink-3)';
      document.body.appendChild(probe);
      const faint = getComputedStyle(probe).color;
      probe.remove();
      const cs = getComputedStyle(b);
      return { color: cs.color, faint, background: cs.backgroundColor };
    });
    assert.equal(look.color, look.faint, 'the toggle in the faint text colour');
    assert.equal(look.background, 'rgba(0, 0, 0, 0)', 'no hover background');
    await screenshot(s.page, 'layout-chat-left-group');
    await s.page.click('[data-act="stickers"]', { force: true });
    assert.equal(await s.page.$('.picker'), null, 'a click on the disabled toggle opens nothing');
    // Even an action that arrives anyway sends nothing into the group.
    await s.page.evaluate(() => ACTIONS.stickers());
    assert.equal(await s.page.$('.picker'), null);
    await s.page.evaluate(() => ACTIONS.sticker({ dataset: { v: 'hi' } }));
    await s.settle();
    assert.deepEqual(s.host.callsOf('send'), []);
    await s.check();
  });
});

describe('conversation layout', { skip }, () => {
  for (const v of SIZES) {
    test(`headers hold their texts on one line, and a row's More button leaves its time and count alone, at ${sizeName(v)}`, async (t) => {
      const w = F.world();
      const long = 'Mira Wellington-Abernathy of the Lighthouse';
      w.snapshot.chats[0] = { ...w.snapshot.chats[0], name: long, unread: 128 };
      w.chats[MIRA].peer.name = long;
      w.chats[MIRA].reachable = false;
      const s = await session(t, w, { viewport: v });
      await s.page.evaluate(() => goTab('chats'));
      // The kinds segment keeps its three buttons and their counts inside the list.
      assert.deepEqual(await escapees(s.page, '.kinds'), [], 'the kinds segment holds its buttons');
      assert.ok(inside(await box(s.page, '.kinds'), await box(s.page, '.chat-list')), 'the kinds segment inside the list');
      for (const id of [MIRA, GROUP]) {
        await s.page.evaluate((x) => openChat(x), id);
        await s.page.waitForSelector('#msgs .msg');
        assert.deepEqual(await escapees(s.page, '.convo-head'), [], `${id}: nothing leaves the header`);
        const sub = await s.page.$eval('.convo-head .head-text > span', (e) => ({ height: e.getBoundingClientRect().height, line: parseFloat(getComputedStyle(e).lineHeight), cut: e.scrollWidth > e.clientWidth, overflow: getComputedStyle(e).textOverflow }));
        assert.ok(sub.height <= sub.line + 0.5, `${id}: the subtitle is one line (${sub.height} px for a ${sub.line} px line)`);
        if (sub.cut) assert.equal(sub.overflow, 'ellipsis', `${id}: a long subtitle ends in an ellipsis`);
        assert.ok(inside(await box(s.page, '.convo-head'), await box(s.page, '#convo')), `${id}: the header inside the conversation`);
      }
      await screenshot(s.page, `layout-chat-group-${v.width}`);
      await s.page.evaluate((x) => openChat(x), MIRA);
      await s.page.waitForSelector('#msgs .msg');
      assert.equal(await s.page.textContent('.convo-head .head-text > span'), 'Not in range: messages wait and send when you meet');
      // The empty text field is one line high, however long its placeholder; the placeholder is cut.
      const field = await s.page.$eval('#compose', (f) => {
        const cs = getComputedStyle(f);
        const px = (x) => parseFloat(x) || 0;
        const line = px(cs.lineHeight) + px(cs.paddingTop) + px(cs.paddingBottom) + px(cs.borderTopWidth) + px(cs.borderBottomWidth);
        return { height: f.getBoundingClientRect().height, line: Math.max(line, px(cs.minHeight)), placeholder: f.placeholder };
      });
      assert.equal(field.placeholder, 'Message (sends when you meet)');
      assert.ok(field.height <= field.line + 0.5, `an empty field of ${field.height} px for a line of ${field.line} px`);
      // The room's header too.
      await s.page.evaluate(() => goTab('here'));
      await s.page.waitForSelector('#m-c0000001');
      assert.deepEqual(await escapees(s.page, '.convo-head'), [], 'room: nothing leaves the header');
      await s.page.evaluate(() => goTab('chats'));
      await s.page.evaluate((x) => openChat(x), MIRA);
      await s.page.waitForSelector('#msgs .msg');
      await s.page.hover(`.chat-row[data-id="${MIRA}"]`);
      const more = await box(s.page, `.chat-row[data-id="${MIRA}"] .more`);
      assert.ok(more.width > 0, 'More shows on hover');
      for (const part of ['time', '.count']) {
        const b = await box(s.page, `.chat-row[data-id="${MIRA}"] ${part}`);
        assert.ok(b.width > 0 && !overlap(b, more), `More leaves the ${part} alone: ${JSON.stringify({ b, more })}`);
        assert.ok(inside(b, await box(s.page, `.chat-row[data-id="${MIRA}"]`)), `the ${part} inside its row`);
      }
      await screenshot(s.page, `layout-chat-person-${v.width}`);
      await s.check();
    });
  }
});
