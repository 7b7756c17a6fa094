// run-test.sh, which runs every page entry: node exits 0 when a test or a whole suite skipped and
// does not count a skipped suite at all, so the script reads the run's TAP copy and turns any skip
// into exit 77 with its reason (a skip in CI, a failure there), and passes a failure through.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT } from './harness.mjs';

const SCRIPT = join(ROOT, 'tests', 'page', 'run-test.sh');

const CASES = [
  {
    name: 'every test passes',
    body: `test('fine', () => {});`,
    status: 0,
    lines: [],
  },
  {
    name: 'a suite skipped for a missing binary',
    body: `describe('two desktops', { skip: 'KORVANE_BIN must name the built binary' }, () => {
             test('inner', () => {});
           });
           test('fine', () => {});`,
    status: 77,
    lines: ['two desktops: KORVANE_BIN must name the built binary'],
  },
  {
    name: 'one test skipped among passing ones',
    body: `test('fine', () => {});
           test('needs a browser', { skip: 'no chromium' }, () => {});`,
    status: 77,
    lines: ['needs a browser: no chromium'],
  },
  {
    name: 'a failure beside a skip stays a failure',
    body: `test('broken', () => { throw new Error('broken'); });
           test('needs a browser', { skip: 'no chromium' }, () => {});`,
    status: 1,
    lines: [],
  },
];

test('run-test.sh reports skips as skips and failures as failures', () => {
  const dir = mkdtempSync(join(tmpdir(), 'korvane-runner-'));
  try {
    for (const [i, c] of CASES.entries()) {
      const file = join(dir, `case${i}.test.mjs`);
      writeFileSync(file, `import { describe, test } from 'node:test';\n${c.body}\n`);
      // The runner this test runs in tells its children how to report; the script's own node
      // must report as a top-level run does.
      const env = { ...process.env };
      delete env.NODE_TEST_CONTEXT;
      const run = spawnSync('bash', [SCRIPT, file], { env, encoding: 'utf8', timeout: 60000 });
      const output = run.stdout + run.stderr;
      assert.equal(run.status, c.status, `${c.name}: exit status\n${output}`);
      for (const line of c.lines) assert.ok(output.includes(line), `${c.name}: "${line}" in\n${output}`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
