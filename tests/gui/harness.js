'use strict';
// Drives the real program through WebKitWebDriver, as a user would: one WebDriver service per
// run, the program started by it with --automation, a fresh data and configuration folder per
// test. Plain Node (fetch), no packages.
//
//   const h = require('./harness.js');
//   const profile = h.makeProfile();                   // fresh XDG_DATA_HOME/CONFIG_HOME/CACHE_HOME
//   const app = await h.launch({ profile, env: {} }); // WebKitWebDriver + a session on the program
//   await app.waitForPage();                          // the page has loaded, __BOLK__ is there
//   await app.execute('return document.title');       // also executeAsync (callback last)
//   await app.invoke('status');                       // {ok: true, value} or {ok: false, error}
//   await app.click(await app.find('#w-go'));         // find/findAll/click/type/text/actions
//   await app.screenshot('home');                     // tests/gui/out/home.png; h.readPng() reads it
//   app.pid, app.processes();                         // the program and the processes it started
//   await app.quit();                                 // ends the session; the program ends its run
//   profile.remove();
//
// Also: h.xWindow('bolk') (the X window's geometry and map state), h.closeXWindow('bolk') (the
// close button's request), h.installUrlRecorder(profile, schemes) (a default handler that records
// opened addresses), h.waitFor(fn).
//
// The window shows only the program's own origin: app.navigate() reaches bolk://localhost/…
// addresses only (others are refused, and the navigation waits for its time-out).
//
// Environment: DISPLAY must be set (run under xvfb-run, with dbus-run-session). BOLK_BINARY
// overrides the program (default build/tests/bolk, next to the stand-in core "sing-box");
// BOLK_BUILD_DIR the build tree, BOLK_TEST_BIN its test folder.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD_DIR = process.env.BOLK_BUILD_DIR || path.join(ROOT, 'build');
const TEST_BIN = process.env.BOLK_TEST_BIN || path.join(BUILD_DIR, 'tests');
const BINARY = process.env.BOLK_BINARY || path.join(TEST_BIN, 'bolk');
const OUT_DIR = path.join(__dirname, 'out');
const PAGE_URL = 'bolk://localhost/index.html';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it returns a truthy value; throws with `what` after `timeout` ms.
async function waitFor(fn, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(interval);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A fresh home for one test: data (the webview's storage, the core's work folder), configuration
// (default applications) and caches. `env` goes to the program.
function makeProfile(prefix = 'bolk-gui-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = {
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
  };
  for (const d of Object.values(env)) fs.mkdirSync(d, { recursive: true });
  return {
    dir,
    env,
    // The program's data folder (its work folder and the webview's data).
    dataDir: path.join(env.XDG_DATA_HOME, 'app.bolk.desk'),
    remove() {
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Registers a desktop handler under the profile for the given URL schemes that appends every
// address it is asked to open to a file, one a line, and keeps the environment of its last start.
// Returns { log: that file's path, lines(), env() }.
function installUrlRecorder(profile, schemes) {
  const apps = path.join(profile.env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  const log = path.join(profile.dir, 'opened.txt');
  const script = path.join(profile.dir, 'record-url.sh');
  const envLog = path.join(profile.dir, 'opened-env.txt');
  fs.writeFileSync(script, `#!/bin/sh\nenv -0 > '${envLog}'\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const mimes = schemes.map((s) => `x-scheme-handler/${s}`);
  fs.writeFileSync(
    path.join(apps, 'bolk-test-recorder.desktop'),
    ['[Desktop Entry]', 'Type=Application', 'Name=bolk test recorder', `Exec=${script} %u`,
      'NoDisplay=true', `MimeType=${mimes.join(';')};`, ''].join('\n'),
  );
  fs.writeFileSync(
    path.join(profile.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    ['[Default Applications]', ...mimes.map((m) => `${m}=bolk-test-recorder.desktop`), ''].join('\n'),
  );
  return {
    log,
    lines() {
      return fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
    },
    // The environment the handler was started with, the last time.
    env() {
      const pairs = fs.readFileSync(envLog, 'utf8').split('\0').filter(Boolean);
      return Object.fromEntries(pairs.map((p) => [p.slice(0, p.indexOf('=')), p.slice(p.indexOf('=') + 1)]));
    },
  };
}

// Whether something on this machine accepts connections on the port.
function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.on('error', () => resolve(false));
  });
}

// The thread ids of a process; none once it has ended.
function tasksOf(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
}

// Every process below `pid` (the WebDriver service starts the program, which starts WebKit's
// processes).
function descendants(pid) {
  const out = [];
  const walk = (p) => {
    for (const t of tasksOf(p)) {
      let kids = '';
      try {
        kids = fs.readFileSync(`/proc/${p}/task/${t}/children`, 'utf8');
      } catch {
        continue;
      }
      for (const k of kids.split(' ').filter(Boolean).map(Number)) {
        out.push(k);
        walk(k);
      }
    }
  };
  walk(pid);
  return out;
}

function commOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

// Decodes a PNG (8-bit grey, RGB or RGBA, not interlaced: what WebKit and GTK write) into
// {width, height, pixel(x, y) -> [r, g, b, a]}.
function readPng(fileOrBuffer) {
  const buf = Buffer.isBuffer(fileOrBuffer) ? fileOrBuffer : fs.readFileSync(fileOrBuffer);
  let pos = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('latin1', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      const [depth, colour, , , interlace] = data.subarray(8);
      channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[colour];
      if (depth !== 8 || !channels || interlace) throw new Error('unsupported PNG');
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    pos += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const px = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? px[y * stride + i - channels] : 0;
      const b = y > 0 ? px[(y - 1) * stride + i] : 0;
      const c = y > 0 && i >= channels ? px[(y - 1) * stride + i - channels] : 0;
      let v = line[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      px[y * stride + i] = v & 0xff;
    }
  }
  return {
    width,
    height,
    pixel(x, y) {
      const o = y * stride + x * channels;
      if (channels === 1) return [px[o], px[o], px[o], 255];
      if (channels === 2) return [px[o], px[o], px[o], px[o + 1]];
      return [px[o], px[o + 1], px[o + 2], channels === 4 ? px[o + 3] : 255];
    },
  };
}

// The top-level X window titled `title` as the X server sees it (no window manager runs under
// Xvfb, so this is the program's own request): {id, x, y, width, height, mapped}, or null when none
// exists, with its X id. GTK also names a 10 × 10 helper window after the program; the largest
// one is the window.
function xWindow(title) {
  const tree = spawnSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  if (tree.status !== 0) return null;
  let best = null;
  for (const line of tree.stdout.split('\n')) {
    const m = line.match(/^\s*(0x[0-9a-f]+) "(.*)": .*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/);
    if (!m || m[2] !== title) continue;
    const w = { id: m[1], x: Number(m[5]), y: Number(m[6]), width: Number(m[3]), height: Number(m[4]) };
    if (!best || w.width * w.height > best.width * best.height) best = w;
  }
  if (!best) return null;
  const info = spawnSync('xwininfo', ['-id', best.id], { encoding: 'utf8' });
  const num = (label) => Number((info.stdout.match(new RegExp(`${label}:\\s+(-?\\d+)`)) || [])[1]);
  return {
    id: best.id,
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    mapped: /Map State:\s+IsViewable/.test(info.stdout),
  };
}

// Sends the close request of a window manager's close button to the window titled `title`.
function closeXWindow(title) {
  const r = spawnSync(path.join(TEST_BIN, 'x-close-window'), [title], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`x-close-window ${title}: ${r.status} ${r.stderr}`);
}

class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value && value.error}: ${value && value.message}`);
    this.status = status;
    this.value = value;
  }
}

// One WebKitWebDriver process.
class Driver {
  static async start({ env = {}, log } = {}) {
    if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run under xvfb-run');
    const port = await freePort();
    const d = new Driver();
    d.port = port;
    d.output = '';
    d.proc = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env: { ...process.env, WEBKIT_DISABLE_DMABUF_RENDERER: '1', NO_AT_BRIDGE: '1', ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const keep = (b) => {
      d.output += b.toString();
      if (d.output.length > 200000) d.output = d.output.slice(-100000);
      if (log) log(b.toString());
    };
    d.proc.stdout.on('data', keep);
    d.proc.stderr.on('data', keep);
    d.exited = new Promise((resolve) => d.proc.on('exit', (code, signal) => resolve({ code, signal })));
    await waitFor(
      async () => {
        const r = await fetch(`http://127.0.0.1:${port}/status`);
        return r.ok;
      },
      { timeout: 10000, what: 'WebKitWebDriver' },
    );
    return d;
  }

  // Every WebDriver command ends within `timeout` ms: a program that hangs fails the test with
  // the service's output instead of stalling the suite.
  async request(method, url, body, timeout = 60000) {
    let r;
    try {
      r = await fetch(`http://127.0.0.1:${this.port}${url}`, {
        method,
        headers: body === undefined ? {} : { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(timeout),
      });
    } catch (e) {
      throw new Error(`${method} ${url}: ${e.message}\n--- WebKitWebDriver output ---\n${this.output.slice(-4000)}`);
    }
    const text = await r.text();
    const json = text ? JSON.parse(text) : {};
    if (!r.ok) throw new WebDriverError(r.status, json.value);
    return json.value;
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      const t = setTimeout(() => this.proc.kill('SIGKILL'), 3000);
      await this.exited;
      clearTimeout(t);
    }
    // A process that the service started may still hold the other end of its output pipes;
    // those must not keep this test process alive.
    this.proc.stdout.destroy();
    this.proc.stderr.destroy();
  }
}

// One WebDriver session on the program: the program's window and page.
class App {
  constructor(driver, sessionId) {
    this.driver = driver;
    this.id = sessionId;
  }

  cmd(method, suffix, body) {
    return this.driver.request(method, `/session/${this.id}${suffix}`, body);
  }

  // The program's own process (the WebDriver service's child).
  get pid() {
    const kids = descendants(this.driver.proc.pid).filter((p) => commOf(p) === path.basename(this.binary).slice(0, 15));
    return kids[0];
  }

  // The program and every process it started (WebKit's web and network processes, the core).
  processes() {
    const pid = this.pid;
    return pid ? [pid, ...descendants(pid)] : [];
  }

  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  // `script` gets a callback as its last argument.
  executeAsync(script, args = []) {
    return this.cmd('POST', '/execute/async', { script, args });
  }

  // A call through the page's bridge: {ok: true, value} or {ok: false, error}.
  invoke(cmd, args) {
    return this.executeAsync(
      `const [cmd, args, done] = arguments;
       window.__BOLK__.invoke(cmd, args).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (error) => done({ ok: false, error, type: typeof error }));`,
      [cmd, args === undefined ? null : args],
    );
  }

  navigate(url = PAGE_URL) {
    return this.cmd('POST', '/url', { url });
  }

  url() {
    return this.cmd('GET', '/url');
  }

  title() {
    return this.cmd('GET', '/title');
  }

  // Waits until the page has loaded and its bridge is present.
  waitForPage(timeout = 15000) {
    return waitFor(
      () => this.execute('return document.readyState === "complete" && !!window.__BOLK__ && location.href'),
      { timeout, what: 'the page to load' },
    );
  }

  windowRect() {
    return this.cmd('GET', '/window/rect');
  }

  setWindowRect(rect) {
    return this.cmd('POST', '/window/rect', rect);
  }

  async find(css) {
    const v = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return v[ELEMENT];
  }

  async findAll(css) {
    const v = await this.cmd('POST', '/elements', { using: 'css selector', value: css });
    return v.map((e) => e[ELEMENT]);
  }

  click(element) {
    return this.cmd('POST', `/element/${element}/click`, {});
  }

  type(element, text) {
    return this.cmd('POST', `/element/${element}/value`, { text });
  }

  text(element) {
    return this.cmd('GET', `/element/${element}/text`);
  }

  // Low-level input: W3C actions (pointer moves, presses, key presses).
  actions(actions) {
    return this.cmd('POST', '/actions', { actions });
  }

  // Two presses on `element` in quick succession, as a user's double click.
  doubleClick(element) {
    const press = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
    return this.actions([
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', origin: { [ELEMENT]: element }, x: 0, y: 0 }, ...press, ...press],
      },
    ]);
  }

  // Saves a PNG of the window's page to tests/gui/out/<name>.png and returns its path.
  async screenshot(name) {
    // WebKit takes the picture at the page's next rendering update, and a page at rest makes
    // none: nudge it with an invisible change until the picture arrives.
    let done = false;
    const shot = this.cmd('GET', '/screenshot').finally(() => {
      done = true;
    });
    (async () => {
      while (!done) {
        await sleep(100);
        if (done) break;
        await this.execute(
          `const d = document.createElement('div');
           d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';
           document.documentElement.appendChild(d);
           requestAnimationFrame(() => requestAnimationFrame(() => d.remove()));`,
        ).catch(() => {});
      }
    })();
    const b64 = await shot;
    fs.mkdirSync(OUT_DIR, { recursive: true });
    const file = path.join(OUT_DIR, `${name}.png`);
    fs.writeFileSync(file, Buffer.from(b64, 'base64'));
    return file;
  }

  // Ends the session; the program ends its run (exit code 0) when its window is closed by the
  // service. Waits for the program and the service to be gone.
  async quit() {
    const pid = this.pid;
    try {
      await this.cmd('DELETE', '');
    } catch {
      /* already gone */
    }
    if (pid) await waitFor(() => !fs.existsSync(`/proc/${pid}`) || commOf(pid) === '', { timeout: 10000, what: 'the program to exit' }).catch(() => {});
    await this.driver.stop();
  }
}

// Starts a WebDriver service and a session on the program with --automation. `profile` gives
// the folders (makeProfile()); `env` more variables; `binary` and `args` another program.
//
// A session that fails to start is tried once more with a new service: under heavy load
// WebKitWebDriver now and then answers the first one with "failed to create a new browsing
// context". What the first service started is ended first, so the second try has the profile
// and the ports to itself.
async function launch({ profile, env = {}, binary = BINARY, args = ['--automation'], log } = {}) {
  if (!fs.existsSync(binary)) throw new Error(`${binary} does not exist: build it first`);
  for (let attempt = 1; ; attempt++) {
    const driver = await Driver.start({ env: { ...(profile ? profile.env : {}), ...env }, log });
    let session;
    try {
      session = await driver.request('POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
      });
    } catch (e) {
      const out = driver.output;
      const left = descendants(driver.proc.pid);
      for (const pid of left) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          /* already gone */
        }
      }
      await driver.stop();
      await waitFor(() => left.every((pid) => !fs.existsSync(`/proc/${pid}`) || commOf(pid) === ''), {
        timeout: 10000,
        what: 'the first try\'s processes to end',
      }).catch(() => {});
      if (attempt < 2) {
        console.log(`# the WebDriver session failed to start, trying once more: ${e.message.split('\n')[0]}`);
        // A moment for the load that made it fail to pass.
        await sleep(2000);
        continue;
      }
      throw new Error(`${e.message}\n${out}`);
    }
    const app = new App(driver, session.sessionId);
    app.binary = binary;
    await app.cmd('POST', '/timeouts', { script: 20000, pageLoad: 20000, implicit: 0 });
    return app;
  }
}

module.exports = {
  BINARY,
  BUILD_DIR,
  TEST_BIN,
  OUT_DIR,
  PAGE_URL,
  App,
  Driver,
  WebDriverError,
  closeXWindow,
  commOf,
  descendants,
  listening,
  tasksOf,
  installUrlRecorder,
  launch,
  makeProfile,
  readPng,
  sleep,
  waitFor,
  xWindow,
};
