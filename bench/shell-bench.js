'use strict';
// Figures for the desktop program beside WebKitGTK's own minimal browser, loading the same page
// in the same run (printed, not judged):
//  - time from process start to the page's load finished (a preloaded probe reports the moment
//    of the first finished load, identically for both programs);
//  - memory once idle: proportional set size (smaps_rollup) of the program and every process
//    it started (WebKit's web and network processes), some seconds after the load.
// Usage: see bench/shell-bench.sh.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { descendants } = require('../tests/gui/harness.js');

const [, , bolk, probe, pageDir] = process.argv;
const MINI = process.env.MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const RUNS = Number(process.env.RUNS || 5);
const IDLE_MS = Number(process.env.IDLE_MS || 5000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function pssKiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

async function measure(name, binary, args) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'bolk-bench-'));
  const mark = path.join(home, 'loaded');
  const env = {
    ...process.env,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
    NO_AT_BRIDGE: '1',
    LD_PRELOAD: probe,
    BOLK_LOADPROBE_OUT: mark,
  };
  const start = process.hrtime.bigint();
  const child = spawn(binary, args, { env, stdio: 'ignore' });
  const ended = new Promise((r) => child.on('exit', r));
  const deadline = Date.now() + 30000;
  while (!fs.existsSync(mark) || !fs.readFileSync(mark, 'utf8').trim()) {
    if (Date.now() > deadline) throw new Error(`${name}: no finished load within 30 s`);
    await sleep(5);
  }
  const loadMs = Number(BigInt(fs.readFileSync(mark, 'utf8').trim()) - start) / 1e6;
  await sleep(IDLE_MS);
  const pids = [child.pid, ...descendants(child.pid)];
  const parts = pids.map((p) => [fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim(), pssKiB(p)]);
  const pss = parts.reduce((s, [, k]) => s + k, 0);
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 5000);
  await ended;
  clearTimeout(t);
  fs.rmSync(home, { recursive: true, force: true });
  return { loadMs, pss, parts };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

(async () => {
  const pageUrl = `file://${path.resolve(pageDir, 'index.html')}`;
  const runs = { bolk: [], mini: [] };
  // Alternate the two so that both see the same machine state.
  for (let i = 0; i < RUNS; i++) {
    runs.bolk.push(await measure('bolk', bolk, []));
    runs.mini.push(await measure('MiniBrowser', MINI, [pageUrl]));
  }
  const row = (label, r) => {
    const load = median(r.map((x) => x.loadMs));
    const pss = median(r.map((x) => x.pss));
    console.log(`${label.padEnd(12)} load finished ${load.toFixed(0).padStart(6)} ms   idle PSS ${(pss / 1024).toFixed(1).padStart(7)} MiB`);
    return { load, pss };
  };
  console.log(`median of ${RUNS} runs each, PSS read ${IDLE_MS} ms after the load`);
  const b = row('bolk', runs.bolk);
  const m = row('MiniBrowser', runs.mini);
  console.log(`ratio bolk / MiniBrowser: load ${(b.load / m.load).toFixed(2)}, memory ${(b.pss / m.pss).toFixed(2)}`);
  const detail = (r) => r[Math.floor(r.length / 2)].parts.map(([c, k]) => `${c} ${(k / 1024).toFixed(1)}`).join(', ');
  console.log(`processes (MiB PSS), one run: bolk: ${detail(runs.bolk)}`);
  console.log(`                         MiniBrowser: ${detail(runs.mini)}`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
