// Shared set-up of the scope's browser test and benchmark: hvx-sim and
// `hvx scope` as child processes on ephemeral loopback ports (stopped by
// their PIDs), and Debian's Chromium driven headless by puppeteer-core.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a truthy value; fails with what after the
// deadline, naming the last value seen.
export async function until(what, fn, timeoutMs = 10000, everyMs = 25) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last: ${
        last instanceof Error ? last.message : JSON.stringify(last)})`);
    }
    await sleep(everyMs);
  }
}

export function tool(name, envVar) {
  const p = process.env[envVar];
  if (!p || !fs.existsSync(p)) throw new Error(`${envVar} must name the ${name} binary (got ${p || 'nothing'})`);
  return p;
}

export function findChromium() {
  const c = process.env.HVX_CHROMIUM;
  if (c) return c;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try { fs.accessSync(p, fs.constants.X_OK); return p; } catch (e) { /* next */ }
    }
  }
  throw new Error('no chromium on PATH (set HVX_CHROMIUM)');
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Every child still running, so that a test that fails before its own
// clean-up cannot leave one holding the process (and the test) open.
const running = new Set();

// Stops every child still running (for an after() hook).
export async function stopAll() {
  await Promise.all([...running].map((c) => c.stop()));
}

// A child process with its output collected; stop() ends it by its PID.
class Child {
  constructor(name, file, args) {
    this.name = name;
    this.out = '';
    this.proc = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, sig) => resolve({ code, sig })));
    this.alive = true;
    running.add(this);
    this.exited.then(() => { this.alive = false; running.delete(this); });
    for (const s of [this.proc.stdout, this.proc.stderr]) s.on('data', (d) => { this.out += d; });
  }

  async stop() {
    if (!this.alive) return;
    process.kill(this.proc.pid, 'SIGTERM');
    const done = await Promise.race([this.exited, sleep(5000).then(() => null)]);
    if (!done && this.alive) {
      process.kill(this.proc.pid, 'SIGKILL');
      await this.exited;
    }
  }
}

async function readPort(file, child) {
  return Number(await until(`${child.name} to write its port`, () => {
    if (!child.alive) throw new Error(`${child.name} exited: ${child.out.slice(-400)}`);
    const s = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim() : '';
    return /^\d+$/.test(s) ? s : null;
  }));
}

// hvx-sim on 127.0.0.1:PORT (0: any free port); fires external triggers at
// the given rate. Resolves to {child, port, target}.
export async function startSim(dir, port = 0, extra = []) {
  const portFile = path.join(dir, `sim-port-${Date.now()}-${Math.random().toString(16).slice(2)}`);
  const child = new Child('hvx-sim', tool('hvx-sim', 'HVX_SIM'),
    ['--listen', `127.0.0.1:${port}`, '--port-file', portFile, ...extra]);
  const p = await readPort(portFile, child);
  return { child, port: p, target: `127.0.0.1:${p}` };
}

// `hvx scope` against target on 127.0.0.1:port (0: any free port), its
// token kept in dir; resolves to {child, port, url, token}.
export async function startScope(dir, target, port = 0) {
  const portFile = path.join(dir, 'scope-port');
  fs.rmSync(portFile, { force: true });
  const child = new Child('hvx scope', tool('hvx', 'HVX_TOOL'),
    ['--target', target, 'scope', '--listen', `127.0.0.1:${port}`, '--port-file', portFile,
     '--token-file', path.join(dir, 'scope-token'), '--save-dir', dir]);
  const bound = await readPort(portFile, child);
  const m = await until('the URL line of hvx scope', () =>
    child.out.match(/^hvx scope: open (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{32}))$/m));
  if (Number(m[2]) !== bound) throw new Error(`URL port ${m[2]} is not the port file's ${bound}`);
  return { child, port: bound, url: m[1], token: m[3] };
}

// One `hvx` command against target; resolves to its standard output.
export function hvx(target, args) {
  return new Promise((resolve, reject) => {
    execFile(tool('hvx', 'HVX_TOOL'), ['--target', target, ...args], { timeout: 20000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`hvx ${args.join(' ')}: ${err.message} ${stderr}`));
      else resolve(stdout);
    });
  });
}

async function loadPuppeteer() {
  try {
    return (await import('puppeteer-core')).default;
  } catch (e) {
    throw new Error(`puppeteer-core is not installed: run "npm ci" in ${path.dirname(new URL(import.meta.url).pathname)}` +
                    ` (./run test browser does) (${e.message})`);
  }
}

export async function launchBrowser(dir) {
  const puppeteer = await loadPuppeteer();
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${fs.mkdtempSync(path.join(dir, 'chromium-'))}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return puppeteer.launch({
    executablePath: findChromium(),
    headless: true,
    args,
    defaultViewport: { width: 1280, height: 800 },
  });
}

// The page's own view of what it shows (window.hvxScope of app.js).
export const snapshot = (page) => page.evaluate(() => window.hvxScope.snapshot());

// The scope server's state, fetched with the token.
export async function apiState(scope) {
  const r = await fetch(`http://127.0.0.1:${scope.port}/api/state`, { headers: { 'X-Hvx-Token': scope.token } });
  if (!r.ok) throw new Error(`/api/state: HTTP ${r.status}`);
  return r.json();
}

export const median = (a) => quantile(a, 0.5);
export function quantile(a, q) {
  if (!a.length) return NaN;
  const s = [...a].sort((x, y) => x - y);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}
