// Peers' texts drawn on every core screen: markup, quotes, direction marks, very long names, lone
// surrogates, broken sticker and poll bodies, odd ids and a snapshot with missing module parts.
// Nothing the page did not write may appear, and no page error.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { session, skip } from './session.mjs';
import { screenshot } from './harness.mjs';
import { SIZES, sizeName } from './boxes.mjs';
import * as F from './fixtures.mjs';

const EVIL = [
  '<x-evil></x-evil><img src=x onerror="window.__pwned=1">',
  '"><b class="evil">b</b>',
  "'><svg onload=window.__pwned=1>",
  '\u202Eevil\u202C \u200F',
  'x'.repeat(10240),
  'lone \uD800 surrogate \uDFFF',
  '</textarea><script>window.__pwned=1</script>',
];
const ODD_ID = '"><x-evil id=x>';

function hostileWorld() {
  const w = F.world();
  const now = Date.now();
  const people = EVIL.map((e, i) => F.peer({ id: 'e' + String(i).padStart(15, '0'), name: e, status: EVIL[(i + 1) % EVIL.length], emoji: EVIL[(i + 2) % EVIL.length], color: i ? 'red' : 1e12, interests: [e, 'music'] }));
  people.push(F.peer({ id: ODD_ID, name: EVIL[0] }));
  w.people = people;
  w.snapshot.me.name = EVIL[0];
  w.snapshot.me.status = EVIL[1];
  w.snapshot.radio = EVIL[6];
  w.snapshot.nearby = people.map((p, i) => ({ ...p, hops: i % 3, rssi: i % 2 ? null : -60, proximity: EVIL[i % EVIL.length] }));
  w.snapshot.ext = null;
  w.snapshot.key = [EVIL[0], '🐶'];
  w.snapshot.id = EVIL[1];
  w.snapshot.chats = people.map((p, i) =>
    F.chatEntry({ id: p.id, name: p.name, emoji: p.emoji, snippet: EVIL[(i + 3) % EVIL.length], unread: EVIL[0], status: EVIL[1], mine: true, group: i === 2, request: i === 1 }),
  );
  const messages = [
    ...EVIL.map((e, i) => F.message({ id: 'h' + i, body: e, sender: people[i].id, reactions: { a: e, b: '<b class="evil">', c: 'v:<x-evil>' }, quote: e, reply_to: ODD_ID, quote_author: e })),
    F.message({ id: ODD_ID, body: EVIL[1] }),
    F.message({ id: 'st1', kind: 'sticker', body: EVIL[0] }),
    F.message({ id: 'st2', kind: 'sticker', body: 'kor:<x-evil>@\t' + EVIL[1] }),
    F.message({ id: 'st3', kind: 'sticker', body: '\t' }),
    F.message({ id: 'po1', kind: 'poll', body: JSON.stringify({ q: EVIL[0], o: [EVIL[1], { a: 1 }, null, 7] }) }),
    F.message({ id: 'po2', kind: 'poll', body: JSON.stringify({ q: { x: EVIL[0] }, o: EVIL[1] }) }),
    F.message({ id: 'po3', kind: 'poll', body: '[1,2]' }),
    F.message({ id: 'po4', kind: 'poll', body: 'null' }),
    F.message({ id: 'me1', kind: 'image', body: JSON.stringify({ thumb: '"><x-evil>' }) }),
    F.message({ id: 'me2', kind: 'file', body: JSON.stringify({ name: EVIL[0] }) }),
    F.message({ id: 'me3', kind: 'voice', body: '{"dur":"<b>"}' }),
    F.message({ id: 'sy1', kind: 'sys', body: EVIL[0] }),
    F.message({ id: 'un1', kind: EVIL[1], body: EVIL[2], ts: now }),
  ];
  const names = Object.fromEntries(people.map((p) => [p.id, p.name]));
  for (const p of people) {
    w.chats[p.id] = F.chatView({ id: p.id, peer: p, messages, names, safety: [EVIL[0], '🐶'], typing: true, request: true });
  }
  w.snapshot.chats.push(F.chatEntry({ id: 'g:evil', name: EVIL[0], group: true, snippet: EVIL[1] }));
  w.chats['g:evil'] = F.groupView(
    { id: 'g:evil', peer: { ...people[2], id: 'g:evil' }, messages, names },
    { members: people, admin: EVIL[1] },
  );
  w.chats[F.ROOM] = F.chatView({ id: F.ROOM, peer: null, messages, names });
  return w;
}

const count = (page) =>
  page.evaluate(() => ({
    evil: document.querySelectorAll('x-evil, .evil, [onerror], [onload], svg, script:not([src])').length,
    pwned: window.__pwned === 1,
  }));

describe('hostile texts', { skip }, () => {
  test('every core screen draws them as text', async (t) => {
    const w = hostileWorld();
    const s = await session(t, w);
    s.host.on('search', () => ({ people: w.people, messages: w.chats[F.ROOM].messages.map((m) => ({ ...m, convo: ODD_ID })) }));
    const screens = {
      radar: async () => {},
      person: () => s.page.evaluate((id) => showPerson(id), 'e000000000000000'),
      oddPerson: () => s.page.evaluate((id) => showPerson(id), ODD_ID),
      chats: () => s.page.evaluate(() => goTab('chats')),
      convo: () => s.page.evaluate((id) => openChat(id), 'e000000000000001'),
      oddConvo: () => s.page.evaluate((id) => openChat(id, id), ODD_ID),
      reply: async () => {
        await s.page.evaluate((id) => openChat(id), 'e000000000000001');
        await s.page.evaluate(() => {
          ui.reply = 'h0';
          renderConvo(keepComposer());
        });
      },
      menu: () => s.page.click('.convo-head [data-act="chat-menu"]'),
      react: () => s.page.$eval('#m-h0 [data-act="react-pop"]', (b) => b.click()),
      jump: () => s.page.$eval('#m-h0 [data-act="jump"]', (b) => b.click()),
      group: () => s.page.evaluate((id) => openChat(id), 'g:evil'),
      members: () => s.page.$eval('.convo-head .icon-btn[data-act="members"]', (b) => b.click()),
      addPeople: () => s.page.$eval('.sheet-buttons [data-act="add-people"]', (b) => b.click()),
      search: async () => {
        await s.page.evaluate(() => goTab('chats'));
        await s.page.fill('#search', '<x-evil>');
        await s.page.waitForSelector('#chat-rows .section');
      },
      room: () => s.page.evaluate(() => goTab('here')),
      profile: () => s.page.evaluate(() => goTab('profile')),
      privacy: async () => {
        w.people[0].blocked = true;
        await s.page.evaluate(() => closeSheet());
        await s.page.evaluate(() => goTab('settings'));
        await s.click('[data-act="settings"][data-v="privacy"]');
      },
      about: async () => {
        await s.click('[data-act="settings"][data-v=""]');
        await s.click('[data-act="settings"][data-v="about"]');
      },
      newGroup: async () => {
        await s.page.evaluate(() => goTab('chats'));
        await s.click('[data-act="new-group"]');
      },
    };
    for (const [name, open] of Object.entries(screens)) {
      await open();
      await s.changed();
      assert.deepEqual(await count(s.page), { evil: 0, pwned: false }, name);
      await screenshot(s.page, 'hostile-' + name);
    }
    // The long name reaches the page whole, as text.
    assert.ok(await s.page.evaluate((n) => document.body.textContent.includes(n), 'x'.repeat(10240)));
    await s.check();
  });

  test('the welcome form with a hostile stored profile', async (t) => {
    const w = hostileWorld();
    w.snapshot = F.snapshot({ onboarded: false, ext: undefined, me: { name: EVIL[0], status: EVIL[1], emoji: EVIL[2], color: 'x', gender: EVIL[0], interests: 'music', visible: 'yes' } });
    const s = await session(t, w);
    assert.deepEqual(await count(s.page), { evil: 0, pwned: false });
    assert.equal(await s.page.inputValue('#f-name'), EVIL[0]);
    await s.check();
  });
});

// Names a peer chose, each drawn in the chat list, the conversation (its head, a file's bubble, a
// quote's author), a group's sender lines and the person's sheet. A file's name is in its body as
// the back end keeps it: an HTML one made safe on arrival, and one with direction controls as a
// row kept before they were dropped on arrival. Whatever is drawn has no control or hidden format
// character, and a file shows the name its Save offers (the back end's `name`).
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u180e\u200b\u200e\u200f\u202a-\u202e\u2060-\u2064\u2066-\u206f\ufeff\ufff9-\ufffb]/u;
const NAME_ROWS = [
  { label: 'override', name: 'tide\u202Etxt.exe', shown: 'tidetxt.exe' },
  { label: 'isolates', name: '\u2066a\u2067b\u2068c\u2069.pdf', shown: 'abc.pdf' },
  { label: 'marks', name: 'a\u200Eb\u200Fc.txt', shown: 'abc.txt' },
  { label: 'embedding and invisible', name: 'x\u202Bq\u202C\u200B\u2060\uFEFF.doc', shown: 'xq.doc' },
  { label: 'HTML', name: '<b class="evil">Eve</b>.html', shown: '<b class="evil">Eve</b>.html', file: '_b class=_evil__Eve__b_.html' },
  { label: '184 characters as kept', name: 'n'.repeat(116) + '.pdf', shown: 'n'.repeat(116) + '.pdf' },
];

// The lines the program writes around a peer's name, as an older build or a peer left them: the
// name with its direction controls and hidden characters still in it. Drawn raw, "Kite left" read
// "Kitetfel xleader".
const KITE = 'Kite\u202Eredael\u2066x\u2069\u200F';
const KITE_SHOWN = 'Kiteredaelx';
const SYSTEM_LINES = [
  ' set messages to disappear after 5 minutes',
  ' left',
  ' joined',
  'Chess · Ann invited # to play',
  'Chess · # declined the invitation · game closed',
  ' renamed the group to # trip',
].map((line) => (line.includes('#') ? line : '#' + line));

// A peer's file in its chat, and the user's reply quoting it.
function fileAndReply(chat, fid, reply, name) {
  return [
    F.message({ id: fid, convo: chat, sender: chat, kind: 'file', body: JSON.stringify({ fid, name, size: 2048, sha: 'a'.repeat(64) }) }),
    F.message({ id: reply, convo: chat, sender: F.ME_ID, mine: true, body: 'this one?', reply_to: fid, quote: name, quote_author: chat }),
  ];
}

function namesWorld() {
  const w = F.world();
  const group = 'g:00000000000000bb';
  const people = NAME_ROWS.map((r, i) => F.peer({ id: 'd' + String(i).padStart(15, '0'), name: r.name, emoji: '🦊' }));
  w.people = people;
  w.snapshot.nearby = people.map((p) => F.nearby(p));
  w.snapshot.chats = NAME_ROWS.map((r, i) => F.chatEntry({ id: people[i].id, name: r.name, snippet: r.file ?? r.name }));
  w.snapshot.chats.push(F.chatEntry({ id: group, name: NAME_ROWS[0].name, group: true, snippet: 'hi' }));
  w.snapshot.ext.media = { done: NAME_ROWS.map((r, i) => 'f' + i + 'file000'), gone: [], progress: {} };
  const names = Object.fromEntries(people.map((p) => [p.id, '🦊 ' + p.name]));
  NAME_ROWS.forEach((r, i) => {
    const id = people[i].id;
    const fid = 'f' + i + 'file000';
    w.chats[id] = F.chatView({
      id,
      peer: people[i],
      names: { [F.ME_ID]: 'You', ...names },
      messages: [
        ...fileAndReply(id, fid, 'q' + i, r.file ?? r.name),
        // A reply to a message this desktop never got: the view points it nowhere.
        F.message({ id: 'n' + i, convo: id, sender: id, body: 'and that?', reply_to: null, quote: 'never came here', quote_author: id }),
      ],
    });
  });
  w.chats[group] = F.groupView(
    {
      id: group,
      peer: { ...people[0], id: group, name: NAME_ROWS[0].name },
      names: { [F.ME_ID]: 'You', ...names },
      messages: [
        ...people.map((p, i) => F.message({ id: 'g' + i, convo: group, sender: p.id, body: 'hello' })),
        ...SYSTEM_LINES.map((line, i) => F.message({ id: 's' + i, convo: group, sender: F.ME_ID, mine: true, status: 11, kind: 'sys', body: line.replaceAll('#', KITE) })),
      ],
    },
    { members: people },
  );
  return { w, people, group };
}

// Every text and every title or label drawn, with what holds a hidden character.
const hiddenDrawn = (page) =>
  page.evaluate((source) => {
    const hidden = new RegExp(source, 'u');
    const found = [];
    const texts = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    // The page's own markup leaves line breaks between elements.
    for (let n = texts.nextNode(); n; n = texts.nextNode()) if (hidden.test(n.data.replace(/[\t\n\r]/g, ''))) found.push(JSON.stringify(n.data));
    for (const el of document.querySelectorAll('[title], [aria-label], [placeholder]')) {
      for (const a of ['title', 'aria-label', 'placeholder']) if (hidden.test(el.getAttribute(a) || '')) found.push(`${a}=${JSON.stringify(el.getAttribute(a))}`);
    }
    return found;
  }, HIDDEN.source);

describe('names', { skip }, () => {
  test('names are drawn without direction or hidden characters, and a file shows the name it is saved under', async (t) => {
    const { w, people, group } = namesWorld();
    const s = await session(t, w);
    s.host.on('ext', (args) => {
      if (args.module === 'media' && args.action === 'name') return (NAME_ROWS[Number(args.args.fid[1])].file ?? NAME_ROWS[Number(args.args.fid[1])].shown);
      if (args.module === 'media' && args.action === 'save') return null;
      throw 'unknown module ' + args.module;
    });
    s.host.on('dialog:save', () => '/home/u/Downloads/x');
    const text = (selector) => s.page.$eval(selector, (e) => e.textContent);

    await s.page.evaluate(() => goTab('chats'));
    await s.settle();
    assert.deepEqual(await hiddenDrawn(s.page), [], 'chat list');
    for (const [i, r] of NAME_ROWS.entries()) {
      const row = `#chat-rows .chat-row[data-id="${people[i].id}"]`;
      assert.equal(await text(`${row} .row-top b`), r.shown, `${r.label}: chat list name`);
      assert.equal(await text(`${row} .snippet`), r.file ?? r.shown, `${r.label}: chat list line`);
    }

    for (const [i, r] of NAME_ROWS.entries()) {
      const fileShown = r.file ?? r.shown;
      await s.page.evaluate((id) => openChat(id), people[i].id);
      await s.page.waitForSelector(`#m-f${i}file000`);
      await s.settle();
      assert.deepEqual(await hiddenDrawn(s.page), [], `${r.label}: conversation`);
      assert.equal(await text('.convo-head .name-btn'), r.shown, `${r.label}: head`);
      assert.equal(await text(`#m-f${i}file000 .md-info b`), fileShown, `${r.label}: bubble`);
      assert.equal(await s.page.$eval(`#m-f${i}file000 .md-info b`, (e) => e.title), fileShown, `${r.label}: bubble title`);
      assert.equal(await text(`#m-q${i} .quote b`), '🦊 ' + r.shown, `${r.label}: quote author`);
      assert.equal(await text(`#m-q${i} .quote span`), fileShown, `${r.label}: quote`);
      assert.deepEqual(
        await s.page.$eval(`#m-n${i} .quote`, (e) => [e.tagName, e.dataset.act ?? null, e.textContent]),
        ['DIV', null, '🦊 ' + r.shown + 'never came here'],
        `${r.label}: a quote of a message never held here names its author and jumps nowhere`,
      );
      await s.click(`#m-f${i}file000 [data-act="media-save"]`);
      assert.deepEqual(s.host.callsOf('dialog:save').at(-1), { defaultPath: fileShown, title: 'Save file' }, `${r.label}: saved as shown`);

      await s.page.evaluate((id) => showPerson(id), people[i].id);
      await s.page.waitForSelector('#sheet .person-head h2');
      await s.settle();
      assert.deepEqual(await hiddenDrawn(s.page), [], `${r.label}: person sheet`);
      assert.equal(await text('#sheet .person-head h2'), r.shown, `${r.label}: person sheet`);
      await s.page.evaluate(() => closeSheet());
    }

    await s.page.evaluate((id) => openChat(id), group);
    await s.page.waitForSelector('#m-g0');
    await s.settle();
    assert.deepEqual(await hiddenDrawn(s.page), [], 'group');
    assert.equal(await text('.convo-head .name-btn'), NAME_ROWS[0].shown, 'group name');
    assert.deepEqual(await s.page.$$eval('#msgs .sender', (els) => els.map((e) => e.textContent)), NAME_ROWS.map((r) => '🦊 ' + r.shown), 'senders');
    assert.deepEqual(await s.page.$$eval('#msgs .sys-line', (els) => els.map((e) => e.textContent)), SYSTEM_LINES.map((line) => line.replaceAll('#', KITE_SHOWN)), 'system lines');
    await s.page.$eval('.convo-head .icon-btn[data-act="members"]', (b) => b.click());
    await s.settle();
    assert.deepEqual(await hiddenDrawn(s.page), [], 'members');
    await s.check();
  });

  // Each name as a peer's announcement may hold it (an older build kept it so), its bubble, a reply
  // quoting it and its chat's line in the list. Wherever the name is cut, the type Save gives the
  // file (the back end's `name`: the kept name) is inside what is shown of it.
  test('a file\'s name keeps the type it is saved as in view, at both window sizes', async (t) => {
    const rows = [
      { label: 'Braille blanks', name: 'harbour-map.pdf' + '\u2800'.repeat(40) + '.desktop', saved: 'harbour-map.pdf .desktop' },
      { label: 'no-break spaces', name: 'invoice.pdf' + '\u00A0'.repeat(30) + '.exe', saved: 'invoice.pdf .exe' },
      // Kept on arrival as 116 letters and the extension; a row kept before that holds all 180.
      { label: '180 characters', name: 'n'.repeat(176) + '.exe', saved: 'n'.repeat(116) + '.exe', shown: 'n'.repeat(176) + '.exe' },
      { label: 'two extensions', name: 'quarterly-report-for-the-garden-committee.pdf.exe', saved: 'quarterly-report-for-the-garden-committee.pdf.exe' },
      { label: 'an override', name: 'invoice\u202Efdp.exe', saved: 'invoicefdp.exe' },
    ];
    const w = F.world();
    const people = rows.map((r, i) => F.peer({ id: 'c' + String(i).padStart(15, '0'), name: 'Mira', emoji: '🦊' }));
    w.people = people;
    w.snapshot.chats = rows.map((r, i) => F.chatEntry({ id: people[i].id, name: 'Mira', snippet: r.name, kind: 'file', mine: false }));
    w.snapshot.ext.media = { done: rows.map((r, i) => 'x' + i + 'file000'), gone: [], progress: {} };
    rows.forEach((r, i) => {
      const id = people[i].id;
      w.chats[id] = F.chatView({ id, peer: people[i], messages: fileAndReply(id, 'x' + i + 'file000', 'r' + i, r.name) });
    });
    const s = await session(t, w);
    s.host.on('ext', (args) => {
      if (args.module === 'media' && args.action === 'name') return rows[Number(args.args.fid[1])].saved;
      throw 'unknown module ' + args.module;
    });
    // Where the end of the text below the element shows: null when `end` is inside every box that
    // clips it (the element's own and each ancestor's that hides what overflows) and the window.
    const endShown = (selector, end) =>
      s.page.$eval(
        selector,
        (el, tail) => {
          const nodes = [];
          let text = '';
          const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
          for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            nodes.push([n, text.length]);
            text += n.data;
          }
          if (!text.endsWith(tail)) return `${JSON.stringify(text)} does not end in ${tail}`;
          const at = (i) => {
            const [node, start] = nodes.findLast(([, from]) => from <= i);
            return [node, i - start];
          };
          const range = document.createRange();
          range.setStart(...at(text.length - tail.length));
          range.setEnd(...at(text.length));
          const r = range.getBoundingClientRect();
          if (r.left < -0.5 || r.right > innerWidth + 0.5) return `${tail} outside the window: [${r.left}, ${r.right}]`;
          for (let box = el; box; box = box.parentElement) {
            if (box !== el && getComputedStyle(box).overflowX === 'visible') continue;
            const b = box.getBoundingClientRect();
            if (r.left < b.left - 0.5 || r.right > b.right + 0.5) return `${tail} at [${r.left}, ${r.right}] outside ${box.className || box.tagName} [${b.left}, ${b.right}]`;
          }
          return null;
        },
        end,
      );
    // The reply bar's words before the file's name: their text, and whether any of it is out of
    // view (outside the bar, or cut inside its own box).
    const leadShown = () =>
      s.page.$eval('.compose-bar .compose-lead', (lead) => {
        const bar = lead.closest('.compose-bar').getBoundingClientRect();
        const r = lead.getBoundingClientRect();
        const name = lead.querySelector('b');
        const cut = r.left < bar.left - 0.5 || r.right > bar.right + 0.5 || lead.scrollWidth > lead.clientWidth + 1 || name.scrollWidth > name.clientWidth + 1;
        return { text: lead.textContent, cut };
      });
    for (const size of SIZES) {
      await s.page.setViewportSize(size);
      for (const [i, r] of rows.entries()) {
        const saved = await s.page.evaluate((fid) => ext('media', 'name', { fid }), 'x' + i + 'file000');
        const type = saved.slice(saved.lastIndexOf('.'));
        await s.page.evaluate((id) => openChat(id), people[i].id);
        await s.page.waitForSelector(`#m-r${i} .quote`);
        await s.settle();
        const where = `${r.label} at ${sizeName(size)}`;
        // Shown as it is saved: the blank-looking runs are one space, the override is gone.
        assert.equal(await s.page.textContent(`#m-x${i}file000 .md-info b`), r.shown ?? saved, `${where}: the bubble's name`);
        assert.equal(await endShown(`#m-x${i}file000 .md-info b`, type), null, `${where}: the bubble`);
        assert.equal(await endShown(`#m-r${i} .quote span`, type), null, `${where}: the quote`);
        assert.equal(await endShown(`#chat-rows .chat-row[data-id="${people[i].id}"] .snippet`, type), null, `${where}: the chat list`);
        // Replying to it: the bar keeps "Replying to <name>: " whole and cuts the file's name.
        await s.page.evaluate((id) => {
          ui.reply = id;
          renderConvo(keepComposer());
        }, `x${i}file000`);
        assert.equal(await endShown('.compose-bar .fname', type), null, `${where}: the reply bar`);
        assert.deepEqual(await leadShown(), { text: 'Replying to 🦊 Mira: ', cut: false }, `${where}: the reply bar's lead`);
        await s.page.evaluate(() => {
          ui.reply = null;
          renderConvo(keepComposer());
        });
      }
      await screenshot(s.page, `hostile-file-names-${size.width}`);
    }
    await s.check();
  });

  // Right-to-left and mixed names, each in a bubble, a quote of it, its chat's line and the reply
  // bar, read in the order the browser draws their characters (left to right on the screen, from
  // the rectangles it lays out), compared with the same name drawn whole in one isolate of its own
  // direction: a cut that moved a word across the other part reads differently, and so does one
  // that parted a pair of brackets (each bracket alone takes the side of its neighbours, not the
  // pair's). The long ones are cut, and keep their extension in view.
  test('right-to-left and mixed file names read as written, at both window sizes', async (t) => {
    const rows = [
      { label: 'Arabic with a Latin word', name: 'تقرير الميناء report.pdf' },
      { label: 'Hebrew with a number', name: 'דוח שנתי 2026.xlsx' },
      { label: 'Arabic joined by an underscore', name: 'ملف_مهم.exe' },
      { label: 'Latin leading Arabic', name: 'Ann تقرير الميناء report.pdf' },
      { label: 'a long Arabic name', name: 'تقرير الميناء السنوي للجنة الحديقة والمرفأ والسوق القديم report.pdf', long: true },
      { label: 'Latin and Hebrew before a number in brackets', name: 'Invoice חשבונית (1).pdf' },
      { label: 'Arabic before a Latin word in brackets', name: 'مسودة (draft).txt' },
      { label: 'Hebrew before a year in square brackets', name: 'חשבונית [2024] v2.docx' },
      { label: 'Arabic around a number in brackets', name: 'عقد (3) نهائي.pdf' },
      { label: 'Latin around Hebrew in brackets', name: 'Scan (סריקה) 7.jpg' },
      { label: 'a long Hebrew name with a Latin word in brackets', name: 'חשבונית מס קבלה עבור שירותי ייעוץ ותכנון לשנת המס (final copy).pdf', long: true },
    ];
    const w = F.world();
    const people = rows.map((r, i) => F.peer({ id: 'b' + String(i).padStart(15, '0'), name: 'Mira', emoji: '🦊' }));
    w.people = people;
    w.snapshot.chats = rows.map((r, i) => F.chatEntry({ id: people[i].id, name: 'Mira', snippet: r.name, kind: 'file', mine: false }));
    w.snapshot.ext.media = { done: rows.map((r, i) => 'y' + i + 'file000'), gone: [], progress: {} };
    rows.forEach((r, i) => {
      const id = people[i].id;
      w.chats[id] = F.chatView({ id, peer: people[i], messages: fileAndReply(id, 'y' + i + 'file000', 'r' + i, r.name) });
    });
    const s = await session(t, w);
    s.host.on('ext', (args) => {
      if (args.module === 'media' && args.action === 'name') return rows[Number(args.args.fid.slice(1, -'file000'.length))].name;
      throw 'unknown module ' + args.module;
    });
    // The characters of the text under `selector` that are drawn (inside every box that clips
    // them) in the order they are drawn, left to right, and the same characters in the order they
    // take when the text is drawn whole in a <bdi> (one isolate, its direction from its first
    // letter); the characters not drawn, and whether the extension is drawn whole.
    const drawn = (selector) =>
      s.page.$eval(selector, (el) => {
        const chars = (root) => {
          const out = [];
          const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
          const segmenter = new Intl.Segmenter('en', { granularity: 'grapheme' });
          for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            for (const { segment, index } of segmenter.segment(n.data)) {
              const range = document.createRange();
              range.setStart(n, index);
              range.setEnd(n, index + segment.length);
              const r = range.getBoundingClientRect();
              out.push({ segment, left: r.left, right: r.right, at: out.length, parent: n.parentElement });
            }
          }
          return out;
        };
        const order = (list) => [...list].sort((a, b) => (a.left + a.right) / 2 - (b.left + b.right) / 2 || a.at - b.at).map((c) => c.segment).join('');
        const all = chars(el);
        const out = new Set();
        for (const c of all) {
          if (c.right - c.left < 0.5) out.add(c.at);
          for (let box = c.parent; box && !out.has(c.at); box = box.parentElement) {
            if (box !== el && getComputedStyle(box).overflowX === 'visible') continue;
            const b = box.getBoundingClientRect();
            if (c.left < b.left - 0.5 || c.right > b.right + 0.5) out.add(c.at);
          }
        }
        // Where the start gives way to "…", what it covers is not drawn either.
        const start = el.querySelector('.fname-start');
        if (start && start.scrollWidth > start.clientWidth + 0.5) {
          const s = start.getBoundingClientRect();
          const ellipsis = 12;
          const rtl = getComputedStyle(start).direction === 'rtl';
          for (const c of all) if (rtl ? c.left < s.left + ellipsis && c.right > s.left : c.right > s.right - ellipsis && c.left < s.right) out.add(c.at);
        }
        const whole = document.createElement('bdi');
        whole.style.cssText = 'position:absolute;left:0;top:0;white-space:pre;visibility:hidden';
        whole.textContent = el.textContent;
        el.parentElement.appendChild(whole);
        const reference = chars(whole).filter((c) => !out.has(c.at));
        whole.remove();
        const text = all.map((c) => c.segment).join('');
        const dot = all.length - [...all].reverse().findIndex((c) => c.segment === '.') - 1;
        return {
          drawn: order(all.filter((c) => !out.has(c.at))),
          whole: order(reference),
          hidden: all.filter((c) => out.has(c.at)).map((c) => c.segment).join(''),
          extension: text.slice(text.lastIndexOf('.')) !== '' && all.slice(dot).every((c) => !out.has(c.at)),
        };
      });
    for (const size of SIZES) {
      await s.page.setViewportSize(size);
      for (const [i, r] of rows.entries()) {
        await s.page.evaluate((id) => openChat(id), people[i].id);
        await s.page.waitForSelector(`#m-r${i} .quote`);
        await s.page.evaluate((id) => {
          ui.reply = id;
          renderConvo(keepComposer());
        }, `y${i}file000`);
        await s.settle();
        const places = {
          bubble: `#m-y${i}file000 .md-info b`,
          quote: `#m-r${i} .quote span`,
          'chat list': `#chat-rows .chat-row[data-id="${people[i].id}"] .snippet`,
          'reply bar': '.compose-bar .fname',
        };
        for (const [place, selector] of Object.entries(places)) {
          const where = `${r.label} at ${sizeName(size)}: ${place}`;
          const got = await drawn(selector);
          assert.equal(got.drawn, got.whole, `${where}: drawn as the whole name`);
          assert.ok(got.extension, `${where}: the extension in view (${JSON.stringify(got.hidden)} hidden)`);
          // The short names fit where a file's name has a place of its own; the long one is cut.
          if (r.long) assert.notEqual(got.hidden, '', `${where}: cut`);
          else if (place !== 'reply bar') assert.equal(got.hidden, '', `${where}: nothing hidden`);
        }
      }
      await screenshot(s.page, `hostile-rtl-file-names-${size.width}`);
    }
    await s.check();
  });

  // Names too long for where they are drawn, as people nearby, their chats and groups of the same
  // names: wherever one is cut, what is drawn of it is its start, in reading order (right-to-left
  // names, which start on the right, included). The characters drawn are those inside every box
  // that clips them; the composer's placeholder, which has no characters to measure, is laid out
  // again in a box of the field's width, font and direction.
  test('names too long for their place keep their start, right-to-left ones too, at both window sizes', async (t) => {
    const rows = [
      { label: 'Hebrew with brackets and an emoji', name: 'צוות הנמל והמספנה (נמל) [2024] 🚢' },
      { label: 'Arabic with Persian digits and a Latin word', name: 'مریم رضایی‌پور نیک‌نام [۱۴۰۳] Maryam' },
      { label: 'an emoji before Hebrew', name: '🚢 צוות הנמל והמספנה והמרינה [2024]' },
      { label: 'Latin', name: 'Alexandria Montgomery-Smythe III' },
    ];
    const w = F.world();
    const people = rows.map((r, i) => F.peer({ id: 'r' + String(i).padStart(15, '0'), name: r.name, emoji: '🦊' }));
    const groups = rows.map((r, i) => 'g:' + String(i).padStart(14, '0') + 'ee');
    w.people = people;
    w.snapshot.nearby = people.map((p, i) => ({ ...F.nearby(p), hops: 1 + (i % 2) }));
    w.snapshot.chats = [
      ...people.map((p) => F.chatEntry({ id: p.id, name: p.name, snippet: 'hi' })),
      ...groups.map((g, i) => F.chatEntry({ id: g, name: rows[i].name, group: true, snippet: 'hi' })),
    ];
    people.forEach((p) => (w.chats[p.id] = F.chatView({ id: p.id, peer: p, messages: [F.message({ id: 'm' + p.id, convo: p.id, sender: p.id, body: 'hi' })] })));
    groups.forEach((g, i) => (w.chats[g] = F.groupView({ id: g, peer: { ...people[i], id: g } }, { members: [F.peer({ id: F.ME_ID, name: 'You' }), people[i]] })));
    const s = await session(t, w);
    // The graphemes of the text below `selector` (or of `text` laid out as `selector`'s placeholder
    // would be): how many of its first ones are drawn, and which are not.
    const cut = (selector, placeholder) =>
      s.page.$eval(
        selector,
        (el, placeholder) => {
          let root = el;
          let made = null;
          if (placeholder) {
            const field = getComputedStyle(el);
            const ph = getComputedStyle(el, '::placeholder');
            made = document.createElement('div');
            const width = el.clientWidth - parseFloat(field.paddingLeft) - parseFloat(field.paddingRight);
            made.style.cssText = `position:fixed;left:0;top:0;width:${width}px;overflow:hidden;white-space:nowrap;font:${field.font};direction:${ph.direction};unicode-bidi:${ph.unicodeBidi}`;
            made.textContent = el.placeholder;
            document.body.appendChild(made);
            root = made;
          }
          const segmenter = new Intl.Segmenter('en', { granularity: 'grapheme' });
          const chars = [];
          let lastWord = 0;
          const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
          for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            for (const { segment, index } of segmenter.segment(n.data)) {
              if (!segment.trim()) {
                lastWord = chars.length;
                continue;
              }
              const range = document.createRange();
              range.setStart(n, index);
              range.setEnd(n, index + segment.length);
              const r = range.getBoundingClientRect();
              let shown = r.right - r.left >= 0.5;
              for (let box = n.parentElement; box && shown; box = box.parentElement) {
                if (box !== root && getComputedStyle(box).overflowX === 'visible') continue;
                const b = box.getBoundingClientRect();
                if (r.left < b.left - 0.5 || r.right > b.right + 0.5) shown = false;
              }
              chars.push({ segment, shown });
            }
          }
          if (made) made.remove();
          const first = chars.findIndex((c) => !c.shown);
          const start = first < 0 ? chars.length : first;
          return {
            start,
            // Drawn after the first one that is not: in the name's last word alone.
            after: chars.slice(start).some((c, i) => c.shown && start + i < lastWord),
            hidden: chars.filter((c) => !c.shown).map((c) => c.segment).join(''),
          };
        },
        placeholder,
      );
    for (const size of SIZES) {
      await s.page.setViewportSize(size);
      const places = [];
      await s.page.evaluate(() => goTab('radar'));
      await s.settle();
      for (const [i, r] of rows.entries()) places.push([`${r.label}: radar`, await cut(`.blip[data-id="${people[i].id}"] .tag-name`)]);
      await s.page.evaluate(() => goTab('chats'));
      await s.settle();
      for (const [i, r] of rows.entries()) {
        places.push([`${r.label}: chat row`, await cut(`#chat-rows .chat-row[data-id="${people[i].id}"] .row-top b`)]);
        places.push([`${r.label}: group's chat row`, await cut(`#chat-rows .chat-row[data-id="${groups[i]}"] .row-top b`)]);
      }
      for (const [i, r] of rows.entries()) {
        await s.page.evaluate((id) => openChat(id), groups[i]);
        await s.page.waitForSelector('#compose');
        await s.settle();
        places.push([`${r.label}: composer`, await cut('#compose', true)]);
        assert.equal(await s.page.getAttribute('#compose', 'placeholder'), 'Message ' + r.name);
      }
      const where = (label) => `${label} at ${sizeName(size)}`;
      // Every name is cut in every place measured here; what is left of it is its start. (A last
      // word of the other direction gives way from its own far side: "Maryam" at the end of an
      // Arabic name may show as "ryam".)
      for (const [label, got] of places) {
        // (The composer is wide in the larger window: a name of 32 characters fits there at times.)
        if (!label.endsWith('composer') || size.width < 1000) assert.notEqual(got.hidden, '', `${where(label)}: too long for its place`);
        assert.ok(got.start >= 3 && !got.after, `${where(label)}: its start drawn, its end hidden (${JSON.stringify(got)})`);
      }
      await screenshot(s.page, `hostile-long-names-${size.width}`);
    }
    await s.check();
  });

  // People whose names show nothing once their hidden characters and blank-looking runs are left
  // out: every place that names a person says "Someone", and no filler is drawn.
  test('a name that shows nothing is "Someone" wherever a person is named', async (t) => {
    const rows = [
      { label: 'a zero-width space', name: '\u200B' },
      { label: 'the Braille blank and the Hangul filler', name: '\u2800\u3164' },
      { label: 'the halfwidth and jamo fillers', name: '\u115F\u1160\uFFA0' },
      { label: 'spaces, a joiner and a mark', name: ' \u200D\u200E\u2800 ' },
    ];
    const FILLERS = /[\u115f\u1160\u2800\u3164\uffa0\u200b]/u;
    const w = F.world();
    const group = 'g:00000000000000cc';
    const people = rows.map((r, i) => F.peer({ id: 'a' + String(i).padStart(15, '0'), name: r.name, emoji: '🦊' }));
    w.people = people;
    w.snapshot.nearby = people.map((p, i) => ({ ...F.nearby(p), hops: 1 + i }));
    w.snapshot.chats = people.map((p) => F.chatEntry({ id: p.id, name: p.name, snippet: 'hi', request: true }));
    people.forEach((p) => {
      w.chats[p.id] = F.chatView({ id: p.id, peer: p, request: true, typing: true, messages: [F.message({ id: 'm' + p.id, convo: p.id, sender: p.id, body: 'hi' })] });
    });
    w.chats[group] = F.groupView({ id: group, peer: { ...people[0], id: group, name: 'Trip' } }, { members: [F.peer({ id: F.ME_ID, name: 'You' }), ...people] });
    w.snapshot.chats.push(F.chatEntry({ id: group, name: 'Trip', group: true, snippet: 'hi' }));
    const s = await session(t, w);
    const shown = (page) =>
      page.evaluate((source) => {
        const filler = new RegExp(source, 'u');
        const found = [];
        const texts = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let n = texts.nextNode(); n; n = texts.nextNode()) if (filler.test(n.data)) found.push(JSON.stringify(n.data));
        for (const el of document.querySelectorAll('[title], [aria-label], [placeholder]')) {
          for (const a of ['title', 'aria-label', 'placeholder']) if (filler.test(el.getAttribute(a) || '')) found.push(`${a}=${JSON.stringify(el.getAttribute(a))}`);
        }
        return found;
      }, FILLERS.source);
    const texts = (selector) => s.page.$$eval(selector, (els) => els.map((e) => e.textContent));
    const someone = rows.map(() => 'Someone');

    assert.deepEqual(await texts('.blip .tag-name'), someone, 'radar');
    assert.deepEqual(await texts('.person-row .name-line b'), someone, 'radar list');
    assert.deepEqual(await s.page.$$eval('.blip', (els) => els.map((e) => e.title.split(' · ')[0])), someone, 'radar titles');
    assert.deepEqual(await shown(s.page), [], 'radar');
    await s.page.evaluate(() => goTab('chats'));
    await s.settle();
    assert.deepEqual(await texts('#chat-rows .chat-row:not([data-id^="g:"]) .row-top b'), someone, 'chat list');
    for (const [i, r] of rows.entries()) {
      await s.page.evaluate((id) => openChat(id), people[i].id);
      await s.settle();
      assert.equal(await s.page.textContent('.convo-head .name-btn'), 'Someone', `${r.label}: head`);
      assert.equal(await s.page.textContent('.request-bar b'), 'Someone', `${r.label}: request`);
      assert.equal(await s.page.textContent('#typing-line'), 'Someone is typing…', `${r.label}: typing`);
      assert.deepEqual(await shown(s.page), [], `${r.label}: conversation`);
      await s.page.evaluate((id) => showPerson(id), people[i].id);
      await s.page.waitForSelector('#sheet .person-head h2');
      assert.equal(await s.page.textContent('#sheet .person-head h2'), 'Someone', `${r.label}: person sheet`);
      assert.match(await s.page.textContent('#sheet .safety p'), /on Someone's screen/, `${r.label}: safety`);
      assert.deepEqual(await shown(s.page), [], `${r.label}: person sheet`);
      await s.page.evaluate(() => closeSheet());
    }
    await s.page.evaluate((id) => openChat(id), group);
    await s.page.$eval('.convo-head .icon-btn[data-act="members"]', (b) => b.click());
    assert.deepEqual(await texts('#sheet .person-row b'), ['You', ...someone], 'members');
    assert.deepEqual(await shown(s.page), [], 'members');
    await s.check();
  });

  // The program's own sentences around a stored name (a refusal, an answer) come as the program
  // wrote them; one from a build that kept the name raw, or any sentence at all, is drawn plain:
  // no peer chooses how the program's words read.
  test('a sentence from the program is drawn as plain text', async (t) => {
    const s = await session(t, F.world());
    const SAID = "Kite\u202Egnp.exe\u2066, Bo\u2069 and Cy weren't added:\u200F a group can have up to 32 people.";
    const PLAIN = "Kitegnp.exe, Bo and Cy weren't added: a group can have up to 32 people.";
    s.host.on('add_to_group', () => {
      throw SAID;
    });
    await s.page.evaluate(() => callOrSay('add_to_group', { id: 'g:00000000000000aa', people: ['1111111111111111'] }));
    await s.page.waitForFunction(() => !document.getElementById('toast').hidden);
    assert.equal(await s.page.textContent('#toast'), PLAIN);
    assert.deepEqual(await hiddenDrawn(s.page), []);
    await s.check();
  });
});
