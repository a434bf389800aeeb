'use strict';
// Figures for the page's server lists with a large subscription, in the real program with the
// stand-in core. Not a test: it prints times and asserts nothing.
//
//   cmake --build build && unshare --net sh -c 'ip link set lo up; WEBKIT_DISABLE_DMABUF_RENDERER=1 \
//     xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node bench/page-bench.js [servers]'
//   (the core's ports are fixed, hence the private network namespace; BOLK_BUILD_DIR /
//   BOLK_TEST_BIN pick another build tree, as for tests/gui)
//
// What a user does with the subscription, one phase at a time, each with the longest
// main-thread task in it: the longest gap between two turns of a timer loop that runs in the
// page during the phase (any task, the webview's own style, layout and garbage collection
// included), and the gaps above 100 ms with the moment they began (see PROBE). Phases: the
// subscription taken over from the first-run form (download, parse, store, both lists), the first
// showing of the table, view switches, a server chosen while disconnected, connect with the delay
// test that follows it, jumps through the table after the test, a live switch, a refresh of the
// subscription, full redraws of both lists, disconnect, the kept subscription read back as the
// start reads it, and a start of the program with it (the probe begins once the driver reaches
// the new page, so the first few hundred milliseconds of that start are not seen; the read back
// phase shows the reading itself). Beside them: the script time of the
// pieces that run as one task whatever the list's length (parsing the body, reading the stored
// subscription back, making a connect's configuration and its message), threads and memory (PSS)
// of every process of the program after the lists are in and at their peak during the delay test,
// the delay test's wall time, and whether every row got its answer (every server in the page's
// results, no drawn row still "measured", the rows of the table's end, middle and top filled once
// scrolled to). The load average is printed at the start and at the end. MAPS=1 adds, after the
// lists are in and at the end, the largest mappings of each process (libraries, heap, anonymous),
// and the memory of the program's processes each second of the delay test.
// Goals: no main-thread task above 100 ms in any phase at 20,000 servers; memory and threads flat
// in N (PSS of the program's processes at most 300 MiB at 20,000).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('../tests/gui/harness.js');
const { link, SubServer, openPage } = require('../tests/gui/page_tools.js');

const COUNT = Number(process.argv[2] || 1000);
const REDRAWS = COUNT > 5000 ? 2 : 5;
const COUNTRIES = [
  '🇫🇮 Финляндия',
  '🇳🇱 Нидерланды',
  '🇩🇪 Германия',
  '🇷🇺 Москва',
  '🇺🇸 USA',
  'Kazakhstan Алматы',
  '🇹🇷 Турция',
];

const ms = (v) => `${v.toFixed(1)} ms`;
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const load = () =>
  os
    .loadavg()
    .map((x) => x.toFixed(2))
    .join(' ');

// Threads and proportional memory of every process of the program, by command name.
function procFigures(pids) {
  const out = {};
  for (const pid of pids) {
    try {
      const comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      const threads = Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
      const pss = Number(/^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]) / 1024;
      const o = out[comm] || (out[comm] = { threads: 0, pss: 0 });
      o.threads += threads;
      o.pss += pss;
    } catch {
      /* ended meanwhile */
    }
  }
  return out;
}
const figuresText = (f) => {
  const all = Object.values(f).reduce((a, o) => a + o.pss, 0);
  return (
    Object.entries(f)
      .map(([comm, o]) => `${comm} ${o.threads} threads ${o.pss.toFixed(0)} MiB`)
      .join('; ') + `; all ${all.toFixed(0)} MiB`
  );
};
// With MAPS=1: where each process's memory lies, its largest mappings by file (anonymous memory
// and the heap under their own names), to tell a library's cost from the page's data.
function mapsText(pids) {
  const lines = [];
  for (const pid of pids) {
    try {
      const comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      const by = new Map();
      let name = '';
      for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
        const m = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
        if (m) name = path.basename(m[1]) || '[anon]';
        else if (line.startsWith('Pss:')) by.set(name, (by.get(name) || 0) + Number(line.split(/\s+/)[1]) / 1024);
      }
      const top = [...by].sort((a, b) => b[1] - a[1]).slice(0, 8);
      lines.push(`    ${comm}: ${top.map(([n, v]) => `${n} ${v.toFixed(1)}`).join(', ')}`);
    } catch {
      /* ended meanwhile */
    }
  }
  return lines.join('\n');
}
function peak(a, b) {
  const out = { ...a };
  for (const [k, v] of Object.entries(b)) {
    const o = out[k] || { threads: 0, pss: 0 };
    out[k] = { threads: Math.max(o.threads, v.threads), pss: Math.max(o.pss, v.pss) };
  }
  return out;
}

// The probe: a timer loop in the page, started and stopped per phase. A task of the page or of
// the webview delays its next turn; the gap less the timer's own 4 ms is the task's length. Beside
// it runs a message loop (MessageChannel), as earlier versions of this bench used: its gaps also
// hold the delivery of the messages, which in this webview may leave the web process, so it
// counts waits of other processes too; printed for comparison only.
// It also times every slice the page's frame scheduler runs (BolkPage.frames) and every list
// redraw (BolkPage.servers.render), through the wired page, never the parts directly.
const PROBE = `
  if (window.__probe) return;
  const p = (window.__probe = { running: false, max: 0, long: [], t0: 0, msgMax: 0, tasks: [], redraws: [], lt: null });
  let last = 0;
  const tick = () => {
    const now = performance.now();
    const gap = now - last;
    if (gap > p.max) p.max = gap;
    if (gap > 100) p.long.push([Math.round(last - p.t0), Math.round(gap)]);
    last = now;
    if (p.running) setTimeout(tick, 0);
  };
  const ch = new MessageChannel();
  let msgLast = 0;
  ch.port1.onmessage = () => {
    const now = performance.now();
    if (now - msgLast > p.msgMax) p.msgMax = now - msgLast;
    msgLast = now;
    if (p.running) ch.port2.postMessage(0);
  };
  p.start = () => {
    p.max = 0; p.msgMax = 0; p.long = []; p.tasks = []; p.redraws = []; p.t0 = last = msgLast = performance.now();
    if (!p.running) { p.running = true; setTimeout(tick, 0); ch.port2.postMessage(0); }
  };
  p.stop = () => {
    p.running = false;
    const gap = performance.now() - last;
    if (gap > p.max) p.max = gap;
    return { max: p.max, msgMax: p.msgMax, long: p.long, wall: performance.now() - p.t0, pingStart: p.pingStart,
      slices: p.tasks.length, sliceMax: Math.max(0, ...p.tasks), redraws: p.redraws.length, redrawMax: Math.max(0, ...p.redraws) };
  };
  if (window.PerformanceObserver && (PerformanceObserver.supportedEntryTypes || []).includes('longtask')) p.lt = true;
  const frames = BolkPage.frames;
  const realNext = frames.next;
  frames.next = (fn) => realNext(() => {
    const t = performance.now();
    try { fn(); } finally { p.tasks.push(performance.now() - t); }
  });
  const servers = BolkPage.servers;
  const realPing = servers.pingAll;
  servers.pingAll = function () {
    const t = performance.now();
    try { return realPing.apply(this, arguments); } finally { p.pingStart = performance.now() - t; }
  };
  const realRender = servers.render;
  let depth = 0;
  servers.render = function () {
    const t = performance.now();
    depth++;
    try { return realRender.apply(this, arguments); } finally {
      depth--;
      if (!depth) p.redraws.push(performance.now() - t);
    }
  };`;

// Every list's rows are in (no rebuild under way).
const BUILT = `return !BolkPage.servers.lists.build`;

async function main() {
  console.log(`servers: ${COUNT}; load average at the start: ${load()}`);
  const srv = await new SubServer().start();
  const lines = [];
  for (let i = 0; i < COUNT; i++)
    lines.push(link.trojan(`${COUNTRIES[i % COUNTRIES.length]} ${i + 1}`, `s${i}.example.com`));
  const url = srv.set('/big', { lines });
  // A profile of the bench's own, which outlives the restart at the end.
  const profile = h.makeProfile('bolk-bench-');
  let page = await openPage({ profile });
  // Rows, rebuilds and delay tests of 20,000 servers take minutes on a loaded machine.
  await page.app.cmd('POST', '/timeouts', { script: 600000, pageLoad: 20000, implicit: 0 });
  // Reading a process's memory figures takes its memory map's lock for a while and can stall it,
  // so processes are sampled only during the delay test, and only once a second.
  let top = {};
  let sampler = 0;
  const phases = [];
  const start = () => page.exec(`window.__probe.start()`);
  const stop = async (name, extra = '') => {
    const r = await page.exec(`const r = window.__probe.stop(); window.__probe.pingStart = undefined; return r;`);
    phases.push({ name, ...r });
    const long = r.long.length ? `; above 100 ms: ${r.long.map(([at, g]) => `${g} at +${at}`).join(', ')}` : '';
    const frames =
      (r.slices ? `; ${r.slices} frame slices, longest ${ms(r.sliceMax)}` : '') +
      (r.redraws ? `; ${r.redraws} list redraws, longest ${ms(r.redrawMax)}` : '');
    console.log(`${name}: longest task ${ms(r.max)} (message loop ${ms(r.msgMax)}), wall ${ms(r.wall)}${frames}${long}${extra}`);
    return r;
  };
  try {
    await page.resize(1000, 660);
    await page.exec(PROBE);
    if (await page.exec(`return window.__probe.lt`)) console.log('(this webview reports long tasks)');

    // The subscription taken over: download, parse, store and both lists.
    await page.typeInto('#w-url', url);
    await start();
    await page.click('#w-go');
    await page.waitView('home', 300000);
    await h.waitFor(() => page.exec(BUILT), { timeout: 300000, what: 'the lists to be built' });
    await stop('subscription taken over (download, parse, store, lists)');
    console.log(`  processes after the lists are in: ${figuresText(procFigures(page.app.processes()))}`);
    if (process.env.MAPS) console.log(mapsText(page.app.processes()));
    await start();
    await page.go('servers');
    await h.waitFor(() => page.exec(BUILT), { what: 'the lists' });
    await stop('the table shown the first time');

    await start();
    for (const v of ['home', 'servers', 'settings', 'home', 'servers']) await page.go(v);
    await stop('view switches (home, servers, settings, home, servers)');

    await start();
    await page.exec(`document.getElementById('main').scrollTop = 0`);
    await page.click(`#srv-list .item[data-tag="${COUNTRIES[2]} 3"]`);
    await h.sleep(300);
    await stop('a server chosen while disconnected');

    // Connect, and the delay test that follows it 3 s later.
    await start();
    await page.power('on');
    await page.go('servers');
    await h.waitFor(() => page.exec(`return document.getElementById('ping-all').disabled`), {
      timeout: 30000,
      what: 'the delay test to start',
    });
    const t0 = Date.now();
    const timeline = [];
    sampler = setInterval(() => {
      const now = procFigures(page.app.processes());
      top = peak(top, now);
      const own = Object.entries(now).filter(([comm]) => comm !== 'sing-box');
      if (process.env.MAPS) timeline.push(own.reduce((a, [, o]) => a + o.pss, 0).toFixed(0));
    }, 1000);
    await h.waitFor(() => page.exec(`return !document.getElementById('ping-all').disabled`), {
      timeout: 600000,
      interval: 250,
      what: 'the delay test',
    });
    const wall = Date.now() - t0;
    clearInterval(sampler);
    const delays = page.requests().filter((r) => r.path.includes('/delay?')).length;
    const r = await stop('connect and the delay test that follows', `; the test itself about ${wall} ms`);
    console.log(`  the delay test's first task (its first requests sent): ${ms(r.pingStart || 0)}`);
    console.log(`  delay requests that reached the core: ${delays}; peak: ${figuresText(top)}`);
    if (process.env.MAPS) console.log(`  the program's processes (the core left out), MiB a second apart: ${timeline.join(' ')}`);
    const filled = await page.exec(`return {
      results: BolkPage.state.choice.pings.size,
      waiting: [...document.querySelectorAll('.list .item .ping')].filter((e) => e.offsetParent && e.textContent === '…').length }`);
    console.log(`  servers with a result: ${filled.results} of ${COUNT}; drawn rows still marked measured: ${filled.waiting}`);

    // Jumps through the table: the rows out of sight are patched as they come near.
    await start();
    const seen = await page.app.executeAsync(`const done = arguments[0];
      const m = document.getElementById('main');
      const out = [];
      const blocks = document.querySelectorAll('#srv-list .block');
      const at = [blocks.length - 1, blocks.length >> 1, 0];
      const next = () => {
        if (!at.length) return done(out);
        const block = blocks[at.shift()];
        m.scrollTop += block.getBoundingClientRect().bottom - 200;
        // The block's last row, once drawn.
        setTimeout(() => { const p = block.querySelectorAll('.item .ping'); out.push(p.length ? p[p.length - 1].textContent : 'not drawn'); next(); }, 400);
      };
      next();`);
    await stop('jumps to the end, the middle and the top of the table', `; the last row of each: ${JSON.stringify(seen)}`);

    await start();
    await page.exec(`document.getElementById('main').scrollTop = 0`);
    await page.click(`#srv-list .item[data-tag="${COUNTRIES[1]} 2"]`);
    await page.waitToast('Сервер переключён');
    await stop('a live switch');

    await page.go('home');
    await page.clearToasts();
    await start();
    await page.click('#q-refresh');
    await page.waitToast(/^Обновлено: /, { timeout: 300000 });
    await h.waitFor(() => page.exec(BUILT), { timeout: 300000, what: 'the lists to be rebuilt' });
    await stop('a refresh of the subscription (download, parse, store, both lists)');

    await page.go('servers');
    const full = [];
    for (let i = 0; i < REDRAWS; i++) {
      await start();
      const first = await page.exec(`const t0 = performance.now();
        BolkPage.servers.lists.servers = null;
        BolkPage.servers.render();
        return performance.now() - t0;`);
      await h.waitFor(() => page.exec(BUILT), { timeout: 300000, what: 'the redraw' });
      await h.sleep(200);
      full.push({ first, ...(await stop(`full redraw of both lists ${i + 1}`)) });
    }
    console.log(`  first task of a full redraw: median ${ms(median(full.map((x) => x.first)))}`);

    await start();
    await page.power('off');
    await h.sleep(300);
    await stop('disconnect');

    // The pieces that run as one task, timed after the delay test: their copies of the list, the
    // body and the configuration are garbage the engine keeps until a full collection, which the
    // delay test's memory figures would otherwise count as the program's.
    const pieces = await page.exec(`return (async () => {
      let t = performance.now();
      const sub = await BolkPage.store.load('sub', null);
      const read = performance.now() - t;
      const text = sub === null ? null : localStorage.getItem('bolk.sub');
      t = performance.now();
      const parsed = BolkSub.parseSubscription({ status: 200, headers: {}, body: arguments[0] });
      const parse = performance.now() - t;
      t = performance.now();
      const config = JSON.stringify(BolkSub.buildConfig(parsed.servers, { mode: 'proxy', selected: 'auto', ruDirect: false }));
      const build = performance.now() - t;
      t = performance.now();
      JSON.stringify({ key: 'k', cmd: 'connect', args: { config, tun: false } });
      const send = performance.now() - t;
      return { read, where: text === null ? 'IndexedDB' : 'localStorage', parse, build, send, n: sub ? sub.servers.length : 0, m: parsed.servers.length };
    })();`,
      [Buffer.from(lines.join('\n')).toString('base64')],
    );
    console.log(
      pieces.n === 0
        ? `  the subscription was NOT stored (kept servers: none); parseSubscription of the body in the page: ${ms(pieces.parse)}`
        : `  the stored subscription (${pieces.n} servers, in ${pieces.where}) read back at start: ${ms(pieces.read)}; parseSubscription of the body in the page: ${ms(pieces.parse)}`,
    );
    console.log(
      `  a connect's configuration in the page: built and made text ${ms(pieces.build)}, its message to the bridge made text ${ms(pieces.send)}`,
    );

    // The kept subscription read back as the start reads it, then a start with it.
    await start();
    const back = await page.app.executeAsync(`const done = arguments[0];
      BolkPage.store.load('sub', null).then((sub) => done(sub ? sub.servers.length : 0), (e) => done(String(e)));`);
    await stop('the kept subscription read back (as at start)', `; servers: ${back}`);
    await page.close();
    page = await openPage({ profile });
    await page.app.cmd('POST', '/timeouts', { script: 600000, pageLoad: 20000, implicit: 0 });
    await page.exec(PROBE);
    await start();
    await page.waitView('home', 300000);
    await h.waitFor(() => page.exec(`return BolkPage.subscription.servers().length > 0 && !BolkPage.servers.lists.build`), {
      timeout: 300000,
      what: 'the kept lists to be built',
    });
    await h.sleep(300);
    const kept = await page.exec(`return BolkPage.subscription.servers().length`);
    await stop('a start with the kept subscription (from the page reached)', `; servers: ${kept}`);

    console.log(`longest task of all phases: ${ms(Math.max(...phases.map((p) => p.max)))}`);
    console.log(`processes at the end: ${figuresText(procFigures(page.app.processes()))}`);
    if (process.env.MAPS) console.log(mapsText(page.app.processes()));
    console.log(`load average at the end: ${load()}`);
  } finally {
    clearInterval(sampler);
    await page.close();
    await srv.close();
    profile.remove();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
