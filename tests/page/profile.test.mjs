// Welcome form, profile page, settings, and group sheets.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { session, skip } from './session.mjs';
import * as F from './fixtures.mjs';

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));

describe('welcome and profile', { skip }, () => {
  test('welcome: disabled for a blank name, Enter saves, then the radar', async (t) => {
    const w = F.world();
    w.snapshot = F.snapshot({ onboarded: false, me: { name: '', emoji: '🤷', color: 3, status: '', gender: '', interests: [], visible: true } });
    const s = await session(t, w);
    assert.ok(await s.page.$eval('#app', (e) => e.classList.contains('bare')));
    assert.ok(await s.page.$eval('#f-save', (b) => b.disabled));
    assert.equal(await s.page.textContent('#f-save'), "Let's go");
    assert.equal(await s.page.$('#f-gender'), null);
    assert.ok(await s.page.$eval('[data-act="f-emoji"][data-v="😎"]', (b) => b.classList.contains('on')), 'an emoji outside the 24 starts as 😎');
    await s.page.fill('#f-name', '   ');
    await s.page.keyboard.press('Enter');
    assert.equal(s.host.callsOf('set_profile').length, 0);
    await s.page.fill('#f-name', '  Alex ');
    assert.equal(await s.page.textContent('#pv-name'), '  Alex ');
    assert.equal(await s.page.$eval('#f-save', (b) => b.disabled), false);
    s.host.on('set_profile', (args) => {
      w.snapshot = F.snapshot({ me: args.me });
      return null;
    });
    await s.page.keyboard.press('Enter');
    await s.page.waitForSelector('.radar');
    assert.deepEqual(s.host.callsOf('set_profile'), [{ me: { name: 'Alex', status: '', emoji: '😎', color: 3, gender: '', interests: [], visible: true } }]);
    assert.equal(await s.page.$eval('#app', (e) => e.classList.contains('bare')), false);
    assert.equal(await s.page.locator('#rail .nav-btn').count(), 4);
    await s.check();
  });

  test('profile: arguments, interests capped at five with a toast, Profile saved', async (t) => {
    const w = F.world();
    w.snapshot.me = { name: 'Alex', emoji: '🦊', color: 2, status: 'hi', gender: 'x', interests: ['music', 'art', 'tech', 'food'], visible: false };
    const s = await session(t, w);
    await s.click('.me-btn');
    await s.click('.menu-item:has-text("Profile")');
    await s.page.waitForSelector('#f-gender');
    await s.click('[data-act="f-interest"][data-v="books"]');
    await s.click('[data-act="f-interest"][data-v="yoga"]');
    assert.equal(await s.page.textContent('#toast'), 'Up to five interests');
    await s.click('[data-act="f-interest"][data-v="art"]');
    await s.click('[data-act="f-interest"][data-v="yoga"]');
    await s.click('[data-act="f-color"][data-v="7"]');
    await s.click('[data-act="f-emoji"][data-v="🐙"]');
    await s.page.selectOption('#f-gender', 'f');
    await s.page.fill('#f-status', '  busy ');
    await s.click('#f-save');
    assert.deepEqual(s.host.callsOf('set_profile').at(-1), {
      me: { name: 'Alex', status: 'busy', emoji: '🐙', color: 7, gender: 'f', interests: ['music', 'tech', 'food', 'books', 'yoga'], visible: false },
    });
    assert.equal(await s.page.textContent('#toast'), 'Profile saved');
    await s.check();
  });

  test('a refresh while the user types in the profile form leaves the form alone', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    await s.page.evaluate(() => goTab('profile'));
    await s.page.fill('#f-status', 'half typ');
    await s.page.evaluate(() => (window.__field = document.getElementById('f-status')));
    w.snapshot.me = { ...w.snapshot.me, status: 'from the snapshot' };
    await s.changed();
    assert.ok(await s.page.evaluate(() => window.__field === document.getElementById('f-status') && document.activeElement === window.__field));
    assert.equal(await s.page.inputValue('#f-status'), 'half typ');
    await s.check();
  });

  test('ghost mode switch sends the inverted visibility', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    await s.page.evaluate(() => goTab('profile'));
    await s.click('[data-act="toggle"][data-key="ghost"]');
    assert.equal(s.host.callsOf('set_profile').at(-1).me.visible, false);
    assert.equal(await s.page.textContent('#toast'), 'Ghost mode on');
    await s.check();
  });

  test('a ghost switch the program could not save says so, not that ghost mode is on', async (t) => {
    const FULL = "Korvane couldn't save that: the disk is full.";
    const w = F.world();
    const s = await session(t, w);
    s.host.on('set_profile', () => {
      throw FULL;
    });
    await s.page.evaluate(() => goTab('profile'));
    await s.click('[data-act="toggle"][data-key="ghost"]');
    assert.equal(await s.page.textContent('#toast'), FULL);
    await s.check();
  });
});

describe('settings', { skip }, () => {
  test('switch states follow the snapshot; a click sends the opposite', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    await s.page.evaluate(() => goTab('settings'));
    assert.deepEqual(await texts(s.page, '.settings-row b'), ['Appearance', 'Notifications', 'Privacy & security', 'This laptop']);
    await s.click('[data-act="settings"][data-v="privacy"]');
    assert.equal(s.host.callsOf('people').length, 1);
    const states = () => s.page.$$eval('.switch', (e) => e.map((x) => `${x.dataset.key}:${x.classList.contains('on')}`));
    assert.deepEqual(await states(), ['ghost:false', 'readReceipts:true', 'typing:true', 'carry:true', 'crossings:true']);
    await s.click('[data-key="readReceipts"]');
    assert.deepEqual(s.host.callsOf('set_pref').at(-1), { key: 'readReceipts', value: '0' });
    // Missing values: carry and crossings stay on.
    delete w.snapshot.carry;
    delete w.snapshot.crossings;
    w.snapshot.read_receipts = false;
    await s.changed();
    assert.deepEqual(await states(), ['ghost:false', 'readReceipts:false', 'typing:true', 'carry:true', 'crossings:true']);
    await s.click('[data-key="readReceipts"]');
    assert.deepEqual(s.host.callsOf('set_pref').at(-1), { key: 'readReceipts', value: '1' });
    assert.equal(await s.page.textContent('.id'), '0000 0000 0000 00a1');
    assert.equal(await s.page.locator('.safety-row img').count(), 6);
    // The six pictures are the own key; the code compared with a friend is made for the pair.
    assert.equal(
      await s.page.textContent('.card:has(.safety-row) p.muted'),
      'These six Kors are your key. The safety code you compare with a friend is a different six, the same on both your screens.',
    );
    await s.click('[data-act="settings"][data-v=""]');
    await s.click('[data-act="settings"][data-v="appearance"]');
    assert.deepEqual(await texts(s.page, '.segment button.on'), ['Device']);
    assert.deepEqual(await states(), ['stickerTint:false']);
    await s.click('[data-key="stickerTint"]');
    assert.deepEqual(s.host.callsOf('set_pref').at(-1), { key: 'stickerTint', value: '1' });
    await s.click('[data-act="theme"][data-v="dark"]');
    assert.deepEqual(s.host.callsOf('set_pref').at(-1), { key: 'theme', value: 'dark' });
    await s.click('[data-act="settings"][data-v=""]');
    await s.click('[data-act="settings"][data-v="notifications"]');
    assert.deepEqual(await states(), ['notifications:true']);
    await s.click('[data-act="settings"][data-v=""]');
    await s.click('[data-act="settings"][data-v="about"]');
    assert.equal(await s.page.textContent('.card h3'), 'Korvane for desktop 0.1.0');
    await s.click('[data-act="wipe"]');
    assert.equal(await s.page.textContent('.sheet-title'), 'Erase everything?');
    await s.click('[data-act="wipe-now"]');
    assert.equal(s.host.callsOf('wipe').length, 1);
    await s.check();
  });

  test('the blocked list unblocks', async (t) => {
    const w = F.world();
    w.people[2].blocked = true;
    const s = await session(t, w);
    await s.page.evaluate(() => goTab('settings'));
    await s.click('[data-act="settings"][data-v="privacy"]');
    assert.deepEqual(await texts(s.page, '.card .person-row b'), ['Sam']);
    await s.click('.person-row [data-act="block"]');
    assert.deepEqual(s.host.callsOf('block').at(-1), { id: '3333333333333333', blocked: false });
    assert.equal(await s.page.textContent('#toast'), 'Unblocked');
    await s.check();
  });
});

describe('group sheets', { skip }, () => {
  test('new group: nobody picked keeps it disabled; 31 picks at most; blocked never offered', async (t) => {
    const w = F.world();
    w.people = Array.from({ length: 33 }, (_, i) => F.peer({ id: 'p' + String(i).padStart(15, '0'), name: 'P' + i, blocked: i === 32 }));
    const s = await session(t, w);
    await s.page.evaluate(() => goTab('chats'));
    await s.click('[data-act="new-group"]');
    assert.equal(await s.page.locator('[data-act="g-pick"]').count(), 32);
    assert.ok(await s.page.$eval('[data-act="g-save"]', (b) => b.disabled));
    for (let i = 0; i < 32; i++) await s.click(`[data-act="g-pick"][data-id="p${String(i).padStart(15, '0')}"]`);
    assert.match(await s.page.textContent('.sheet-card'), /Who \(31 picked, up to 31\)/);
    await s.page.fill('#g-name', ' Lunch ');
    await s.click('[data-act="g-emoji"][data-v="🐙"]');
    assert.equal(await s.page.inputValue('#g-name'), ' Lunch ');
    await s.click('[data-act="g-save"]');
    const call = s.host.callsOf('create_group').at(-1);
    assert.equal(call.name, ' Lunch ');
    assert.equal(call.emoji, '🐙');
    assert.equal(call.members.length, 31);
    await s.page.waitForFunction(() => ui.chat === 'g:00000000000000aa');
    await s.check();
  });

  test('members sheet for an admin, a member, and after leaving', async (t) => {
    const w = F.world();
    const s = await session(t, w);
    await s.page.evaluate(() => openChat('g:00000000000000aa'));
    const sheet = async () => {
      await s.click('.convo-head .icon-btn[data-act="members"]');
      const got = {
        remove: await s.page.locator('[data-act="remove-member"]').count(),
        buttons: await texts(s.page, '.sheet-buttons button'),
        admin: await texts(s.page, '.sheet-card .row-text span'),
      };
      await s.page.keyboard.press('Escape');
      return got;
    };
    assert.deepEqual(await sheet(), { remove: 2, buttons: ['Add people', 'Edit', 'Leave group'], admin: ['Admin'] });
    w.chats['g:00000000000000aa'].group.admin = '1111111111111111';
    await s.changed();
    assert.deepEqual(await sheet(), { remove: 0, buttons: ['Leave group'], admin: ['Admin'] });
    w.chats['g:00000000000000aa'].group.active = false;
    await s.changed();
    assert.deepEqual(await sheet(), { remove: 0, buttons: [], admin: ['Admin'] });
    w.chats['g:00000000000000aa'].group.active = true;
    w.chats['g:00000000000000aa'].group.admin = F.ME_ID;
    await s.changed();
    await s.click('.convo-head .icon-btn[data-act="members"]');
    await s.click('[data-act="remove-member"][data-member="2222222222222222"]');
    assert.deepEqual(s.host.callsOf('remove_from_group').at(-1), { id: 'g:00000000000000aa', member: '2222222222222222' });
    await s.click('.convo-head .icon-btn[data-act="members"]');
    await s.click('.sheet-buttons [data-act="add-people"]');
    // Current members are not offered; Sam is the only one left.
    assert.deepEqual(await texts(s.page, '.pick-person'), ['Sam']);
    await s.click('[data-act="g-pick"]');
    await s.click('[data-act="g-save"]');
    assert.deepEqual(s.host.callsOf('add_to_group').at(-1), { id: 'g:00000000000000aa', people: ['3333333333333333'] });
    await s.click('.convo-head [data-act="chat-menu"]');
    await s.click('.menu-item:has-text("Edit name and emoji")');
    assert.equal(await s.page.inputValue('#g-name'), 'Lunch crew');
    await s.click('[data-act="g-save"]');
    assert.deepEqual(s.host.callsOf('rename_group').at(-1), { id: 'g:00000000000000aa', name: 'Lunch crew', emoji: '👥' });
    await s.click('.convo-head [data-act="chat-menu"]');
    await s.click('.menu-item:has-text("Leave group")');
    await s.click('[data-act="leave-now"]');
    assert.deepEqual(s.host.callsOf('leave_group').at(-1), { id: 'g:00000000000000aa' });
    assert.equal(await s.page.textContent('#toast'), 'You left the group');
    await s.check();
  });

  test('a change that makes the group too big to send shows the refusal', async (t) => {
    const TOO_BIG = 'This group is too big to send. Remove a member or shorten its name.';
    const w = F.world();
    const s = await session(t, w);
    for (const cmd of ['add_to_group', 'rename_group', 'create_group', 'set_profile']) {
      s.host.on(cmd, () => {
        throw TOO_BIG;
      });
    }
    await s.page.evaluate(() => openChat('g:00000000000000aa'));
    await s.click('.convo-head [data-act="chat-menu"]');
    await s.click('.menu-item:has-text("Edit name and emoji")');
    await s.page.fill('#g-name', 'A much longer name');
    await s.click('[data-act="g-save"]');
    await s.page.waitForFunction((text) => document.getElementById('toast').textContent === text, TOO_BIG);
    assert.equal(s.host.callsOf('rename_group').length, 1);
    await s.page.evaluate(() => {
      document.getElementById('toast').textContent = '';
    });
    await s.click('.convo-head .icon-btn[data-act="members"]');
    await s.click('.sheet-buttons [data-act="add-people"]');
    await s.click('[data-act="g-pick"]');
    await s.click('[data-act="g-save"]');
    await s.page.waitForFunction((text) => document.getElementById('toast').textContent === text, TOO_BIG);
    // The own profile: refused, the form keeps what was typed.
    await s.click('#rail .nav-btn[data-tab="radar"]');
    await s.click('.me-btn');
    await s.click('.menu-item:has-text("Profile")');
    await s.page.fill('#f-name', 'A much longer name');
    await s.click('#f-save');
    await s.page.waitForFunction((text) => document.getElementById('toast').textContent === text, TOO_BIG);
    assert.equal(await s.page.inputValue('#f-name'), 'A much longer name');
    await s.check();
  });
});
