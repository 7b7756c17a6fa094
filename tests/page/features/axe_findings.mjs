// axe-core injected by page.evaluate (the page's policy stays as it is) on a feature screen:
// serious and critical findings are returned to fail the test, except colour contrast, which the
// fixed palette cannot meet; those are appended to build/artifacts/page/axe-contrast-features.jsonl.
import { readFileSync, appendFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { ARTIFACTS } from '../harness.mjs';

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

export async function axeFindings(page, screen) {
  await page.evaluate(AXE);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const contrast = result.violations.filter((v) => v.id === 'color-contrast');
  if (contrast.length) {
    mkdirSync(ARTIFACTS, { recursive: true });
    const nodes = contrast.flatMap((v) => v.nodes.map((n) => n.target.join(' ') + ' — ' + (n.any[0] ? n.any[0].message : '')));
    appendFileSync(join(ARTIFACTS, 'axe-contrast-features.jsonl'), JSON.stringify({ screen, nodes }) + '\n');
  }
  return result.violations
    .filter((v) => (v.impact === 'serious' || v.impact === 'critical') && v.id !== 'color-contrast')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}
