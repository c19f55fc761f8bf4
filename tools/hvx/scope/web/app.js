// hvx scope page: live traces, board controls and status, talking to the
// `hvx scope` server of the hvx tool. Every request carries the page's token
// (from the URL) in X-Hvx-Token. Controls never show what was typed: they
// show what the server read back from the board after the write.
'use strict';
(() => {
  const TOKEN = new URLSearchParams(location.search).get('token') || '';
  const TRIG_TYPES = ['OFF', 'UPPER', 'LOWER', 'CROSS', 'DISCRI', 'RISE', 'FALL', 'LINKAGE', 'USER'];
  const EXT_MODES = ['OFF', 'RISE', 'FALL', 'HIGH'];
  const COLORS = ['#ffd23f', '#3fe0ff', '#ff6bd6', '#7dff6b', '#ff9f43', '#a58bff', '#ff5c5c', '#e6e6e6'];
  const BG = '#07090c';
  const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
  const $ = (id) => document.getElementById(id);
  const color = (ch) => COLORS[(ch - 1) % COLORS.length];
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const fullScale = (bits) => (bits >= 12 && bits <= 18 ? 2 ** bits - 1 : 4095);

  const S = {
    state: null,          // the last /api/state object
    serverUp: null,       // null until the first answer
    replies: 0,           // control replies applied so far
    enabled: false,       // controls usable (server reachable and board connected)
    frames: null,         // the newest frame set received
    drawn: null,          // the frame set on the canvas now
    drawnSeq: -1,
    seq: 0,               // the newest seq received, sent as ?after=
    drawQueued: false,
    drawWaiters: [],      // frame loop waiting for the next draw
    selected: [1, 2, 3, 4],
    panels: [],           // trace panels in CSS pixels, rebuilt by every draw
    drag: null,           // {ch, p (panel), level, sending, resend, upAt, sent, sentAfterUp}
    trigRows: '',         // the channel list the trigger table was built for
    stats: { received: 0, draws: 0, newSets: 0, drawMs: [], dragMs: [] },
    lastDrag: null,
  };
  const keep = (arr, v, n = 2000) => { arr.push(v); if (arr.length > n) arr.splice(0, arr.length - n); };

  // ---- requests -----------------------------------------------------------
  async function api(path, opts = {}) {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), opts.timeout || 5000);
    try {
      return await fetch(path, {
        method: opts.method || 'GET',
        headers: Object.assign({ 'X-Hvx-Token': TOKEN }, opts.headers || {}),
        body: opts.body, cache: 'no-store', signal: ctl.signal,
      });
    } finally {
      clearTimeout(timer);
    }
  }

  async function post(path, body) {
    const r = await api(path, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      timeout: 15000,
    });
    let j = null;
    try { j = await r.json(); } catch (e) { /* not JSON */ }
    return { r, j };
  }

  // Sends one control op; the reply's state (read back from the board) is
  // applied to every control. Returns the reply, or null on a refusal.
  async function control(op) {
    let res;
    try {
      res = await post('/api/control', op);
    } catch (e) {
      if (S.state) applyState(S.state, true);
      message('request failed: ' + e.message);
      return null;
    }
    const { r, j } = res;
    if (j && j.state) { S.replies++; applyState(j.state, true); }
    if (r.ok && j && j.ok) return j;
    // Refused: the fields show the board's values again, not what was typed.
    if (!(j && j.state) && S.state) applyState(S.state, true);
    message((j && j.error) || 'HTTP ' + r.status);
    return null;
  }

  let msgTimer = 0;
  function message(text) {
    const el = $('msg');
    el.textContent = text;
    el.title = text;
    clearTimeout(msgTimer);
    msgTimer = setTimeout(() => { el.textContent = ''; }, 6000);
  }

  // ---- connection state -----------------------------------------------------
  function setServer(up, why) {
    S.serverUp = up;
    if (!up) {
      showLost('The hvx scope server does not answer (' + why + '); retrying.', 'server unreachable');
    }
  }

  function showLost(text, pill) {
    const b = $('banner');
    b.textContent = text;
    b.hidden = false;
    setPill(pill, 'bad');
    setEnabled(false);
  }

  function setPill(text, kind) {
    const p = $('conn');
    p.textContent = text;
    p.className = 'pill pill-' + kind;
  }

  function setEnabled(on) {
    S.enabled = on;
    document.body.classList.toggle('lost', !on);
    for (const el of document.querySelectorAll('.ctl')) el.disabled = !on;
    if (!on && S.drag) { S.drag = null; requestDraw(); }
  }

  async function stateLoop() {
    let backoff = 250;
    for (;;) {
      let wait = 500;
      try {
        const replies = S.replies;
        const r = await api('/api/state', { timeout: 3000 });
        if (r.status === 403) throw new Error('refused: ' + (await r.text()).slice(0, 80));
        if (!r.ok) throw new Error('HTTP ' + r.status);
        const st = await r.json();
        // A restarted server counts its frame sets from the start again.
        if (st.acq && typeof st.acq.seq === 'number' && st.acq.seq < S.seq) S.seq = 0;
        S.serverUp = true;
        backoff = 250;
        // A state asked for before a control's reply came may predate the write.
        if (replies === S.replies) applyState(st, false);
      } catch (e) {
        setServer(false, e.name === 'AbortError' ? 'no answer' : e.message);
        wait = backoff;
        backoff = Math.min(backoff * 2, 4000);
      }
      await sleep(wait);
    }
  }

  async function frameLoop() {
    let backoff = 250;
    for (;;) {
      if (!S.serverUp) { await sleep(200); continue; }
      try {
        const r = await api('/api/frames?after=' + S.seq, { timeout: 4000 });
        if (r.status === 200) {
          takeFrames(r.headers, await r.arrayBuffer());
          backoff = 250;
          // Ask for the next set once this one is on the screen: the page
          // fetches at the rate it can show (the server keeps only the newest).
          await Promise.race([new Promise((res) => S.drawWaiters.push(res)), sleep(250)]);
        } else if (r.status !== 204) {
          throw new Error('HTTP ' + r.status);
        }
      } catch (e) {
        await sleep(backoff);
        backoff = Math.min(backoff * 2, 4000);
      }
    }
  }

  function takeFrames(h, buf) {
    const channels = (h.get('X-Hvx-Channels') || '').split(',').filter(Boolean).map(Number);
    const samples = Number(h.get('X-Hvx-Samples'));
    const seq = Number(h.get('X-Hvx-Seq'));
    if (!channels.length || !(samples > 0) || buf.byteLength !== channels.length * samples * 2) return;
    let data = new Uint16Array(buf);
    if (!LITTLE_ENDIAN) {
      const dv = new DataView(buf);
      data = Uint16Array.from({ length: buf.byteLength / 2 }, (_, i) => dv.getUint16(2 * i, true));
    }
    S.frames = {
      seq, channels, samples, data,
      pre: Number(h.get('X-Hvx-Pre')) || 0,
      bits: Number(h.get('X-Hvx-Bits')) || 16,
      rateMhz: Number(h.get('X-Hvx-Rate-Mhz')) || 0,
      status: h.get('X-Hvx-Status') || '',
    };
    S.seq = seq;
    S.stats.received++;
    requestDraw();
  }

  // ---- state into the page ----------------------------------------------------
  function setValue(el, v, force) {
    if (!force && document.activeElement === el) return;  // leave a field alone while typed in
    const s = String(v);
    if (el.type === 'checkbox') el.checked = !!v;
    else if (el.value !== s) el.value = s;
  }

  function applyState(st, force) {
    S.state = st;
    if (!st.connected) {
      showLost('Connection to the board at ' + st.target + ' lost' + (st.error ? ': ' + st.error : '') +
               '. hvx scope is reconnecting; controls are disabled.', 'board lost');
    } else {
      $('banner').hidden = true;
      setPill('connected', 'ok');
      setEnabled(true);
    }
    buildChannelButtons(st);
    const acq = st.acq || {};
    if (acq.mode === 'running' || acq.mode === 'single') {
      if (acq.length) setLength(acq.length, force);
      if (Array.isArray(acq.channels) && acq.channels.length) setSelected(acq.channels);
    }
    buildTriggerTable(st, force);
    const w = st.window || {};
    setValue($('pre'), w.pre ?? '', force);
    setValue($('post'), w.post ?? '', force);
    setValue($('fixed'), w.fixed, force);
    $('pre-max').textContent = 'largest pre-trigger the board keeps: ' + (w.pre_max ?? '?');
    buildExternal(st, force);
    setValue($('ortrig'), st.or_trigger, force);
    const adc = st.adc || {};
    setValue($('rate'), adc.rate_mhz ?? '', force);
    setValue($('testmode'), adc.test_mode, force);
    $('rate-info').textContent = adc.clock_mhz === undefined ? ''
      : 'clock ' + adc.clock_mhz + ' MHz / divider ' + adc.divider + ', ' + adc.bits + ' bits';
    $('run').classList.toggle('active', acq.mode === 'running');
    $('single').classList.toggle('active', acq.mode === 'single');
    $('acq').textContent = (acq.mode || '') + (acq.mode === 'running' ? ' · ' + fmt(acq.updates_per_s, 1) + ' sets/s' : '') +
      (acq.last_status ? ' · ' + acq.last_status : '');
    const ev = st.events || {};
    $('events').textContent = ev.running ? 'Stop event run' : 'Start event run';
    $('events').classList.toggle('active', !!ev.running);
    $('ev-info').textContent = ev.running
      ? 'event run: ' + ev.count + ' events · ' + fmt(ev.rate_hz, 0) + ' /s · ' + fmt(ev.mb_per_s, 2) + ' MB/s'
      : (ev.count ? 'last event run: ' + ev.count + ' events' : 'no event run');
    buildRates(st);
    buildStatus(st);
    buildSpectrumChannels(st);
    requestDraw();
  }

  function fmt(v, digits) {
    return typeof v === 'number' && isFinite(v) ? v.toFixed(digits) : '-';
  }

  // The run's length, offered in the list when it is not one of its values.
  function setLength(n, force) {
    const sel = $('length');
    if (![...sel.options].some((o) => o.value === String(n))) sel.add(new Option(String(n), String(n)));
    setValue(sel, n, force);
  }

  function setSelected(chs) {
    const s = [...new Set(chs.map(Number))].sort((a, b) => a - b);
    if (s.join() === S.selected.join()) return;
    S.selected = s;
    for (const b of $('channels').children) b.classList.toggle('active', s.includes(Number(b.dataset.ch)));
  }

  function buildChannelButtons(st) {
    const n = (st.adc && st.adc.channels) || 0;
    const box = $('channels');
    if (box.children.length === n || n === 0) return;  // 0: not read from a board yet
    S.selected = S.selected.filter((c) => c <= n);
    if (!S.selected.length) S.selected = [1, 2, 3, 4].filter((c) => c <= n);
    box.textContent = '';
    for (let ch = 1; ch <= n; ch++) {
      const b = document.createElement('button');
      b.className = 'ctl';
      b.textContent = ch;
      b.dataset.ch = ch;
      b.disabled = !S.enabled;
      b.classList.toggle('active', S.selected.includes(ch));
      b.addEventListener('click', () => toggleChannel(ch));
      box.appendChild(b);
    }
  }

  function toggleChannel(ch) {
    let s = S.selected.includes(ch) ? S.selected.filter((c) => c !== ch) : [...S.selected, ch];
    if (!s.length) return;
    s.sort((a, b) => a - b);
    S.selected = s;
    for (const b of $('channels').children) b.classList.toggle('active', s.includes(Number(b.dataset.ch)));
    buildTriggerTable(S.state, false);
    const mode = S.state && S.state.acq && S.state.acq.mode;
    if (mode === 'running') startRun('run');
  }

  function trigOf(st, ch) {
    return (st && st.triggers || []).find((t) => t.ch === ch);
  }

  const voltsMode = () => $('volts').checked;

  function buildTriggerTable(st, force) {
    if (!st) return;
    const body = $('trig-table').tBodies[0];
    const key = S.selected.join();
    if (S.trigRows !== key) {
      S.trigRows = key;
      body.textContent = '';
      for (const ch of S.selected) {
        const tr = document.createElement('tr');
        tr.dataset.ch = ch;
        const td0 = document.createElement('td');
        const sw = document.createElement('span');
        sw.className = 'swatch';
        sw.style.background = color(ch);
        td0.append(sw, String(ch));
        const type = document.createElement('select');
        type.className = 'ctl trig-type';
        for (const t of TRIG_TYPES) type.add(new Option(t, t));
        type.addEventListener('change', () => sendTrigger(ch, { type: type.value }));
        const level = document.createElement('input');
        level.className = 'ctl num trig-level';
        level.type = 'text';
        level.inputMode = 'decimal';
        level.addEventListener('change', () => typedLevel(ch, level));
        level.addEventListener('keydown', (e) => { if (e.key === 'Escape') { level.blur(); refreshTriggers(true); } });
        const gcap = document.createElement('input');
        gcap.type = 'checkbox';
        gcap.className = 'ctl trig-gcap';
        gcap.addEventListener('change', () => control({ op: 'gcap', ch, on: gcap.checked }));
        const cells = [td0, type, level, gcap].map((el, i) => {
          if (i === 0) return el;
          const td = document.createElement('td');
          td.appendChild(el);
          return td;
        });
        tr.append(...cells);
        body.appendChild(tr);
      }
      for (const el of body.querySelectorAll('.ctl')) el.disabled = !S.enabled;
      force = true;
    }
    refreshTriggers(force);
  }

  function refreshTriggers(force) {
    const st = S.state;
    $('level-head').textContent = voltsMode() ? 'level (V)' : 'level (code)';
    for (const tr of $('trig-table').tBodies[0].rows) {
      const t = trigOf(st, Number(tr.dataset.ch));
      if (!t) continue;
      setValue(tr.querySelector('.trig-type'), t.type, force);
      setValue(tr.querySelector('.trig-level'), voltsMode() ? t.volts.toFixed(4) : t.level, force);
      setValue(tr.querySelector('.trig-gcap'), t.gcap, force);
    }
  }

  function typedLevel(ch, input) {
    const v = Number(input.value.trim());
    if (input.value.trim() === '' || !isFinite(v)) {
      message('not a number: ' + input.value);
      refreshTriggers(true);
      return;
    }
    sendTrigger(ch, voltsMode() ? { volts: v } : { level: Math.round(v) });
  }

  function sendTrigger(ch, change) {
    const t = trigOf(S.state, ch) || { type: 'OFF', level: 0 };
    const op = Object.assign({ op: 'trigger', ch, type: t.type }, change);
    if (op.level === undefined && op.volts === undefined) op.level = t.level;
    return control(op);
  }

  function buildExternal(st, force) {
    const box = $('ext');
    const list = st.external || [];
    if (box.children.length !== list.length) {
      box.textContent = '';
      for (const e of list) {
        const l = document.createElement('label');
        const sel = document.createElement('select');
        sel.className = 'ctl ext-mode';
        sel.dataset.input = e.input;
        sel.id = 'ext' + e.input;
        for (const m of EXT_MODES) sel.add(new Option(m, m));
        sel.disabled = !S.enabled;
        sel.addEventListener('change', () => control({ op: 'external', input: e.input, mode: sel.value }));
        l.append('in ' + e.input, sel);
        box.appendChild(l);
      }
      force = true;
    }
    for (const e of list) setValue($('ext' + e.input), e.mode, force);
  }

  function buildRates(st) {
    const body = $('rates').tBodies[0];
    const rows = st.rates || [];
    if (body.rows.length !== rows.length) {
      body.textContent = '';
      for (const r of rows) {
        const tr = body.insertRow();
        const sw = document.createElement('span');
        sw.className = 'swatch';
        sw.style.background = color(r.ch);
        tr.insertCell().append(sw, String(r.ch));
        for (let i = 0; i < 3; i++) tr.insertCell().className = 'n';
      }
    }
    rows.forEach((r, i) => {
      const c = body.rows[i].cells;
      c[1].textContent = r.rate;
      c[2].textContent = r.pedestal;
      c[3].textContent = r.pulse_height;
    });
  }

  function buildStatus(st) {
    const el = $('status');
    el.textContent = '';
    const item = (label, value, cls) => {
      const s = document.createElement('span');
      const b = document.createElement('b');
      b.textContent = value;
      if (cls) b.className = cls;
      s.append(label + ' ', b);
      el.appendChild(s);
    };
    const v = st.versions || {};
    const adc = st.adc || {};
    const sn = st.sensors || {};
    item('target', st.target || '?');
    item('link', st.connected ? 'up' : 'lost', st.connected ? 'ok' : 'bad');
    item('FPGA', v.fpga || '?');
    item('server', v.remote || '?');
    item('firmware', (v.firmware || '?') + ' (' + (v.firmware_date || '?') + ')');
    item('driver', v.driver || '?');
    item('ADC', adc.chips === undefined ? '?'
      : adc.chips + ' × ' + [...new Set(adc.chip_types || [])].join('/') + ', ' + adc.channels + ' ch, ' +
        fmt(adc.rate_mhz, 2) + ' MHz, ' + adc.bits + ' bit' + (adc.test_mode ? ', test mode' : ''));
    const cal = st.calibration || [];
    const ng = cal.map((ok, i) => (ok ? 0 : i + 1)).filter(Boolean);
    if (!cal.length) item('calibration', '?');
    else item('calibration', ng.length ? 'NG ch ' + ng.join(',') : 'all ' + cal.length + ' OK', ng.length ? 'bad' : 'ok');
    item('temp', fmt(sn.temp_c, 1) + ' °C');
    item('VCCINT', fmt(sn.vccint, 3) + ' V');
    item('VCCAUX', fmt(sn.vccaux, 3) + ' V');
    item('VCCDDRO', fmt(sn.vccddro, 3) + ' V');
    const g = st.gps || {};
    item('GPS', g.seconds !== undefined ? g.seconds + ' s + ' + (g.ns10 * 10) + ' ns' : '?');
    item('time48', st.time48 !== undefined ? String(st.time48) : '?');
  }

  // ---- trace drawing ------------------------------------------------------
  const canvas = $('traces');  // sized by #trace-box
  const ctx = canvas.getContext('2d', { alpha: false });

  function requestDraw() {
    if (S.drawQueued) return;
    S.drawQueued = true;
    requestAnimationFrame(draw);
  }

  function fitCanvas(c) {
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(c.clientWidth * dpr));
    const h = Math.max(1, Math.round(c.clientHeight * dpr));
    if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
    return dpr;
  }

  // The panels of the current view in CSS pixels: one per channel, or one
  // holding every channel (overlay).
  function layout(W, H, chans) {
    const ml = 66, mr = 12, mt = 8, mb = 24, gap = 8;
    if ($('overlay').checked || chans.length <= 1) {
      return [{ x: ml, y: mt, w: W - ml - mr, h: H - mt - mb, chans, axis: true }];
    }
    const n = chans.length;
    const cols = n <= 4 ? 1 : n <= 8 ? 2 : 4;
    const rows = Math.ceil(n / cols);
    const cw = (W - (cols - 1) * gap) / cols;
    const ph = (H - mt - mb - (rows - 1) * gap) / rows;
    // Time labels under the bottom row only.
    return chans.map((ch, i) => {
      const r = Math.floor(i / cols), c = i % cols;
      const last = r === rows - 1 || i + cols >= n;
      return { x: c * (cw + gap) + ml, y: mt + r * (ph + gap), w: cw - ml - mr, h: ph, chans: [ch], axis: last };
    });
  }

  function niceStep(span, target) {
    const raw = span / target;
    const p = 10 ** Math.floor(Math.log10(raw));
    const m = raw / p;
    return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
  }

  function draw() {
    S.drawQueued = false;
    for (const res of S.drawWaiters.splice(0)) res();
    const t0 = performance.now();
    const dpr = fitCanvas(canvas);
    const W = canvas.width / dpr, H = canvas.height / dpr;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.fillStyle = BG;
    ctx.fillRect(0, 0, W, H);
    const st = S.state;
    const f = S.frames;
    const bits = f ? f.bits : (st && st.adc ? st.adc.bits : 16);
    const F = fullScale(bits);
    const chans = f ? f.channels : S.selected;
    const samples = f ? f.samples : Number($('length').value);
    const pre = f ? f.pre : (st && st.window ? st.window.pre : 0);
    const rate = f && f.rateMhz ? f.rateMhz : (st && st.adc ? st.adc.rate_mhz : 100);
    const panels = layout(W, H, chans);
    S.panels = panels.map((p) => Object.assign({}, p, { F, samples }));
    ctx.font = '11px system-ui, sans-serif';
    for (const p of panels) {
      drawGrid(p, F, samples, pre, rate);
      if (f) for (const ch of p.chans) drawTrace(p, f, ch, F);
      drawLevels(p, F);
    }
    if (!f) {
      const text = S.enabled ? 'no frames yet: press Run (a channel trigger or an external input must be on)'
        : 'waiting for the board';
      ctx.font = '13px system-ui, sans-serif';
      const tw = ctx.measureText(text).width;
      ctx.fillStyle = '#171b21';
      ctx.fillRect(W / 2 - tw / 2 - 12, H / 2 - 16, tw + 24, 30);
      ctx.fillStyle = '#d7dde5';
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText(text, W / 2, H / 2);
    }
    if (f && f !== S.drawn) S.stats.newSets++;
    S.drawn = f;
    S.drawnSeq = f ? f.seq : -1;
    S.stats.draws++;
    keep(S.stats.drawMs, performance.now() - t0);
  }

  function drawGrid(p, F, samples, pre, rate) {
    ctx.strokeStyle = '#1c232c';
    ctx.lineWidth = 1;
    ctx.fillStyle = '#7d8896';
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    ctx.beginPath();
    const vdiv = p.h < 90 ? 2 : 4;
    for (let i = 0; i <= vdiv; i++) {
      const y = Math.round(p.y + (p.h * i) / vdiv) + 0.5;
      ctx.moveTo(p.x, y);
      ctx.lineTo(p.x + p.w, y);
      const code = F * (1 - i / vdiv);
      if (i === 0 && !$('overlay').checked && p.chans.length === 1 && S.panels.length > 1) continue;  // leave room for the panel above
      ctx.fillText(voltsMode() ? (code / F - 0.5).toFixed(2) + ' V' : String(Math.round(code)), p.x - 6, y);
    }
    // Time in µs from the trigger (the pre-trigger position is t = 0).
    const t0 = -pre / rate, t1 = (samples - 1 - pre) / rate;
    const step = niceStep(Math.max(t1 - t0, 1e-9), Math.max(2, Math.floor(p.w / 90)));
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    const xOfT = (t) => p.x + ((t - t0) / (t1 - t0 || 1)) * p.w;
    for (let t = Math.ceil(t0 / step) * step; t <= t1 + 1e-9; t += step) {
      const x = Math.round(xOfT(t)) + 0.5;
      ctx.moveTo(x, p.y);
      ctx.lineTo(x, p.y + p.h);
      const label = Math.abs(t) < step / 1e6 ? '0' : +t.toPrecision(6) + '';
      if (p.axis) ctx.fillText(label, x, p.y + p.h + 4);
    }
    ctx.stroke();
    if (p.axis) {
      ctx.textAlign = 'right';
      ctx.fillText('t / µs', p.x - 6, p.y + p.h + 4);
    }
    ctx.strokeStyle = '#333d49';
    ctx.strokeRect(p.x + 0.5, p.y + 0.5, p.w - 1, p.h - 1);
    // Pre-trigger position.
    const xp = Math.round(p.x + (pre / Math.max(samples - 1, 1)) * p.w) + 0.5;
    ctx.strokeStyle = '#6f7a88';
    ctx.setLineDash([4, 4]);
    ctx.beginPath();
    ctx.moveTo(xp, p.y);
    ctx.lineTo(xp, p.y + p.h);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.fillStyle = '#6f7a88';
    ctx.beginPath();
    ctx.moveTo(xp - 5, p.y);
    ctx.lineTo(xp + 5, p.y);
    ctx.lineTo(xp, p.y + 7);
    ctx.fill();
    if (p.chans.length === 1) {
      ctx.fillStyle = color(p.chans[0]);
      ctx.textBaseline = 'top';
      ctx.fillText('ch ' + p.chans[0], p.x + 10, p.y + 4);
    }
  }

  function drawTrace(p, f, ch, F) {
    const k = f.channels.indexOf(ch);
    if (k < 0) return;
    const n = f.samples;
    const base = k * n;
    const d = f.data;
    const sy = (p.h / F) * (f.bits === 18 ? 4 : 1);  // at 18 bits a word holds code >> 2
    const yb = p.y + p.h;
    ctx.strokeStyle = color(ch);
    ctx.lineWidth = 1.25;
    ctx.beginPath();
    const cols = Math.floor(p.w);
    if (n > 2 * cols) {
      // More samples than pixels: one path through the range of each pixel column.
      for (let c = 0; c < cols; c++) {
        const i0 = Math.floor((c * n) / cols), i1 = Math.floor(((c + 1) * n) / cols);
        let lo = d[base + i0], hi = lo;
        for (let i = i0 + 1; i < i1; i++) { const v = d[base + i]; if (v < lo) lo = v; else if (v > hi) hi = v; }
        const x = p.x + c + 0.5;
        if (c === 0) ctx.moveTo(x, yb - lo * sy); else ctx.lineTo(x, yb - lo * sy);
        ctx.lineTo(x, yb - hi * sy);
      }
    } else {
      const sx = p.w / Math.max(n - 1, 1);
      ctx.moveTo(p.x, yb - d[base] * sy);
      for (let i = 1; i < n; i++) ctx.lineTo(p.x + i * sx, yb - d[base + i] * sy);
    }
    ctx.stroke();
  }

  const yOfLevel = (p, F, level) => p.y + p.h * (1 - Math.min(Math.max(level, 0), F) / F);

  function drawLevels(p, F) {
    const st = S.state;
    if (!st) return;
    ctx.textBaseline = 'bottom';
    ctx.textAlign = 'right';
    for (const ch of p.chans) {
      const t = trigOf(st, ch);
      if (!t) continue;
      const y = Math.round(yOfLevel(p, F, t.level)) + 0.5;
      const c = color(ch);
      ctx.globalAlpha = t.type === 'OFF' ? 0.35 : 0.9;
      ctx.strokeStyle = c;
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(p.x, y);
      ctx.lineTo(p.x + p.w, y);
      ctx.stroke();
      // The handle at the right edge, where the line is grabbed.
      ctx.fillStyle = c;
      ctx.beginPath();
      ctx.moveTo(p.x + p.w, y);
      ctx.lineTo(p.x + p.w + 9, y - 5);
      ctx.lineTo(p.x + p.w + 9, y + 5);
      ctx.fill();
      const lv = voltsMode() ? t.volts.toFixed(3) + ' V' : String(t.level);
      if (p.chans.length === 1 || t.type !== 'OFF') ctx.fillText((p.chans.length > 1 ? 'ch' + ch + ' ' : '') + t.type + ' ' + lv, p.x + p.w - 4, y - 2);
      ctx.globalAlpha = 1;
    }
    if (S.drag && p.chans.includes(S.drag.ch)) {
      const y = Math.round(yOfLevel(p, F, S.drag.level)) + 0.5;
      ctx.strokeStyle = '#ffffff';
      ctx.setLineDash([6, 4]);
      ctx.beginPath();
      ctx.moveTo(p.x, y);
      ctx.lineTo(p.x + p.w, y);
      ctx.stroke();
      ctx.setLineDash([]);
    }
  }

  // ---- dragging a trigger level -------------------------------------------
  function pointer(e) {
    const r = canvas.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  function levelAt(p, y) {
    return Math.round(Math.min(Math.max((1 - (y - p.y) / p.h) * p.F, 0), p.F));
  }

  function grab(e) {
    if (!S.enabled || !S.state) return null;
    const { x, y } = pointer(e);
    let best = null;
    for (const p of S.panels) {
      if (x < p.x - 4 || x > p.x + p.w + 12 || y < p.y - 8 || y > p.y + p.h + 8) continue;
      for (const ch of p.chans) {
        const t = trigOf(S.state, ch);
        if (!t) continue;
        const d = Math.abs(yOfLevel(p, p.F, t.level) - y);
        if (d <= 8 && (!best || d < best.d)) best = { d, ch, p };
      }
    }
    return best;
  }

  canvas.addEventListener('mousemove', (e) => {
    if (S.drag) {
      S.drag.level = levelAt(S.drag.p, pointer(e).y);
      sendDrag();
      requestDraw();
    } else {
      canvas.style.cursor = grab(e) ? 'ns-resize' : 'default';
    }
  });
  canvas.addEventListener('mousedown', (e) => {
    const g = grab(e);
    if (!g) return;
    e.preventDefault();
    S.drag = { ch: g.ch, p: g.p, level: levelAt(g.p, pointer(e).y), sending: false, resend: false, upAt: 0 };
    requestDraw();
  });
  window.addEventListener('mouseup', (e) => {
    if (!S.drag || S.drag.upAt) return;
    S.drag.level = levelAt(S.drag.p, pointer(e).y);
    S.drag.upAt = performance.now();
    S.drag.resend = true;
    sendDrag();
  });

  // One trigger write in flight at a time while dragging; the newest level
  // goes next. The drag ends once the final level has been read back.
  function sendDrag() {
    const d = S.drag;
    if (!d) return;
    if (d.sending) { d.resend = true; return; }
    d.sending = true;
    d.resend = false;
    d.sent = d.level;
    d.sentAfterUp = d.upAt > 0;
    sendTrigger(d.ch, { level: d.level }).then((reply) => {
      // The reply's state is on the page now: a write sent after the mouse
      // release times the drag from the release to the level read back.
      if (reply && d.sentAfterUp && !d.resend && S.drag === d) {
        const t = trigOf(reply.state, d.ch);
        const ms = performance.now() - d.upAt;
        keep(S.stats.dragMs, ms, 500);
        S.lastDrag = { ch: d.ch, requested: d.sent, readback: t ? t.level : null, ms };
      }
    }).finally(() => {
      d.sending = false;
      if (S.drag !== d) return;
      if (d.resend || (d.upAt && !d.sentAfterUp)) sendDrag();
      else if (d.upAt) { S.drag = null; requestDraw(); }
    });
  }

  // ---- spectrum -------------------------------------------------------------
  const spec = $('spectrum');
  const sctx = spec.getContext('2d');
  let specData = null;

  function buildSpectrumChannels(st) {
    const sel = $('spec-ch');
    const n = (st.adc && st.adc.channels) || 0;
    if (sel.options.length === n) return;
    const cur = Number(sel.value) || 1;
    sel.textContent = '';
    for (let ch = 1; ch <= n; ch++) sel.add(new Option(String(ch), String(ch)));
    sel.value = String(Math.min(cur, n) || 1);
  }

  async function spectrumLoop() {
    for (;;) {
      if (S.serverUp && S.state && $('spec-ch').value) {
        try {
          const r = await api('/api/spectrum?ch=' + $('spec-ch').value, { timeout: 3000 });
          if (r.ok) { specData = await r.json(); drawSpectrum(); }
        } catch (e) { /* the state loop reports the server */ }
      }
      await sleep(1000);
    }
  }

  function drawSpectrum() {
    const dpr = fitCanvas(spec);
    const W = spec.width / dpr, H = spec.height / dpr;
    sctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    sctx.fillStyle = BG;
    sctx.fillRect(0, 0, W, H);
    if (!specData) return;
    const log = $('spec-log').checked;
    const ml = 44, mb = 18, mt = 18;
    const pw = W - ml - 8, ph = H - mb - mt;
    const srcs = [
      { h: specData.events, col: '#3fa7ff', name: 'events (peak − pedestal)', fill: true },
      { h: specData.counter, col: '#ff9f43', name: 'height counter', fill: false },
    ].filter((s) => s.h && Array.isArray(s.h.bins) && s.h.bins.length);
    // Each source on its own scale (the counter is sampled once a second,
    // the event records come by the thousand): the shapes are compared.
    const scale = (v) => (log ? Math.log10(1 + v) : v);
    for (const s of srcs) s.max = Math.max(1, ...s.h.bins.map(scale));
    sctx.strokeStyle = '#333d49';
    sctx.strokeRect(ml + 0.5, mt + 0.5, pw - 1, ph - 1);
    sctx.font = '11px system-ui, sans-serif';
    let lx = ml + 6;
    for (const s of srcs) {
      const n = s.h.bins.length, bw = pw / n;
      sctx.fillStyle = s.col;
      sctx.strokeStyle = s.col;
      if (s.fill) {
        sctx.globalAlpha = 0.75;
        s.h.bins.forEach((v, i) => {
          const hh = (scale(v) / s.max) * ph;
          sctx.fillRect(ml + i * bw, mt + ph - hh, Math.max(bw - 0.5, 0.5), hh);
        });
        sctx.globalAlpha = 1;
      } else {
        sctx.lineWidth = 1.5;
        sctx.beginPath();
        s.h.bins.forEach((v, i) => {
          const y = mt + ph - (scale(v) / s.max) * ph;
          if (i === 0) sctx.moveTo(ml, y); else sctx.lineTo(ml + i * bw, y);
          sctx.lineTo(ml + (i + 1) * bw, y);
        });
        sctx.stroke();
      }
      const label = s.name + ': ' + s.h.count + ', max ' + Math.round(log ? 10 ** s.max - 1 : s.max);
      sctx.textBaseline = 'top';
      sctx.textAlign = 'left';
      sctx.fillRect(lx, 4, 9, 9);
      sctx.fillStyle = '#d7dde5';
      sctx.fillText(label, lx + 13, 3);
      lx += sctx.measureText(label).width + 24;
    }
    sctx.fillStyle = '#7d8896';
    sctx.textAlign = 'right';
    sctx.textBaseline = 'middle';
    sctx.fillText(log ? 'log' : 'lin', ml - 4, mt + 6);
    sctx.fillText('0', ml - 4, mt + ph);
    const ref = srcs[0];
    if (ref) {
      sctx.textAlign = 'center';
      sctx.textBaseline = 'top';
      const top = ref.h.bins.length * ref.h.bin_width;
      for (let i = 0; i <= 4; i++) {
        sctx.textAlign = i === 4 ? 'right' : 'center';
        sctx.fillText(String(Math.round((top * i) / 4)), ml + (pw * i) / 4, mt + ph + 3);
      }
    } else {
      sctx.fillStyle = '#8893a1';
      sctx.textAlign = 'center';
      sctx.fillText('no pulse heights yet', ml + pw / 2, mt + ph / 2);
    }
  }

  // ---- buttons --------------------------------------------------------------
  function startRun(op) {
    return control({ op, channels: S.selected, length: Number($('length').value) });
  }

  function numberOp(el, key, extra = {}) {
    el.addEventListener('change', () => {
      const v = Number(el.value);
      if (el.value.trim() === '' || !isFinite(v)) { message('not a number: ' + el.value); return; }
      control(Object.assign({ [key]: v }, extra));
    });
  }

  $('run').addEventListener('click', () => startRun('run'));
  $('single').addEventListener('click', () => startRun('single'));
  $('stop').addEventListener('click', () => control({ op: 'stop' }));
  $('length').addEventListener('change', () => {
    const mode = S.state && S.state.acq && S.state.acq.mode;
    if (mode === 'running') startRun('run');
  });
  $('overlay').addEventListener('change', requestDraw);
  $('volts').addEventListener('change', () => { refreshTriggers(true); requestDraw(); });
  numberOp($('pre'), 'pre', { op: 'window' });
  numberOp($('post'), 'post', { op: 'window' });
  $('fixed').addEventListener('change', () => control({ op: 'window', fixed: $('fixed').checked }));
  $('ortrig').addEventListener('change', () => control({ op: 'or_trigger', on: $('ortrig').checked }));
  numberOp($('rate'), 'mhz', { op: 'rate' });
  $('testmode').addEventListener('change', () => control({ op: 'test_mode', on: $('testmode').checked }));
  $('events').addEventListener('click', () => {
    const ev = S.state && S.state.events;
    if (ev && ev.running) control({ op: 'events_stop' });
    else control({ op: 'events', channels: S.selected, length: Number($('ev-length').value) || 256 });
  });
  $('spec-clear').addEventListener('click', async () => { await control({ op: 'spectrum_clear' }); specData = null; drawSpectrum(); });
  $('spec-log').addEventListener('change', drawSpectrum);
  $('spec-ch').addEventListener('change', () => { specData = null; drawSpectrum(); });

  async function save(what) {
    const out = $('save-result');
    out.textContent = 'saving ' + what + '…';
    try {
      const { r, j } = await post('/api/save', { what, format: $('save-format').value });
      out.textContent = r.ok && j && j.ok ? 'wrote ' + j.files.join(', ') : 'not saved: ' + ((j && j.error) || 'HTTP ' + r.status);
    } catch (e) {
      out.textContent = 'not saved: ' + e.message;
    }
  }
  $('save-frames').addEventListener('click', () => save('frames'));
  $('save-events').addEventListener('click', () => save('events'));

  new ResizeObserver(() => { requestDraw(); drawSpectrum(); }).observe(document.querySelector('main'));

  // For the browser test and the benchmark: what was drawn, where, and how long it took.
  window.hvxScope = {
    stats: S.stats,
    snapshot() {
      const f = S.drawn;
      return {
        enabled: S.enabled, serverUp: S.serverUp, connected: !!(S.state && S.state.connected),
        drawnSeq: S.drawnSeq, seq: S.seq, selected: S.selected.slice(), lastDrag: S.lastDrag,
        canvas: { w: canvas.clientWidth, h: canvas.clientHeight, dpr: window.devicePixelRatio || 1 },
        panels: S.panels.map((p) => ({ x: p.x, y: p.y, w: p.w, h: p.h, chans: p.chans, F: p.F, samples: p.samples })),
        frames: f && { seq: f.seq, channels: f.channels, samples: f.samples, pre: f.pre, bits: f.bits,
                       rateMhz: f.rateMhz, status: f.status },
        colors: Object.fromEntries((f ? f.channels : S.selected).map((ch) => [ch, color(ch)])),
        background: BG,
      };
    },
    state: () => S.state,
    frameData(ch) {
      const f = S.drawn;
      const k = f ? f.channels.indexOf(ch) : -1;
      return k < 0 ? null : Array.from(f.data.subarray(k * f.samples, (k + 1) * f.samples));
    },
  };

  setEnabled(false);
  setPill('connecting', 'wait');
  requestDraw();
  stateLoop();
  frameLoop();
  spectrumLoop();
})();
