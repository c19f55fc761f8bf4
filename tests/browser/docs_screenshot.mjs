// Makes the screenshot of docs/images/scope.png: the page at 1280x800
// against hvx-sim, with triggers on four channels, a spectrum filled by a
// short event run, and repeated waveform runs going.
//
//   HVX_SIM=build/sim/hvx-sim HVX_TOOL=build/tools/hvx/hvx node tests/browser/docs_screenshot.mjs OUT.png
import fs from 'node:fs';
import {
  until, tempDir, startSim, startScope, launchBrowser, snapshot, sleep,
} from './harness.mjs';

const out = process.argv[2];
if (!out) { console.error('usage: docs_screenshot.mjs OUT.png'); process.exit(2); }
const dir = tempDir('hvx-scope-shot-');
const sim = await startSim(dir, 0, ['--seed', '3', '--event-rate', '2000']);
const scope = await startScope(dir, sim.target);
const browser = await launchBrowser(dir);
try {
  const page = await browser.newPage();
  await page.goto(scope.url, { waitUntil: 'load' });
  await until('the page connected', async () => (await snapshot(page)).enabled);
  const readBack = (sel, v) => until(`${sel} = ${v}`, async () => String(await page.$eval(sel, (e) => e.value)) === String(v));
  const type = async (sel, v) => {
    await page.$eval(sel, (e) => { e.value = ''; });
    await page.type(sel, String(v));
    await page.keyboard.press('Enter');
    await readBack(sel, v);
  };
  await type('#pre', 128);
  await type('#post', 896);
  const levels = { 1: 14000, 2: 16000, 3: 30000, 4: 12000 };
  for (const [ch, level] of Object.entries(levels)) {
    await page.select(`tr[data-ch="${ch}"] .trig-type`, 'RISE');
    await readBack(`tr[data-ch="${ch}"] .trig-type`, 'RISE');
    await type(`tr[data-ch="${ch}"] .trig-level`, level);
  }
  await page.click('#events');
  await until('an event run', async () => (await page.$eval('#events', (e) => e.textContent)).startsWith('Stop'));
  await sleep(3000);
  await page.click('#events');
  await until('the event run ended', async () => (await page.$eval('#events', (e) => e.textContent)).startsWith('Start'));
  await page.click('#run');
  await until('frames drawn', async () => (await snapshot(page)).frames);
  await sleep(2500);
  await page.screenshot({ path: out });
} finally {
  await browser.close();
  await scope.child.stop();
  await sim.child.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
