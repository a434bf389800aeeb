'use strict';
// Tools for the tray tests: a private session bus, the stand-in tray host (tray_watcher), the
// small tray program (tray_demo), and GSettings on the keyfile backend in a private folder.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const BIN = process.env.BOLK_TEST_BIN || path.join(__dirname, '..', '..', 'build', 'tests');
const WAIT_MS = 15000;

// The JSON lines a child writes, consumed by `next(match)` in order of arrival: the first line
// not yet taken that `match` accepts.
class Lines {
  constructor(stream, name) {
    this.name = name;
    this.pending = [];
    this.waiters = [];
    this.closed = false;
    const rl = readline.createInterface({ input: stream });
    rl.on('line', (text) => {
      let value;
      try {
        value = JSON.parse(text);
      } catch {
        value = { text };
      }
      this.pending.push(value);
      this.flush();
    });
    rl.on('close', () => {
      this.closed = true;
      this.flush();
    });
  }

  flush() {
    for (const w of [...this.waiters]) {
      const i = this.pending.findIndex(w.match);
      if (i >= 0) {
        const [value] = this.pending.splice(i, 1);
        this.waiters.splice(this.waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(value);
      } else if (this.closed) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.reject(new Error(`${this.name} ended; still waiting; unread: ${JSON.stringify(this.pending)}`));
      }
    }
  }

  next(match, ms = WAIT_MS) {
    return new Promise((resolve, reject) => {
      const w = { match, resolve, reject };
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`${this.name}: nothing matched in ${ms} ms; unread: ${JSON.stringify(this.pending)}`));
      }, ms);
      this.waiters.push(w);
      this.flush();
    });
  }

  event(name, ms) {
    return this.next((l) => l.event === name, ms);
  }

  // Lines not yet taken whose event is `name`.
  unread(name) {
    return this.pending.filter((l) => l.event === name);
  }
}

class Child {
  constructor(file, args, env, name) {
    this.name = name;
    this.proc = spawn(file, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.lines = new Lines(this.proc.stdout, name);
    this.stderr = '';
    this.proc.stderr.on('data', (d) => {
      this.stderr += d;
    });
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => resolve({ code, signal }));
    });
  }

  get pid() {
    return this.proc.pid;
  }

  send(line) {
    this.proc.stdin.write(line + '\n');
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    return this.exited;
  }
}

// The stand-in host: answers each command with one {"ok"} or {"error"} line.
class Watcher extends Child {
  constructor(env) {
    super(path.join(BIN, 'tray_watcher'), [], env, 'tray_watcher');
  }

  async command(line) {
    this.send(line);
    const answer = await this.lines.next((l) => 'ok' in l || 'error' in l);
    if ('error' in answer) throw new Error(`${line}: ${answer.error}`);
    return answer.ok;
  }

  // The command's error text, which must come.
  async failure(line) {
    this.send(line);
    const answer = await this.lines.next((l) => 'ok' in l || 'error' in l);
    if (!('error' in answer)) throw new Error(`${line} succeeded: ${JSON.stringify(answer.ok)}`);
    return answer.error;
  }

  // The menu's item ids by label, in menu order.
  async menuIds() {
    const menu = await this.command('menu');
    return Object.fromEntries(menu.layout.children.map((c) => [c.props.label, c.id]));
  }
}

// One private world per suite: its own session bus and its own GSettings folder.
class World {
  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bolk-tray-'));
    this.config = path.join(this.dir, 'config');
    fs.mkdirSync(this.config);
    this.bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const address = await new Promise((resolve, reject) => {
      const rl = readline.createInterface({ input: this.bus.stdout });
      rl.once('line', resolve);
      this.bus.once('exit', () => reject(new Error('dbus-daemon ended')));
    });
    this.env = {
      ...process.env,
      DBUS_SESSION_BUS_ADDRESS: address.trim(),
      GSETTINGS_BACKEND: 'keyfile',
      XDG_CONFIG_HOME: this.config,
      XDG_DATA_HOME: path.join(this.dir, 'data'),
      XDG_CACHE_HOME: path.join(this.dir, 'cache'),
      WEBKIT_DISABLE_DMABUF_RENDERER: '1',
      // No accessibility bus: it would be started on the private bus and outlive the suite.
      NO_AT_BRIDGE: '1',
    };
    return this;
  }

  async stop() {
    await this.reap();
    if (this.bus && this.bus.exitCode === null) {
      const ended = new Promise((r) => this.bus.once('exit', r));
      this.bus.kill('SIGTERM');
      await ended;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // Ends every program the last test left running, so that a failed test leaves no host or
  // tray behind for the next.
  async reap() {
    const children = this.children || [];
    this.children = [];
    await Promise.all(children.map((c) => c.stop()));
  }

  track(child) {
    (this.children ||= []).push(child);
    return child;
  }

  async watcher() {
    const w = this.track(new Watcher(this.env));
    await w.lines.event('ready');
    return w;
  }

  demo(args = [], env = {}) {
    return this.track(new Child(path.join(BIN, 'tray_demo'), args, { ...this.env, ...env }, 'tray_demo'));
  }

  // The desktop program itself, started as a user would (no test mode).
  bolk(args = [], env = {}) {
    const file = process.env.BOLK_BIN || path.join(BIN, 'bolk');
    return this.track(new Child(file, args, { ...this.env, ...env }, 'bolk'));
  }

  gsettings(...args) {
    return execFileSync('gsettings', args, { env: this.env, encoding: 'utf8' }).trim();
  }

  // The GNOME proxy as the core sets it for its local port.
  setCoreProxy(port = 17890) {
    for (const kind of ['http', 'https', 'socks']) {
      this.gsettings('set', `org.gnome.system.proxy.${kind}`, 'host', '127.0.0.1');
      this.gsettings('set', `org.gnome.system.proxy.${kind}`, 'port', String(port));
    }
    this.gsettings('set', 'org.gnome.system.proxy', 'mode', 'manual');
  }

  proxyMode() {
    return this.gsettings('get', 'org.gnome.system.proxy', 'mode');
  }
}

// The top-level windows of process `pid` on the display: [{id, title, viewable}]. With
// `close`, each first gets the close request that a window manager's close button sends.
function windows(pid, close = false) {
  const out = execFileSync(path.join(BIN, 'tray_xwindow'), [close ? 'close' : 'state', String(pid)], {
    encoding: 'utf8',
  });
  return JSON.parse(out).windows;
}

// Polls `check` until it returns a truthy value.
async function until(check, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Bytes of pixel (x, y) of one IconPixmap entry [width, height, base64 ARGB].
function pixel(entry, x, y) {
  const [width, , data] = entry;
  const bytes = Buffer.from(data, 'base64');
  const at = (y * width + x) * 4;
  return [...bytes.subarray(at, at + 4)];
}

module.exports = { BIN, World, Watcher, Child, Lines, pixel, windows, until };
