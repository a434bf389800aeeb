'use strict';
// Figures for the page's server lists with a large subscription, in the real program with the
// stand-in core. Not a test: it prints times and asserts nothing.
//
//   cmake --build build && xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node bench/page-bench.js [servers]
//   (BOLK_BUILD_DIR / BOLK_TEST_BIN pick another build tree, as for tests/gui)
//
// Measured inside the page with performance.now():
//  - one full redraw of both lists (a new server list): the script time of the call and of
//    every slice it adds over the following frames, and the style and layout that follow;
//  - one delay test of every server: the total script time of the list redraws it causes, how
//    many there were, and the longest of them;
//  - the script time of the click that sends every delay request;
//  - the longest main-thread stall during that test: the longest gap between two turns of a
//    message loop that runs beside it (any task, the webview's own work included), and long
//    tasks as the webview reports them, where it does.
//  - threads and memory (PSS) of the program and of each of its processes (the web process
//    included), after the lists are in and at their peak during the delay test, sampled from /proc;
//  - whether every row got its answer: every server in the page's results, no drawn row left
//    "measured", and the last row of the table filled once scrolled to.
// Goals: a full redraw under 50 ms of script; no main-thread task above 100 ms during a delay
// test, at 20,000 servers too (`node bench/page-bench.js 20000`); memory and threads flat in N.
const fs = require('node:fs');
const path = require('node:path');
const h = require('../tests/gui/harness.js');
const { link, SubServer, openPage } = require('../tests/gui/page_tools.js');

const COUNT = Number(process.argv[2] || 1000);
const REDRAWS = COUNT > 5000 ? 3 : 5;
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
const figuresText = (f) =>
  Object.entries(f)
    .map(([comm, o]) => `${comm} ${o.threads} threads ${o.pss.toFixed(0)} MiB`)
    .join('; ');
function peak(a, b) {
  const out = { ...a };
  for (const [k, v] of Object.entries(b)) {
    const o = out[k] || { threads: 0, pss: 0 };
    out[k] = { threads: Math.max(o.threads, v.threads), pss: Math.max(o.pss, v.pss) };
  }
  return out;
}

// Wraps the page's frame scheduler and its list redraw so that every call is timed; the page's
// parts reach both through the wired page (BolkPage.frames, BolkPage.servers), never directly.
const INSTRUMENT = `
  if (window.__bench) return;
  const b = (window.__bench = { tasks: [], redraws: [] });
  const frames = BolkPage.frames;
  const realNext = frames.next;
  frames.next = (fn) => realNext(() => {
    const t = performance.now();
    try { fn(); } finally { b.tasks.push(performance.now() - t); }
  });
  const servers = BolkPage.servers;
  const realRender = servers.render;
  let depth = 0;
  servers.render = function () {
    const t = performance.now();
    depth++;
    try { return realRender.apply(this, arguments); } finally {
      depth--;
      if (!depth) b.redraws.push(performance.now() - t);
    }
  };`;

async function main() {
  const srv = await new SubServer().start();
  const lines = [];
  for (let i = 0; i < COUNT; i++)
    lines.push(link.trojan(`${COUNTRIES[i % COUNTRIES.length]} ${i + 1}`, `s${i}.example.com`));
  const url = srv.set('/big', { lines });
  const page = await openPage();
  // A full redraw of 20,000 rows in two lists takes hundreds of frames on a loaded machine.
  await page.app.cmd('POST', '/timeouts', { script: 600000, pageLoad: 20000, implicit: 0 });
  try {
    await page.resize(1000, 660);
    let t = Date.now();
    await page.addSubscription(url, { expectOk: false });
    await page.waitView('home', 300000);
    console.log(`servers: ${COUNT}`);
    console.log(`subscription taken over (download, parse, first lists), wall: ${Date.now() - t} ms`);

    await page.power('on');
    // The delay test that follows every connect: wait for its end, so that it does not mix in.
    await h.sleep(3200);
    await h.waitFor(() => page.exec(`return !document.getElementById('ping-all').disabled`), {
      timeout: 60000,
      what: 'the first delay test',
    });
    await page.go('servers');
    await page.exec(INSTRUMENT);
    console.log(`processes after the lists are in: ${figuresText(procFigures(page.app.processes()))}`);

    // Full redraws of both lists.
    const full = [];
    for (let i = 0; i < REDRAWS; i++) {
      const r = await page.app.executeAsync(`const done = arguments[0];
        const b = window.__bench; b.tasks.length = 0;
        const t0 = performance.now();
        const lists = BolkPage.servers.lists;
        lists.servers = null;
        BolkPage.servers.render();
        const first = performance.now() - t0;
        const wait = () => {
          if (lists.build) return setTimeout(wait, 5);
          const slices = b.tasks.reduce((a, x) => a + x, 0);
          const t1 = performance.now();
          void document.getElementById('main').scrollHeight;
          document.getElementById('srv-list').getBoundingClientRect();
          done({ first, slices, count: b.tasks.length, maxTask: Math.max(first, ...b.tasks), layout: performance.now() - t1, wall: performance.now() - t0 });
        };
        wait();`);
      full.push(r);
    }
    const script = full.map((r) => r.first + r.slices);
    console.log(
      `full redraw of both lists, script (call + ${full[0].count} later slices): median ${ms(median(script))}, max ${ms(Math.max(...script))}`,
    );
    console.log(
      `  of which the call itself: median ${ms(median(full.map((r) => r.first)))}; longest task (call or slice): ${ms(Math.max(...full.map((r) => r.maxTask)))}`,
    );
    console.log(
      `  style and layout afterwards: median ${ms(median(full.map((r) => r.layout)))}; wall until every row is in: median ${ms(median(full.map((r) => r.wall)))}`,
    );

    // One delay test of every server, with the processes sampled beside it.
    let top = {};
    const sampler = setInterval(() => {
      top = peak(top, procFigures(page.app.processes()));
    }, 200);
    const run = await page.app.executeAsync(`const done = arguments[0];
      const b = window.__bench; b.redraws.length = 0; b.tasks.length = 0;
      const long = [];
      let observer = null;
      if (window.PerformanceObserver && (PerformanceObserver.supportedEntryTypes || []).includes('longtask')) {
        observer = new PerformanceObserver((l) => { for (const e of l.getEntries()) long.push(e.duration); });
        observer.observe({ entryTypes: ['longtask'] });
      }
      // A message loop beside the test: the gap between two of its turns is a stall.
      const ch = new MessageChannel();
      let last = performance.now();
      let maxGap = 0;
      let running = true;
      ch.port1.onmessage = () => {
        const now = performance.now();
        maxGap = Math.max(maxGap, now - last);
        last = now;
        if (running) ch.port2.postMessage(0);
      };
      ch.port2.postMessage(0);
      const button = document.getElementById('ping-all');
      const t0 = performance.now();
      button.click();
      const start = performance.now() - t0;
      const wait = () => {
        if (button.disabled) return setTimeout(wait, 20);
        running = false;
        if (observer) observer.disconnect();
        const sum = b.redraws.reduce((a, x) => a + x, 0);
        const waiting = [...document.querySelectorAll('.list .item .ping')].filter((e) => e.offsetParent && e.textContent === '…').length;
        done({ wall: performance.now() - t0, start, redraws: b.redraws.length, sum, longest: Math.max(0, ...b.redraws),
               frames: b.tasks.length, frameSum: b.tasks.reduce((a, x) => a + x, 0), frameMax: Math.max(0, ...b.tasks),
               maxGap, longtask: observer ? long : null, results: BolkPage.state.choice.pings.size, waiting });
      };
      setTimeout(wait, 20);`);
    const delays = page.requests().filter((r) => r.path.includes('/delay?')).length;
    console.log(`delay test of ${COUNT} servers (${delays} delay requests in all, both tests): wall ${ms(run.wall)}`);
    console.log(`  the click that sends every request: ${ms(run.start)}`);
    clearInterval(sampler);
    console.log(`  full list redraws: ${run.redraws}, total script ${ms(run.sum)}, longest ${ms(run.longest)}`);
    console.log(`  answer batches drawn (one per frame): ${run.frames}, total script ${ms(run.frameSum)}, longest ${ms(run.frameMax)}`);
    console.log(`  peak during the test: ${figuresText(top)}`);
    console.log(`  servers with a result: ${run.results} of ${COUNT}; drawn rows still marked measured: ${run.waiting}`);
    console.log(`  longest main-thread stall (message-loop gap): ${ms(run.maxGap)}`);
    console.log(
      run.longtask === null
        ? '  long tasks: not reported by this webview'
        : `  long tasks (>50 ms) reported: ${run.longtask.length}${run.longtask.length ? `, longest ${ms(Math.max(...run.longtask))}` : ''}`,
    );

    const last = await page.app.executeAsync(`const done = arguments[0];
      const m = document.getElementById('main'); m.scrollTop = m.scrollHeight;
      setTimeout(() => {
        const rows = document.querySelectorAll('#srv-list .item');
        done(rows[rows.length - 1].querySelector('.ping').textContent);
      }, 500);`);
    console.log(`  the last row of the table, scrolled to: ${JSON.stringify(last)}`);
  } finally {
    await page.close();
    await srv.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
