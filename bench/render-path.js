'use strict';
// Idle cost of the window on each rendering path of the webview (printed, not judged): CPU % of
// one core taken by the program and its WebKit processes (utime + stime from /proc, the core
// itself left out) over SECONDS, with the page disconnected and connected (stand-in core),
// once with WEBKIT_DISABLE_DMABUF_RENDERER=0 (WebKit's default: DMA-BUF renderer, software GL
// without a GPU) and once with =1, plus the load average at the start and end of each run.
// Binds the core's ports: run in a private network namespace, under an X server and bus:
//   unshare --net sh -c 'ip link set lo up; xvfb-run -a -s "-screen 0 1280x800x24" \
//     dbus-run-session -- node bench/render-path.js'
// SECONDS=90 PATHS=0,1 STATES=off,on to change.
const fs = require('node:fs');
const os = require('node:os');
const h = require('../tests/gui/harness.js');
const { SubServer, THREE, openPage } = require('../tests/gui/page_tools.js');

const SECONDS = Number(process.env.SECONDS_IDLE || process.env.SECONDS || 90);
const PATHS = (process.env.PATHS || '0,1').split(',');
const STATES = (process.env.STATES || 'off,on').split(',');
const TICK = 100; // USER_HZ on Linux

function ticks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch {
    return null;
  }
}

function watched(app) {
  return app.processes().filter((p) => h.commOf(p) !== 'sing-box');
}

async function measure(disabled, state, srv) {
  const page = await openPage({ env: { WEBKIT_DISABLE_DMABUF_RENDERER: disabled } });
  try {
    await page.addSubscription(srv.url('/sub'));
    if (state === 'on') await page.power('on');
    await h.sleep(5000);
    const pids = watched(page.app);
    const load0 = os.loadavg()[0];
    const before = new Map(pids.map((p) => [p, ticks(p)]));
    const t0 = process.hrtime.bigint();
    await h.sleep(SECONDS * 1000);
    const secs = Number(process.hrtime.bigint() - t0) / 1e9;
    const per = [];
    let total = 0;
    for (const [p, b] of before) {
      const a = ticks(p);
      if (a === null || b === null) continue;
      const pct = ((a - b) / TICK / secs) * 100;
      total += pct;
      per.push(`${h.commOf(p)} ${pct.toFixed(1)}`);
    }
    const load1 = os.loadavg()[0];
    console.log(
      `DISABLE_DMABUF=${disabled} ${state.padEnd(3)} total ${total.toFixed(1).padStart(6)} %  ` +
        `(${per.join(', ')})  load ${load0.toFixed(2)} → ${load1.toFixed(2)}, ${secs.toFixed(0)} s`,
    );
    if (state === 'on') await page.power('off');
  } finally {
    await page.close();
  }
}

(async () => {
  const srv = await new SubServer().start();
  srv.set('/sub', { lines: THREE });
  console.log(`cores ${os.cpus().length}; /dev/dri ${fs.existsSync('/dev/dri') ? 'present' : 'absent'}`);
  try {
    for (const state of STATES) for (const d of PATHS) await measure(d, state, srv);
  } finally {
    await srv.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
