// Figures of `hvx scope` and its page in headless Chromium, against hvx-sim:
//  - frame sets of 4 channels x 1024 samples delivered to the page per
//    second, and the sets drawn per second (the page draws the newest set
//    once per animation frame);
//  - the page's draw time per frame (performance.now around the draw);
//  - the time from releasing a dragged trigger level to the level read back
//    from the board shown on the page;
//  - the CPU of the hvx scope process (/proc/PID/stat) idle (no page, no
//    run), with the page open and no run, and while serving a run.
// Prints a Markdown table and one JSON line.
//
//   HVX_SIM=build/sim/hvx-sim HVX_TOOL=build/tools/hvx/hvx node bench/scope/bench_scope.mjs
// HVX_SCOPE_BENCH_SECONDS: length of each measuring window (default 5).
// HVX_SCOPE_BENCH_DRAGS: drags timed (default 40).
import fs from 'node:fs';
import { execSync } from 'node:child_process';
import {
  until, tempDir, startSim, startScope, launchBrowser, snapshot, sleep, median, quantile,
} from '../../tests/browser/harness.mjs';

const WINDOW_S = Number(process.env.HVX_SCOPE_BENCH_SECONDS || 5);
const DRAGS = Number(process.env.HVX_SCOPE_BENCH_DRAGS || 40);
const TICK = Number(execSync('getconf CLK_TCK').toString().trim()) || 100;

function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / TICK;  // utime + stime (fields 14 and 15)
}

// The share of one core the process used over the window, in %.
async function cpuOver(pid, seconds, during = async () => {}) {
  const c0 = cpuSeconds(pid), t0 = performance.now();
  await Promise.all([sleep(seconds * 1000), during()]);
  return (100 * (cpuSeconds(pid) - c0)) / ((performance.now() - t0) / 1000);
}

const stats = (page) => page.evaluate(() => {
  const s = window.hvxScope.stats;
  return { received: s.received, newSets: s.newSets, draws: s.draws, drawMs: s.drawMs.slice(), dragMs: s.dragMs.slice() };
});

const dir = tempDir('hvx-scope-bench-');
const sim = await startSim(dir, 0, ['--seed', '1']);
const scope = await startScope(dir, sim.target);
const browser = await launchBrowser(dir);
const fig = {};
try {
  await until('hvx scope connected', async () =>
    (await (await fetch(`http://127.0.0.1:${scope.port}/api/state`, { headers: { 'X-Hvx-Token': scope.token } })).json()).connected);
  await sleep(1000);
  fig.cpu_idle = await cpuOver(scope.child.proc.pid, WINDOW_S);

  const page = await browser.newPage();
  await page.goto(scope.url, { waitUntil: 'load' });
  await until('the page connected', async () => (await snapshot(page)).enabled);
  await sleep(1000);
  fig.cpu_page_stopped = await cpuOver(scope.child.proc.pid, WINDOW_S);

  // Triggers gate captures: external input 1 lets frames through.
  await page.select('#ext1', 'RISE');
  await until('external input 1 on', async () => (await page.$eval('#ext1', (e) => e.value)) === 'RISE');
  await page.click('#run');
  await until('frames of 4 x 1024 drawn', async () => {
    const s = await snapshot(page);
    return s.frames && s.frames.samples === 1024 && s.frames.channels.length === 4;
  });
  await sleep(1000);
  const a = await stats(page);
  const t0 = performance.now();
  fig.cpu_serving = await cpuOver(scope.child.proc.pid, WINDOW_S);
  const b = await stats(page);
  fig.board_sets_per_s = (await (await fetch(`http://127.0.0.1:${scope.port}/api/state`,
    { headers: { 'X-Hvx-Token': scope.token } })).json()).acq.updates_per_s;
  const secs = (performance.now() - t0) / 1000;
  fig.sets_received_per_s = (b.received - a.received) / secs;
  fig.sets_drawn_per_s = (b.newSets - a.newSets) / secs;
  const drawMs = b.drawMs.slice(-(b.draws - a.draws));
  fig.draw_ms_median = median(drawMs);
  fig.draw_ms_p95 = quantile(drawMs, 0.95);
  fig.draws = drawMs.length;

  // Drags of channel 1's level between 30 % and 40 % of full scale, each
  // timed by the page from the mouse release to the read-back shown.
  await page.select('tr[data-ch="1"] .trig-type', 'RISE');
  await until('ch 1 RISE', async () => (await page.$eval('tr[data-ch="1"] .trig-type', (e) => e.value)) === 'RISE');
  const rect = await page.$eval('#traces', (e) => { const r = e.getBoundingClientRect(); return { x: r.left, y: r.top }; });
  for (let i = 0; i < DRAGS; i++) {
    const s = await snapshot(page);
    const p = s.panels.find((q) => q.chans.includes(1));
    const level = await page.$eval('tr[data-ch="1"] .trig-level', (e) => Number(e.value));
    const yOf = (l) => rect.y + p.y + p.h * (1 - l / p.F);
    const x = rect.x + p.x + p.w * 0.5;
    const to = Math.round((i % 2 ? 0.3 : 0.4) * p.F);
    const before = (await stats(page)).dragMs.length;
    await page.mouse.move(x, yOf(level));
    await page.mouse.down();
    for (let k = 1; k <= 4; k++) await page.mouse.move(x, yOf(level + ((to - level) * k) / 4));
    await page.mouse.up();
    await until('the drag read back', async () => (await stats(page)).dragMs.length > before);
  }
  const drags = (await stats(page)).dragMs.slice(-DRAGS);
  fig.drag_ms_median = median(drags);
  fig.drag_ms_p95 = quantile(drags, 0.95);
  fig.drags = drags.length;
} finally {
  await browser.close();
  await scope.child.stop();
  await sim.child.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}

const f1 = (v) => v.toFixed(1), f2 = (v) => v.toFixed(2);
const ok = (c) => (c ? 'ok' : 'MISSED');
console.log(`| Figure | Measured | Target | |
|---|---|---|---|
| frame sets (4 x 1024) delivered to the page | ${f1(fig.sets_received_per_s)}/s | >= 30/s | ${ok(fig.sets_received_per_s >= 30)} |
| frame sets drawn by the page | ${f1(fig.sets_drawn_per_s)}/s | reported | info |
| frame sets the board thread made (runs and read-outs) | ${f1(fig.board_sets_per_s)}/s | reported | info |
| page draw time per frame, median (p95), ${fig.draws} draws | ${f2(fig.draw_ms_median)} ms (${f2(fig.draw_ms_p95)} ms) | < 5 ms | ${ok(fig.draw_ms_median < 5)} |
| trigger-level drag to read-back on the page, median (p95), ${fig.drags} drags | ${f1(fig.drag_ms_median)} ms (${f1(fig.drag_ms_p95)} ms) | < 100 ms | ${ok(fig.drag_ms_median < 100)} |
| hvx scope CPU, idle (no page, no run) | ${f1(fig.cpu_idle)} % of a core | reported | info |
| hvx scope CPU, page open, no run | ${f1(fig.cpu_page_stopped)} % of a core | reported | info |
| hvx scope CPU, serving a run to the page | ${f1(fig.cpu_serving)} % of a core | reported | info |`);
console.log(JSON.stringify({ figure: 'scope', window_s: WINDOW_S, ...fig }));
