'use strict';
// The tray together with the page and the core: the real program started by the WebDriver
// service (harness.js), a stand-in tray host on a private session bus, GSettings on the keyfile
// backend, and the stand-in core next to the program. Run under an X server:
// xvfb-run -a node --test tests/gui/tray_page.test.js
const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { launch, descendants, commOf } = require('./harness.js');
const { BIN, World, windows, until } = require('./tray_tools.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';
const START_MS = 30000;

// What the page sends for the "Прокси" mode: a local mixed proxy on the port that the system
// proxy clean-up looks for, which asks the core to set the system proxy.
const PROXY_CONFIG = JSON.stringify({
  log: { level: 'info', timestamp: true },
  inbounds: [{ type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: 17890, set_system_proxy: true }],
  outbounds: [
    { type: 'selector', tag: 'proxy', outbounds: ['auto', 'A'], default: 'auto' },
    { type: 'urltest', tag: 'auto', outbounds: ['A'] },
    {
      type: 'trojan',
      tag: 'A',
      server: '203.0.113.1',
      server_port: 443,
      password: 'p',
      tls: { enabled: true, server_name: 'example.org' },
    },
    { type: 'direct', tag: 'direct' },
  ],
  route: { final: 'proxy' },
  experimental: { clash_api: { external_controller: '127.0.0.1:17891' } },
});

describe('the tray with the page and the core', { skip }, () => {
  let world;
  let running = [];
  before(async () => {
    world = await new World().start();
  });
  afterEach(async () => {
    for (const app of running) await app.quit();
    running = [];
    await world.reap();
  });
  after(async () => {
    await world.stop();
  });

  // The program as the WebDriver service starts it, through a small wrapper that records its
  // exit code (the service, not the test, is its parent).
  async function start(env = {}) {
    const exitFile = path.join(world.dir, 'exit-code');
    fs.rmSync(exitFile, { force: true });
    const wrapper = path.join(world.dir, 'bolk-recording-exit');
    fs.writeFileSync(wrapper, `#!/bin/sh\n'${path.join(BIN, 'bolk')}' "$@"\necho $? > '${exitFile}'\n`, {
      mode: 0o755,
    });
    const watcher = await world.watcher();
    const app = await launch({ env: { ...world.env, ...env }, binary: wrapper });
    running.push(app);
    await app.waitForPage();
    const registered = await watcher.lines.event('registered', START_MS);
    const pid = Number(/^org\.kde\.StatusNotifierItem-(\d+)-1$/.exec(registered.service)[1]);
    assert.equal(commOf(pid), 'bolk');
    const ids = await watcher.menuIds();
    return {
      app,
      watcher,
      pid,
      ids,
      registered,
      exitCode: async () => {
        await until(() => fs.existsSync(exitFile) && fs.readFileSync(exitFile, 'utf8').trim() !== '', 'the exit code');
        return Number(fs.readFileSync(exitFile, 'utf8'));
      },
    };
  }

  // The core's ports are fixed; another program's core (a test run beside this one) may hold
  // them for a while.
  async function portsFree() {
    const free = (port) =>
      new Promise((resolve) => {
        const srv = net.createServer();
        srv.once('error', () => resolve(false));
        srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
      });
    await until(async () => (await free(17890)) && (await free(17891)), 'ports 17890 and 17891 to be free', 60000);
  }

  async function connectProxyMode(app, pid) {
    await portsFree();
    assert.deepEqual(await app.invoke('connect', { config: PROXY_CONFIG, tun: false }), { ok: true, value: null });
    const core = descendants(pid).find((p) => commOf(p) === 'sing-box');
    assert.ok(core, 'the core runs as the program\'s child');
    return core;
  }

  const viewable = (pid) => windows(pid).map((w) => w.viewable);

  it('"Подключить / отключить" reaches the page\'s listener once per click, with no payload', async () => {
    const { app, watcher, ids } = await start();
    await app.executeAsync(`const done = arguments[0];
      window.__trayToggles = [];
      window.__BOLK__.event.listen('tray-toggle', (e) => window.__trayToggles.push(e)).then(() => done(true));`);
    const toggle = ids['Подключить / отключить'];
    await watcher.command(`click ${toggle}`);
    await until(async () => (await app.execute('return window.__trayToggles.length')) === 1, 'the first event');
    await watcher.command(`click ${toggle}`);
    await until(async () => (await app.execute('return window.__trayToggles.length')) >= 2, 'the second event');
    // Other items and clicks on the icon send nothing to the page.
    await watcher.command(`click ${ids['Открыть bolk']}`);
    await watcher.command('call Activate 0 0');
    await new Promise((r) => setTimeout(r, 300));
    const events = await app.execute('return window.__trayToggles');
    assert.equal(events.length, 2);
    for (const e of events) {
      assert.equal(e.event, 'tray-toggle');
      assert.equal(e.payload, null);
    }
  });

  it('a close request hides the window; the core and the page live on until the tray shows them', async () => {
    const { app, watcher, pid } = await start();
    const core = await connectProxyMode(app, pid);
    await app.execute('window.__before = "still here"');

    windows(pid, true);
    await until(() => viewable(pid).every((v) => !v), 'the window to hide');
    await new Promise((r) => setTimeout(r, 500));
    assert.ok(fs.existsSync(`/proc/${pid}`), 'the program runs');
    assert.equal(commOf(core), 'sing-box', 'the core runs');
    assert.deepEqual(await app.invoke('status'), { ok: true, value: { running: true, tun: false } });

    await watcher.command('call Activate 0 0');
    await until(() => viewable(pid)[0], 'the window to show');
    assert.equal(await app.execute('return window.__before'), 'still here', 'the page was not reloaded');
  });

  // A core that closes cleanly undoes its proxy itself; one that has to be killed leaves it to
  // the program.
  for (const c of [
    { name: 'a core that stops when asked', env: {} },
    { name: 'a core that has to be killed', env: { BOLK_STANDIN_IGNORE_TERM: '1' } },
  ]) {
    it(`"Выйти" with a proxy-mode core ends with code 0, the core stopped, the proxy off: ${c.name}`, async () => {
      const { app, watcher, pid, ids, registered, exitCode } = await start(c.env);
      const core = await connectProxyMode(app, pid);
      await until(() => world.proxyMode() === "'manual'", 'the core to set the system proxy');

      await watcher.command(`click ${ids['Выйти']}`);
      assert.equal(await exitCode(), 0);
      assert.equal((await watcher.lines.event('unregistered')).service, registered.service);
      assert.ok(!fs.existsSync(`/proc/${core}`), 'the core was stopped and reaped');
      assert.equal(world.proxyMode(), "'none'");
    });
  }
});
