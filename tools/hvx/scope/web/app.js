// Placeholder page: shows the state and draws the newest frame set.
'use strict';
const token = new URLSearchParams(location.search).get('token') || '';
const hdr = { 'X-Hvx-Token': token };
let seq = 0;
async function poll() {
  try {
    const s = await (await fetch('/api/state', { headers: hdr })).json();
    document.getElementById('conn').textContent = s.connected ? 'connected to ' + s.target : 'connection lost';
    document.getElementById('state').textContent = JSON.stringify(s.acq);
  } catch (e) {
    document.getElementById('conn').textContent = 'hvx scope not reachable';
  }
  setTimeout(poll, 500);
}
async function frames() {
  try {
    const r = await fetch('/api/frames?after=' + seq, { headers: hdr });
    if (r.status === 200) {
      seq = Number(r.headers.get('X-Hvx-Seq'));
      const n = Number(r.headers.get('X-Hvx-Samples'));
      const w = new Uint16Array(await r.arrayBuffer());
      const c = document.getElementById('traces'), g = c.getContext('2d');
      g.fillStyle = '#000'; g.fillRect(0, 0, c.width, c.height);
      g.strokeStyle = '#0f0';
      const chans = w.length / n;
      for (let k = 0; k < chans; ++k) {
        g.beginPath();
        for (let i = 0; i < n; ++i) {
          const y = c.height - (w[k * n + i] / 65536) * c.height;
          if (i) g.lineTo(i * c.width / n, y); else g.moveTo(0, y);
        }
        g.stroke();
      }
    }
  } catch (e) {
    await new Promise(res => setTimeout(res, 500));
  }
  frames();
}
poll();
frames();
