'use strict';
// The measuring side of bench/idle-bench.sh (see there): runs the program with the stand-in core
// and a loopback subscription through the test harness, and MiniBrowser beside it.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('../tests/gui/harness.js');
const { THREE, SubServer, openPage } = require('../tests/gui/page_tools.js');

const DUR = Number(process.env.DUR || 120) * 1000;
// ONLY=regex keeps the states whose label matches (e.g. ONLY='DMABUF off, connected, shown'),
// for a quicker look at one figure while working on it.
const ONLY = new RegExp(process.env.ONLY || '');
const UI = process.argv[2];
const TICK = 100; // clock ticks per second of /proc/<pid>/stat on Linux
// The webview's one-time work after a change (a hidden page releases its layers, a collection
// runs a few seconds after) is not idle cost: each state is measured once it has settled.
const SETTLE = 5000;
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

// CPU ticks (user + system) of each process, by pid, with its command name.
function ticks(pids) {
  const out = new Map();
  for (const pid of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(pid, { comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')), t: Number(f[11]) + Number(f[12]) });
    } catch {
      /* ended */
    }
  }
  return out;
}

// CPU % of a core per command name over DUR, for the processes pidsOf() gives at the start.
async function sample(label, pidsOf) {
  if (!ONLY.test(label)) return;
  const load0 = os.loadavg()[0];
  const a = ticks(pidsOf());
  const t0 = Date.now();
  await h.sleep(DUR);
  const b = ticks([...a.keys()]);
  const secs = (Date.now() - t0) / 1000;
  const per = {};
  let total = 0;
  for (const [pid, x] of b) {
    const pct = ((x.t - a.get(pid).t) / TICK / secs) * 100;
    per[x.comm] = (per[x.comm] || 0) + pct;
    total += pct;
  }
  const parts = Object.entries(per)
    .map(([c, p]) => `${c} ${p.toFixed(2)}`)
    .join(', ');
  console.log(
    `${label.padEnd(44)} total ${total.toFixed(2).padStart(6)} %  (${parts})  load ${load0.toFixed(1)} -> ${os.loadavg()[0].toFixed(1)}`,
  );
}

async function program(dmabufOff, url) {
  const env = { WEBKIT_DISABLE_DMABUF_RENDERER: dmabufOff ? '1' : '0' };
  const tag = dmabufOff ? 'DMABUF off' : 'DMABUF on';
  if (!ONLY.test(`bolk, ${tag}, connected, shown`) && !ONLY.test(`bolk, ${tag}, disconnected, shown`) &&
      !ONLY.test(`bolk, ${tag}, disconnected, hidden`) && !ONLY.test(`bolk, ${tag}, connected, hidden`))
    return;
  // A WebDriver session sometimes fails to start on a loaded machine: tried up to three times.
  let page;
  for (let attempt = 1; !page; attempt++) {
    try {
      page = await openPage({ env });
    } catch (e) {
      if (attempt === 3) throw e;
    }
  }
  try {
    await page.resize(1000, 660);
    await page.addSubscription(url);
    const pids = () => page.app.processes();
    await page.power('on');
    await h.sleep(8000); // past the delay test after the connect
    const focus = await page.exec(`return [document.hasFocus(), BolkPage.connection.tideRunning()]`);
    console.log(`  (window focused: ${focus[0]}; the power button's water moving: ${focus[1]})`);
    await sample(`bolk, ${tag}, connected, shown`, pids);
    await page.power('off');
    await h.sleep(SETTLE);
    await sample(`bolk, ${tag}, disconnected, shown`, pids);
    h.closeXWindow('bolk');
    await h.waitFor(() => page.exec(`return document.visibilityState === 'hidden'`), { what: 'the window to hide' });
    await h.sleep(SETTLE);
    await sample(`bolk, ${tag}, disconnected, hidden`, pids);
    await page.trayToggle();
    await page.waitConn('on');
    await h.sleep(8000);
    await sample(`bolk, ${tag}, connected, hidden`, pids);
  } finally {
    await page.close();
  }
}

async function miniBrowser(label, target) {
  if (!ONLY.test(label)) return;
  if (!fs.existsSync(MINIBROWSER)) {
    console.log(`${label}: no MiniBrowser at ${MINIBROWSER}`);
    return;
  }
  const child = spawn(MINIBROWSER, [target], {
    env: { ...process.env, WEBKIT_DISABLE_DMABUF_RENDERER: '1' },
    stdio: 'ignore',
  });
  try {
    await h.sleep(SETTLE);
    await sample(label, () => [child.pid, ...h.descendants(child.pid)]);
  } finally {
    child.kill('SIGTERM');
    await new Promise((resolve) => child.once('exit', resolve));
  }
}

async function main() {
  console.log(`idle CPU, % of one core over ${DUR / 1000} s per state; ${os.cpus().length} cores`);
  const srv = await new SubServer().start();
  const url = srv.set('/sub', { lines: THREE });
  try {
    await program(true, url);
    await program(false, url);
    await miniBrowser('MiniBrowser, the same page (no bridge)', 'file://' + path.join(UI, 'index.html'));
    await miniBrowser('MiniBrowser, blank page', 'about:blank');
  } finally {
    await srv.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
