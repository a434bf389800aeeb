'use strict';
// The measuring side of bench/idle-bench.sh (see there): runs the program with the stand-in core
// and a loopback subscription, and MiniBrowser beside it.
//
// Two ways of running the program are measured. "as a user runs it" is the figure the idle goals
// are judged by: the program started plainly, no --automation, no WebDriver session, driven only
// from outside as a user would (the tray's menu items on a private session bus, the window's
// close button), its connection told by the core process it starts and the core's control API.
// "through WebDriver" is the older way, kept for comparison: the WebDriver session itself costs
// the program's process (its automation channel stays open and wakes it), so those rows read
// higher than anything a user sees.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('../tests/gui/harness.js');
process.env.BOLK_TEST_BIN ||= h.TEST_BIN;
const { THREE, SubServer, openPage, coreAlive } = require('../tests/gui/page_tools.js');
const { World, windows, until } = require('../tests/gui/tray_tools.js');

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

// Run time in ns of each thread of the given processes, by "pid/tid", with process and thread
// names (schedstat counts exactly where the clock ticks of stat round a quiet thread to nothing).
function threadTimes(pids) {
  const out = new Map();
  for (const pid of pids) {
    let proc;
    try {
      proc = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    } catch {
      continue;
    }
    for (const tid of h.tasksOf(pid)) {
      try {
        const ns = Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
        const name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
        out.set(`${pid}/${tid}`, { ns, name: `${proc}:${name}` });
      } catch {
        /* ended */
      }
    }
  }
  return out;
}

// THREADS=1 adds each state's busiest threads (ms of CPU over the sample), to see where idle goes.
function printThreads(a, b) {
  const per = {};
  for (const [key, x] of b) {
    const before = a.get(key);
    per[x.name] = (per[x.name] || 0) + (x.ns - (before ? before.ns : 0)) / 1e6;
  }
  const top = Object.entries(per)
    .filter(([, ms]) => ms >= 1)
    .sort((x, y) => y[1] - x[1])
    .slice(0, 14)
    .map(([n, ms]) => `${n} ${ms.toFixed(0)}`);
  console.log(`    threads, ms: ${top.join(', ')}`);
}

// CPU % of a core per command name over DUR, for the processes pidsOf() gives at the start.
async function sample(label, pidsOf) {
  if (!ONLY.test(label)) return;
  const load0 = os.loadavg()[0];
  const a = ticks(pidsOf());
  const ta = process.env.THREADS ? threadTimes([...a.keys()]) : null;
  const t0 = Date.now();
  await h.sleep(DUR);
  const b = ticks([...a.keys()]);
  if (ta) printThreads(ta, threadTimes([...a.keys()]));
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
    `${label.padEnd(60)} total ${total.toFixed(2).padStart(6)} %  (${parts})  load ${load0.toFixed(1)} -> ${os.loadavg()[0].toFixed(1)}`,
  );
}

const STATES = ['connected, shown', 'disconnected, shown', 'disconnected, hidden', 'connected, hidden'];
const wanted = (prefix) => STATES.some((s) => ONLY.test(`${prefix}, ${s}`));

// The program through a WebDriver session (--automation).
// A WebDriver session sometimes fails to start on a loaded machine: tried up to three times.
async function openPageRetried(options) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await openPage(options);
    } catch (e) {
      if (attempt === 3) throw e;
    }
  }
}

async function program(dmabufOff, url) {
  const env = { WEBKIT_DISABLE_DMABUF_RENDERER: dmabufOff ? '1' : '0' };
  const tag = `WebDriver, DMABUF ${dmabufOff ? 'off' : 'on'}`;
  if (!wanted(`bolk, ${tag}`)) return;
  const page = await openPageRetried({ env });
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

// Whether something answers HTTP on the core's control port (any status: the API wants its
// secret, which the bench does not know).
async function apiAnswers() {
  try {
    await fetch('http://127.0.0.1:17891/version', { signal: AbortSignal.timeout(1000) });
    return true;
  } catch {
    return false;
  }
}

// The program's running core (a child of the program), or 0.
function coreOf(pid) {
  return h.descendants(pid).find((p) => h.commOf(p) === 'sing-box' && coreAlive(p)) || 0;
}

// A fingerprint of the power button on the screen (bench/idle-xgrab); null when the window is
// not where the profile's page put the button.
function buttonPrint(rect) {
  const win = h.xWindow('bolk');
  if (!win || !win.mapped) return null;
  try {
    const args = [win.x + rect.x, win.y + rect.y, rect.width, rect.height].map((v) => String(Math.round(v)));
    return execFileSync(process.env.IDLE_XGRAB, args, { encoding: 'utf8' }).trim();
  } catch {
    return null;
  }
}

// Whether the power button's picture changes over `ms` (the water's steps), looked at every 1.1 s.
async function buttonMoves(rect, ms = 5000) {
  if (!process.env.IDLE_XGRAB) return 'not looked at';
  const prints = new Set();
  for (const end = Date.now() + ms; Date.now() < end; await h.sleep(1100)) prints.add(buttonPrint(rect));
  if (prints.has(null)) return 'not seen';
  return prints.size > 1 ? 'yes' : 'no';
}

// The profile a user would have after adding the subscription: made once through WebDriver (the
// page's own form), then the session ends and the program with it. Also gives where the power
// button lies in the window at its default size, for buttonMoves().
async function userProfile(url) {
  const profile = h.makeProfile('bolk-idle-');
  const page = await openPageRetried({ profile });
  try {
    await page.addSubscription(url);
    profile.power = await page.exec(
      `const r = document.getElementById('power').getBoundingClientRect();
       return { x: r.x, y: r.y, width: r.width, height: r.height };`,
    );
  } finally {
    await page.close();
  }
  return profile;
}

// The program as a user runs it (see the top of this file): started plainly on a profile that has
// the subscription, its tray's items clicked by the stand-in tray host, its window hidden by the
// close button's request and shown again by "Открыть bolk".
async function userProgram(dmabufOff, url) {
  const tag = `as a user runs it, DMABUF ${dmabufOff ? 'off' : 'on'}`;
  if (!wanted(`bolk, ${tag}`)) return;
  const profile = await userProfile(url);
  const world = await new World().start();
  try {
    const watcher = await world.watcher();
    const bolk = world.bolk([], {
      ...profile.env,
      GSETTINGS_BACKEND: 'keyfile',
      NO_AT_BRIDGE: '1',
      BOLK_STANDIN_RECORD: path.join(profile.dir, 'api-requests.jsonl'),
      WEBKIT_DISABLE_DMABUF_RENDERER: dmabufOff ? '1' : '0',
    });
    await watcher.lines.event('registered', 30000);
    await until(() => windows(bolk.pid).some((w) => w.viewable), 'the window', 30000);
    const ids = await watcher.menuIds();
    const pids = () => [bolk.pid, ...h.descendants(bolk.pid)];
    const toggle = () => watcher.command(`click ${ids['Подключить / отключить']}`);
    const connected = () => until(async () => coreOf(bolk.pid) && (await apiAnswers()), 'the core to run', 30000);
    const disconnected = () =>
      until(async () => !coreOf(bolk.pid) && !(await h.listening(17891)), 'the core to end', 30000);
    const viewable = () => windows(bolk.pid).some((w) => w.viewable);
    // The page's scripts and first layout, then the subscription's refresh at start.
    await h.sleep(SETTLE);

    await toggle();
    await connected();
    await h.sleep(8000); // past the delay test after the connect
    console.log(`  (the power button's water moving: ${await buttonMoves(profile.power)})`);
    await sample(`bolk, ${tag}, connected, shown`, pids);
    await toggle();
    await disconnected();
    await h.sleep(SETTLE);
    await sample(`bolk, ${tag}, disconnected, shown`, pids);
    windows(bolk.pid, true);
    await until(() => !viewable(), 'the window to hide');
    await h.sleep(SETTLE);
    await sample(`bolk, ${tag}, disconnected, hidden`, pids);
    await toggle();
    await connected();
    await h.sleep(8000);
    await sample(`bolk, ${tag}, connected, hidden`, pids);
    // Shown again: the water moves again (the same check as above, after a hide).
    await watcher.command(`click ${ids['Открыть bolk']}`);
    await until(viewable, 'the window to show');
    await h.sleep(1000);
    console.log(`  (shown again from the tray, the water moving: ${await buttonMoves(profile.power)})`);

    await watcher.command(`click ${ids['Выйти']}`);
    const ended = await Promise.race([bolk.exited, h.sleep(15000).then(() => null)]);
    if (!ended) console.log('  ("Выйти" did not end the program in 15 s: ended by SIGTERM)');
  } finally {
    await world.stop();
    profile.remove();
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
    await userProgram(true, url);
    await program(true, url);
    await userProgram(false, url);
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
