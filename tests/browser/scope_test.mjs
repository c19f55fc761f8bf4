// The scope page in headless Chromium against hvx-sim and `hvx scope`:
// traces drawn where the board's samples put them, a trigger level dragged
// on the canvas and found in the simulator's trigger register, and the page
// through a lost and regained board connection. Leaves scope.png in
// HVX_ARTIFACTS (default: the working directory).
//
//   HVX_SIM=build/sim/hvx-sim HVX_TOOL=build/tools/hvx/hvx node tests/browser/scope_test.mjs
import test, { after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  until, tempDir, startSim, startScope, launchBrowser, snapshot, apiState, hvx, sleep, stopAll,
} from './harness.mjs';

after(stopAll);

const artifacts = process.env.HVX_ARTIFACTS || process.cwd();

// Where the drawn frame set's samples must lie on the canvas, checked in the
// page in one task (no draw can come between): for every 4th sample of each
// channel, is there a pixel of the channel's colour within 2 px of it; and,
// as a control, at the same x 40 % of the panel higher, over the baseline
// before the pulse, where nothing of that colour may be.
function traceCheck(page) {
  return page.evaluate(() => {
    const snap = window.hvxScope.snapshot();
    const c = document.getElementById('traces');
    const img = c.getContext('2d').getImageData(0, 0, c.width, c.height);
    const k = c.width / c.clientWidth;
    const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    const bg = rgb(snap.background);
    // A pixel of the trace is the line colour blended over the background:
    // on the segment from bg to col, at least a third of the way.
    const ofColour = (px, col) => {
      const d = col.map((v, i) => v - bg[i]), e = px.map((v, i) => v - bg[i]);
      const dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      const a = (d[0] * e[0] + d[1] * e[1] + d[2] * e[2]) / dd;
      const off = Math.hypot(e[0] - a * d[0], e[1] - a * d[1], e[2] - a * d[2]);
      return a > 0.35 && off < 0.12 * Math.sqrt(dd);
    };
    const near = (x, y, col) => {
      for (let py = Math.round((y - 2) * k); py <= Math.round((y + 2) * k); py++) {
        for (let px = Math.round((x - 2) * k); px <= Math.round((x + 2) * k); px++) {
          if (px < 0 || py < 0 || px >= img.width || py >= img.height) continue;
          const o = 4 * (py * img.width + px);
          if (ofColour([img.data[o], img.data[o + 1], img.data[o + 2]], col)) return true;
        }
      }
      return false;
    };
    const f = snap.frames;
    const out = { seq: snap.drawnSeq, channels: f ? f.channels : [], panels: snap.panels.length, per: {} };
    if (!f) return out;
    const mul = f.bits === 18 ? 4 : 1;
    for (const p of snap.panels) {
      for (const ch of p.chans) {
        const d = window.hvxScope.frameData(ch);
        const col = rgb(snap.colors[ch]);
        const n = d.length;
        // The samples before the pulse, which starts at the pre-trigger position (1/8 of the frame at 0).
        const quiet = Math.max(8, (f.pre > 0 ? Math.min(f.pre, n - 1) : n / 8) - 8);
        let on = 0, total = 0, ctl = 0, ctlTotal = 0;
        for (let i = 0; i < n; i += 4) {
          const x = p.x + (i * p.w) / (n - 1);
          const y = p.y + p.h - (d[i] * mul * p.h) / p.F;
          total++;
          if (near(x, y, col)) on++;
          if (i < quiet) { ctlTotal++; if (near(x, y - 0.4 * p.h, col)) ctl++; }
        }
        // The pulse's top: drawn where this channel's peak is, and nothing of
        // the colour above it in that column (the trace of another channel's
        // frame would peak elsewhere), the level line aside.
        let ip = 0;
        for (let i = 1; i < n; i++) if (d[i] > d[ip]) ip = i;
        const xp = p.x + (ip * p.w) / (n - 1), yp = p.y + p.h - (d[ip] * mul * p.h) / p.F;
        const t = window.hvxScope.state().triggers.find((q) => q.ch === ch);
        const yLevel = p.y + p.h - (t.level * p.h) / p.F;
        let above = 0;
        for (let y = Math.max(p.y + 2, yp - 0.3 * p.h); y < yp - 4; y += 1) {
          if (Math.abs(y - yLevel) > 4 && near(xp, y, col)) above++;
        }
        const head = d.slice(0, quiet).map((v) => v * mul).sort((a, b) => a - b);
        out.per[ch] = { on: on / total, control: ctl / ctlTotal, baseline: head[head.length >> 1], F: p.F,
                        peak: near(xp, yp, col), above };
      }
    }
    return out;
  });
}

async function assertTraces(page, scope, label, panels = 4) {
  const chk = await traceCheck(page);
  assert.deepEqual(chk.channels, [1, 2, 3, 4], `${label}: channels drawn`);
  assert.equal(chk.panels, panels, `${label}: panels`);
  const st = await apiState(scope);
  for (const ch of chk.channels) {
    const r = chk.per[ch];
    // Overlaid, a trace drawn later may cover some samples of this one.
    const least = panels === 1 ? 0.9 : 0.98;
    assert.ok(r.on > least, `${label}: ch ${ch}: only ${(100 * r.on).toFixed(1)} % of the samples drawn`);
    assert.ok(r.control < 0.1, `${label}: ch ${ch}: trace colour off the trace (${(100 * r.control).toFixed(0)} %)`);
    assert.ok(r.peak && r.above === 0, `${label}: ch ${ch}: the pulse's top not where its peak is (${r.above} px above)`);
    // The samples drawn are this channel's: its baseline is the board's pedestal.
    const ped = st.rates.find((x) => x.ch === ch).pedestal;
    assert.ok(Math.abs(r.baseline - ped) < 0.004 * r.F,
      `${label}: ch ${ch}: baseline ${r.baseline} drawn, pedestal ${ped}`);
  }
  return chk.seq;
}

test('hvx scope page in Chromium against hvx-sim', { timeout: 180000 }, async (t) => {
  const dir = tempDir('hvx-scope-test-');
  let sim = await startSim(dir);
  let scope = await startScope(dir, sim.target);
  const browser = await launchBrowser(dir);
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  try {
    await page.goto(scope.url, { waitUntil: 'load' });
    await until('the page connected', async () => (await snapshot(page)).enabled);

    await t.test('a waveform run draws the board\'s samples on every channel', async () => {
      // Triggers gate captures: external input 1 lets frames through.
      await page.select('#ext1', 'RISE');
      await until('external input 1 read back', async () =>
        (await apiState(scope)).external[0].mode === 'RISE' &&
        (await page.$eval('#ext1', (e) => e.value)) === 'RISE');
      await page.$eval('#pre', (e) => { e.value = ''; });
      await page.type('#pre', '128');
      await page.keyboard.press('Enter');
      await until('pre-trigger 128 read back', async () => (await apiState(scope)).window.pre === 128);
      // A value the server refuses: the field shows the board's value again.
      const rate = String((await apiState(scope)).adc.rate_mhz);
      await page.$eval('#rate', (e) => { e.value = ''; });
      await page.type('#rate', '7777');
      await page.keyboard.press('Enter');
      await until('the refusal shown', async () => (await page.$eval('#msg', (e) => e.textContent)) !== '');
      assert.equal(await page.$eval('#rate', (e) => e.value), rate, 'the rate field shows the read-back');
      await page.click('#run');
      await until('a frame set drawn with pre 128', async () => {
        const s = await snapshot(page);
        return s.frames && s.frames.pre === 128 && s.frames.channels.length === 4;
      });
      await assertTraces(page, scope, 'first run');
      await page.click('#overlay');
      await until('one panel', async () => (await snapshot(page)).panels.length === 1);
      await assertTraces(page, scope, 'overlaid', 1);
      await page.click('#overlay');
    });

    await t.test('dragging a level line writes the trigger register', async () => {
      await page.select('tr[data-ch="1"] .trig-type', 'RISE');
      await until('ch 1 RISE read back', async () =>
        (await page.$eval('tr[data-ch="1"] .trig-type', (e) => e.value)) === 'RISE' &&
        (await apiState(scope)).triggers[0].type === 'RISE');
      const before = (await apiState(scope)).triggers[0].level;
      const s = await snapshot(page);
      const rect = await page.$eval('#traces', (e) => { const r = e.getBoundingClientRect(); return { x: r.left, y: r.top }; });
      const p = s.panels.find((q) => q.chans.includes(1));
      const yOf = (level) => rect.y + p.y + p.h * (1 - level / p.F);
      const x = rect.x + p.x + p.w * 0.6;
      const target = Math.round(0.35 * p.F);
      await page.mouse.move(x, yOf(before));
      await page.mouse.down();
      for (let i = 1; i <= 8; i++) await page.mouse.move(x, yOf(before + ((target - before) * i) / 8));
      await page.mouse.up();
      const drag = await until('the dragged level read back on the page', async () => (await snapshot(page)).lastDrag);
      assert.equal(drag.ch, 1);
      // Within two pixels of where the mouse let go.
      assert.ok(Math.abs(drag.readback - target) <= (2 * p.F) / p.h,
        `level ${drag.readback} read back, dragged to ${target} (${(p.F / p.h).toFixed(0)} codes a pixel)`);
      assert.equal(Number(await page.$eval('tr[data-ch="1"] .trig-level', (e) => e.value)), drag.readback,
        'the level field shows the read-back');
      assert.equal((await apiState(scope)).triggers[0].level, drag.readback);
      // The simulator's register, through a connection of its own. The scope's
      // board thread selects channels too, so a read may see another
      // channel's word: poll until channel 1's comes.
      await until('REG_TRIG of channel 1 holds the dragged level', async () => {
        const j = JSON.parse(await hvx(sim.target, ['--json', 'trig', 'show', '--channels', '1']));
        const c = j.channels[0];
        return c.type === 'RISE' && c.level === drag.readback;
      });
    });

    await t.test('a lost board shows at once, disables controls, and recovers', async () => {
      const seqBefore = (await snapshot(page)).drawnSeq;
      const port = sim.port;
      await sim.child.stop();
      await until('the page showing the board lost', async () => {
        const s = await snapshot(page);
        const banner = await page.$eval('#banner', (e) => (e.hidden ? '' : e.textContent));
        return !s.connected && /lost/.test(banner);
      });
      for (const sel of ['#run', '#ext1', 'tr[data-ch="1"] .trig-level', '#pre']) {
        assert.ok(await page.$eval(sel, (e) => e.disabled), `${sel} disabled while the board is lost`);
      }
      await page.screenshot({ path: path.join(artifacts, 'scope-lost.png') });
      sim = await startSim(dir, port);
      await until('the page reconnected', async () => (await snapshot(page)).enabled, 20000);
      assert.equal(await page.$eval('#banner', (e) => e.hidden), true, 'banner gone');
      // A restarted board has lost its settings: input 1 on again, and the
      // run that never stopped delivers frames.
      await page.select('#ext1', 'RISE');
      await until('frames after the restart', async () => (await snapshot(page)).drawnSeq > seqBefore, 15000);
      await sleep(100);
      await assertTraces(page, scope, 'after the restart');
    });

    await t.test('the open page finds a restarted hvx scope by itself', async () => {
      const { port, token } = scope;
      const seqBefore = (await snapshot(page)).drawnSeq;
      await scope.child.stop();
      await until('the page showing hvx scope unreachable', async () => {
        const banner = await page.$eval('#banner', (e) => (e.hidden ? '' : e.textContent));
        return !(await snapshot(page)).enabled && /does not answer/.test(banner);
      });
      assert.ok(await page.$eval('#run', (e) => e.disabled), 'Run disabled while hvx scope is away');
      scope = await startScope(dir, sim.target, port);
      assert.equal(scope.token, token, 'the token file kept the token');
      await until('the page reconnected to hvx scope', async () => (await snapshot(page)).enabled, 15000);
      // The new server counts its frame sets from 1 again.
      await page.click('#run');
      await until('frames from the restarted hvx scope', async () => {
        const s = await snapshot(page);
        return s.frames && s.drawnSeq !== seqBefore && s.drawnSeq < seqBefore;
      }, 15000);
      await assertTraces(page, scope, 'after restarting hvx scope');
    });

    await page.screenshot({ path: path.join(artifacts, 'scope.png') });
    assert.deepEqual(pageErrors, [], 'no script errors on the page');
  } finally {
    await browser.close();
    await scope.child.stop();
    await sim.child.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The vertical scale follows the run's resolution: full scale 4095 at 12
// bits; at 18 bits each word holds code >> 2.
for (const bits of [12, 18]) {
  test(`traces at ${bits} bits`, { timeout: 120000 }, async () => {
    const dir = tempDir('hvx-scope-test-');
    const sim = await startSim(dir, 0, ['--resolution', String(bits)]);
    const scope = await startScope(dir, sim.target);
    const browser = await launchBrowser(dir);
    try {
      const page = await browser.newPage();
      await page.goto(scope.url, { waitUntil: 'load' });
      await until('the page connected', async () => (await snapshot(page)).enabled);
      await page.select('#ext1', 'RISE');
      await until('external input 1 read back', async () => (await apiState(scope)).external[0].mode === 'RISE');
      await page.click('#run');
      await until(`a ${bits}-bit frame set drawn`, async () => {
        const s = await snapshot(page);
        return s.frames && s.frames.bits === bits && s.panels[0].F === 2 ** bits - 1;
      });
      await assertTraces(page, scope, `${bits} bits`);
    } finally {
      await browser.close();
      await scope.child.stop();
      await sim.child.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}
