// Real processes for the page's end-to-end flows: a world folder of the simulated radio, the phone
// simulator in it, and `korvane --http 127.0.0.1:0` desktops joining it, each serving the real page
// on loopback. Everything is bounded in time and ended by its pid; the folder is removed.
//
// The binaries come from KORVANE_BIN and KORVANE_PHONE_SIM (CTest sets both), else from
// build/asan. `backendMissing()` says why the flows cannot run here.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT } from './harness.mjs';

export const KORVANE = process.env.KORVANE_BIN || join(ROOT, 'build', 'asan', 'app', 'korvane');
export const PHONE_SIM = process.env.KORVANE_PHONE_SIM || join(ROOT, 'build', 'asan', 'tools', 'phone_sim');

// How long anything may take scales with how slowly this machine starts a process right now: a
// desktop that prints its address in 14 s on a busy machine where it takes 2 s on an idle one
// serves, relays and stores about as much slower. Every ceiling below is a figure for an idle
// machine given to scaled(): times the slowest start-up seen in this run over the idle start-up of
// that kind of process, never below 1 nor above MAX_PATIENCE.
// Start-ups of the ASan builds on an idle machine: about half what they took at load 20 on 8 cores
// (korvane 4.7 s, phone_sim 0.7 s). Set low, they only lengthen the ceilings.
const REFERENCE_START_MS = { desktop: 2000, phone_sim: 400 };
const MAX_PATIENCE = 5; // keeps every ceiling well inside the entries' CTest time-outs
// A start-up is waited for until the process prints its line or ends; only a hang meets this
// ceiling, well before CTest's own time-out.
export const START_MS = 180000;
const STOP_MS = 10000;
let slowness = 1;

export function patience() {
  return slowness;
}

// `ms` on an idle machine, in milliseconds on this one now.
export function scaled(ms) {
  return Math.round(ms * slowness);
}

// Records that a process of `kind` ('desktop' or 'phone_sim') took `ms` to start.
export function startedIn(ms, kind = 'desktop') {
  slowness = Math.min(MAX_PATIENCE, Math.max(slowness, ms / REFERENCE_START_MS[kind]));
  console.log(`# ${kind} started in ${(ms / 1000).toFixed(1)} s (patience ${slowness.toFixed(1)})`);
}

export function backendMissing() {
  for (const bin of [KORVANE, PHONE_SIM]) if (!existsSync(bin)) return `no binary at ${bin} (build korvane and phone_sim, or set KORVANE_BIN and KORVANE_PHONE_SIM)`;
  return null;
}

// Every child of this process, so that nothing outlives it whatever way the test ends.
const children = new Set();
process.on('exit', () => {
  for (const child of children) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

// Lines of a child's output as they come, with a wait for the first one matching a test.
function lineReader(stream) {
  const lines = [];
  const waiters = [];
  let partial = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    partial += chunk;
    let at;
    while ((at = partial.indexOf('\n')) >= 0) {
      const line = partial.slice(0, at);
      partial = partial.slice(at + 1);
      lines.push(line);
      for (const w of [...waiters]) if (w.test(line, lines.length - 1)) w.done(line);
    }
  });
  return {
    lines,
    wait(test, ms, what, child) {
      const found = lines.find((l, i) => test(l, i));
      if (found !== undefined) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const w = { test };
        const timer = setTimeout(() => finish(new Error(`no ${what} within ${ms / 1000} s`)), ms);
        const onExit = (code, signal) => finish(new Error(`${what}: the process ended first (${code ?? signal})`));
        const finish = (error, line) => {
          clearTimeout(timer);
          waiters.splice(waiters.indexOf(w), 1);
          child.off('exit', onExit);
          if (error) reject(error);
          else resolve(line);
        };
        w.done = (line) => finish(null, line);
        waiters.push(w);
        child.on('exit', onExit);
      });
    },
  };
}

function ended(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

// Asks a child to end (SIGTERM, or its input closed), waits up to STOP_MS (scaled), then kills it
// by pid. Resolves with its exit code (null when it was killed).
export async function stopChild(child, how = 'SIGTERM') {
  if (!ended(child)) {
    const gone = new Promise((resolve) => child.once('exit', resolve));
    if (how === 'stdin') child.stdin.end();
    else child.kill(how);
    const timer = new Promise((resolve) => setTimeout(() => resolve('timeout'), scaled(STOP_MS)));
    if ((await Promise.race([gone, timer])) === 'timeout') {
      child.kill('SIGKILL');
      await gone;
    }
  }
  children.delete(child);
  return child.exitCode;
}

// A world with `topology` (the phone simulator's JSON: phones, links, defaults). start() waits
// for the simulator's "ready" line; desktop() starts one korvane placed at (x, y).
export class World {
  constructor(topology) {
    this.topology = topology;
    // Short, under /tmp: socket paths must fit.
    this.path = mkdtempSync('/tmp/korpg-');
    for (const sub of ['adverts', 'sockets', 'centrals']) mkdirSync(join(this.path, sub));
    this.desktops = [];
    this.sim = null;
    this.phones = {};
  }

  async start() {
    const topologyPath = join(this.path, 'topology.json');
    writeFileSync(topologyPath, JSON.stringify(this.topology));
    const began = Date.now();
    const sim = spawn(PHONE_SIM, ['--topology', topologyPath, '--world', this.path], { stdio: ['pipe', 'pipe', 'inherit'] });
    children.add(sim);
    this.sim = sim;
    this.simOut = lineReader(sim.stdout);
    const ready = JSON.parse(await this.simOut.wait((l) => l.includes('"ready"'), START_MS, 'phone_sim ready line', sim));
    startedIn(Date.now() - began, 'phone_sim');
    for (const p of ready.phones || []) this.phones[p.name] = p.id;
    return ready;
  }

  // Sends a command to the phone simulator and waits for its answer (ok or error of that cmd).
  async simCommand(command) {
    const start = this.simOut.lines.length;
    this.sim.stdin.write(JSON.stringify(command) + '\n');
    const line = await this.simOut.wait(
      (l, i) => i >= start && l.includes(`"cmd":"${command.cmd}"`) && /"event":"(ok|error)"/.test(l),
      scaled(60000),
      `phone_sim's answer to ${command.cmd}`,
      this.sim,
    );
    const answer = JSON.parse(line);
    if (answer.event !== 'ok') throw new Error(`phone_sim refused ${command.cmd}: ${line}`);
    return answer;
  }

  // One desktop in loopback mode; resolves with { name, address, child, dataDir }. files: names
  // and texts written into its data folder before it starts (a setting such as badge-root.txt);
  // args: more command-line switches (--test-hooks for the dialog and drag routes); port: the
  // loopback port to listen on (0: any free one); launch: (program, argv, dataDir) => [program,
  // argv], the command that starts it in its stead (one that execs the desktop in the end, so that
  // its pid is the desktop's).
  async desktop(name, x, y, files = {}, args = [], port = 0, launch = null) {
    const central = join(this.path, 'centrals', name + '.json');
    writeFileSync(central + '.tmp', JSON.stringify({ x, y }));
    renameSync(central + '.tmp', central);
    const dataDir = join(this.path, 'data-' + name);
    mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    for (const [file, text] of Object.entries(files)) writeFileSync(join(dataDir, file), text);
    const env = { ...process.env, KORVANE_SIM_DIR: this.path, KORVANE_SIM_NAME: name, KORVANE_DATA_DIR: dataDir, XDG_RUNTIME_DIR: this.path };
    delete env.KORVANE_RADIO;
    delete env.KORVANE_LOOPBACK;
    const began = Date.now();
    const own = [KORVANE, ['--http', `127.0.0.1:${port}`, '--radio', 'sim', ...args]];
    const [program, argv] = launch ? launch(...own, dataDir) : own;
    const child = spawn(program, argv, { env, stdio: ['ignore', 'pipe', 'inherit'] });
    children.add(child);
    const out = lineReader(child.stdout);
    const address = await out.wait((l) => l.startsWith('http://127.0.0.1:'), START_MS, `${name}'s address`, child);
    startedIn(Date.now() - began);
    const desk = { name, address, child, dataDir, x, y, args, launch };
    this.desktops.push(desk);
    return desk;
  }

  // Starts a stopped desktop again on its data folder and its port, as its user would; resolves
  // with the new desktop (its address carries the new start's key).
  startAgain(desk) {
    return this.desktop(desk.name, desk.x, desk.y, {}, desk.args, Number(new URL(desk.address).port), desk.launch);
  }

  // Ends one desktop as its user would (SIGTERM) while its page may stay open; resolves with its
  // exit code. stop() finds it ended.
  stopDesktop(desk) {
    return stopChild(desk.child);
  }

  // Ends every desktop (SIGTERM: status 0 expected), then the simulator, then removes the folder.
  // Resolves with the desktops' exit codes by name.
  async stop() {
    const codes = {};
    for (const desk of this.desktops.reverse()) codes[desk.name] = await stopChild(desk.child);
    if (this.sim) await stopChild(this.sim, 'stdin');
    rmSync(this.path, { recursive: true, force: true });
    return codes;
  }
}

// Polls `check` (async, may throw) until it gives something true, at most `ms` of an idle machine
// (scaled).
export async function until(check, what, idleMs = 60000) {
  const ms = scaled(idleMs);
  const deadline = Date.now() + ms;
  let last = null;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`no ${what} within ${ms / 1000} s (${idleMs / 1000} s idle, patience ${patience().toFixed(1)})${last ? ` (last error: ${last.message})` : ''}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}
