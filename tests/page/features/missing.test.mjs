// Each feature file missing in turn: the shell's fallbacks draw in its place, the other feature
// screens and the core screens still work, and the page reports no error.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { session, skip } from '../session.mjs';
import { ORIGIN } from '../mock_host.mjs';
import * as F from '../fixtures.mjs';
import * as G from './feature_fixtures.mjs';

const { MIRA } = G;

describe('feature files missing in turn', { skip }, () => {
  for (const file of ['media.js', 'games.js', 'board.js']) {
    test(`without ${file}`, async (t) => {
      const w = F.world();
      w.chats[MIRA].messages.push(F.message(G.mediaMessage('file', { fid: 'f0000001', name: 'a.txt' })));
      w.snapshot.ext.media = G.mediaPart({ done: ['f0000001'] });
      w.snapshot.ext.boardnet = { posts: [G.boardPost()] };
      const s = await session(t, w);
      // An empty script in place of the file, as a build without that screen serves it.
      await s.page.route(ORIGIN + '/' + file, (route) => route.fulfill({ status: 200, headers: { 'content-type': 'text/javascript' }, body: '' }));
      G.serveExt(s.host, { 'games.state': G.gamesView({ chess: [G.chessGame()] }), 'games.screen': null, 'boardnet.image': '' });
      await s.page.reload();
      await s.page.waitForFunction(() => !document.getElementById('app').classList.contains('loading'));
      // Core screens.
      await s.page.evaluate((id) => openChat(id), MIRA);
      await s.page.waitForSelector('#m-a0000001');
      const body = await s.page.textContent('#m-f0000001');
      if (file === 'media.js') {
        assert.match(body, /Open it in Korvane on your phone/);
        assert.equal(await s.page.$('[data-act="attach-menu"]'), null);
      } else {
        assert.match(body, /a\.txt/);
      }
      await s.page.evaluate(() => goTab('here'));
      await s.page.evaluate(() => document.querySelector('[data-act="here-tab"][data-v="board"]').click());
      await s.page.waitForSelector('.board-list');
      assert.equal(!!(await s.page.$('.b-head')), file !== 'board.js');
      await s.page.evaluate(() => goTab('games'));
      await s.page.waitForSelector('.head, .gm-head');
      if (file === 'games.js') assert.match(await s.page.textContent('#main'), /GamesPlay with people nearby/);
      else assert.ok(await s.page.$('.gm-poster'));
      await s.page.evaluate(() => goTab('chats'));
      await s.page.evaluate(() => document.querySelector('.chat-row[data-id="1111111111111111"] [data-act="row-menu"]').click());
      await s.page.evaluate(() => [...document.querySelectorAll('.menu-item')].find((b) => b.textContent === 'Start a game').click());
      if (file === 'games.js') {
        await s.page.waitForFunction(() => document.getElementById('toast').textContent === 'Games are coming next');
      } else {
        await s.page.waitForSelector('#sheet .gm-poster');
      }
      await s.page.evaluate(() => goTab('profile'));
      await s.page.waitForSelector('#f-name');
      await s.check();
    });
  }
});
