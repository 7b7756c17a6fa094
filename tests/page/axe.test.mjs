// Accessibility: axe-core on each core screen, light and dark. Serious and critical findings fail
// the test, except colour contrast: the palette is fixed (--ink-3 text and white on --blue fall
// short of AA), so those findings are listed, not failed.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { ARTIFACTS, screenshot } from './harness.mjs';
import { session, skip } from './session.mjs';
import * as F from './fixtures.mjs';

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const SCREENS = {
  welcome: async (s, w) => {
    w.snapshot = F.snapshot({ onboarded: false });
    await s.changed();
    await s.page.waitForSelector('.welcome');
  },
  radar: async () => {},
  chat: (s) => s.page.evaluate(() => openChat('1111111111111111')),
  room: (s) => s.page.evaluate(() => goTab('here')),
  person: async (s) => {
    await s.page.evaluate(() => showPerson('1111111111111111'));
  },
  profile: (s) => s.page.evaluate(() => goTab('profile')),
  settings: async (s) => {
    await s.page.evaluate(() => goTab('settings'));
    await s.click('[data-act="settings"][data-v="privacy"]');
  },
  group: async (s) => {
    await s.page.evaluate(() => goTab('chats'));
    await s.click('[data-act="new-group"]');
  },
};

const contrast = [];

describe('axe', { skip }, () => {
  for (const scheme of ['light', 'dark']) {
    for (const [name, open] of Object.entries(SCREENS)) {
      test(`${name}, ${scheme}`, async (t) => {
        const w = F.world();
        const s = await session(t, w, { colorScheme: scheme });
        await open(s, w);
        await screenshot(s.page, `${name}-${scheme}`);
        await s.page.evaluate(AXE);
        const result = await s.page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
        const bad = result.violations.filter((v) => (v.impact === 'serious' || v.impact === 'critical') && v.id !== 'color-contrast');
        for (const v of result.violations.filter((x) => x.id === 'color-contrast')) {
          contrast.push({ screen: `${name}/${scheme}`, nodes: v.nodes.map((n) => n.target.join(' ') + ' — ' + (n.any[0] ? n.any[0].message : '')) });
        }
        assert.deepEqual(
          bad.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`),
          [],
        );
        await s.check();
      });
    }
  }
  test('colour contrast findings are written for the record', () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(join(ARTIFACTS, 'axe-contrast.json'), JSON.stringify(contrast, null, 1));
  });
});
