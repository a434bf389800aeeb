// ctest-resource-lock: ports
'use strict';
// One session of a new user with the built program, from the first start to "Выйти" in the tray:
// the real program started by the WebDriver service (harness.js) with the stand-in core beside
// it, a subscription served on loopback, a stand-in tray host on a private session bus, and
// GSettings on the keyfile backend in the test's folder. Run under an X server:
// xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node --test tests/gui/journey.test.js
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness.js');
const { BIN, World, windows, until } = require('./tray_tools.js');
const { coreAlive, NL, THREE, GB, panelHeaders, SubServer, openPage, portsFree } = require('./page_tools.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';
const TUN_HINT = 'Для режима «Весь трафик» дайте ядру право на TUN-устройство:';

// Every running core whose command line names `dir` (the cores of this test's program).
function coresUnder(dir) {
  const out = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let cmd = '';
    try {
      cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      continue;
    }
    if (cmd.includes(dir) && coreAlive(Number(pid))) out.push(Number(pid));
  }
  return out;
}

describe("a new user's first session", { skip }, () => {
  let world;
  let srv;
  let page;
  before(async () => {
    world = await new World().start();
    srv = await new SubServer().start();
  });
  after(async () => {
    if (page) await page.app.quit();
    if (srv) await srv.close();
    if (world) await world.stop();
  });

  it('goes from the first start to "Выйти" and leaves no core and no proxy behind', async () => {
    const url = srv.set('/my-sub', {
      lines: THREE,
      headers: panelHeaders({ download: 3 * GB, total: 50 * GB, expire: Math.floor(Date.now() / 1000) + 30 * 86400 }),
    });
    // The program through a wrapper that keeps its exit code (the WebDriver service is its parent).
    const exitFile = path.join(world.dir, 'exit-code');
    const wrapper = path.join(world.dir, 'bolk-recording-exit');
    fs.writeFileSync(wrapper, `#!/bin/sh\n'${path.join(BIN, 'bolk')}' "$@"\necho $? > '${exitFile}'\n`, {
      mode: 0o755,
    });
    const dataHome = world.env.XDG_DATA_HOME;
    const profile = {
      dir: world.dir,
      env: {
        XDG_DATA_HOME: dataHome,
        XDG_CONFIG_HOME: world.env.XDG_CONFIG_HOME,
        XDG_CACHE_HOME: world.env.XDG_CACHE_HOME,
      },
      dataDir: path.join(dataHome, 'app.bolk.desk'),
      remove() {},
    };
    const watcher = await world.watcher();
    page = await openPage({ profile, env: world.env, binary: wrapper });
    const registered = await watcher.lines.event('registered', 30000);
    const pid = Number(/^org\.kde\.StatusNotifierItem-(\d+)-1$/.exec(registered.service)[1]);
    const menu = await watcher.menuIds();
    const cores = new Set();
    const noteCore = () => {
      const c = page.corePid();
      if (c) cores.add(c);
      return c;
    };
    assert.equal(world.proxyMode(), "'none'");

    // First start: nothing stored, the first-run page.
    await page.waitView('welcome');

    // The address the bot sent.
    await page.addSubscription(url);
    await page.waitToast('Готово: 3 сервера');
    assert.equal((await page.cards()).sub.days, '30 дней');
    assert.equal((await page.cards()).traffic, '3.0 ГБ из 50 ГБ');

    // Connect in proxy mode: the core sets the desktop's proxy to its local port.
    await page.power('on');
    noteCore();
    await until(() => world.proxyMode() === "'manual'", 'the system proxy');
    assert.equal(world.gsettings('get', 'org.gnome.system.proxy.http', 'host'), "'127.0.0.1'");
    assert.equal(world.gsettings('get', 'org.gnome.system.proxy.http', 'port'), '17890');

    // Another server, at once.
    await page.click(`#home-list .item[data-tag="${NL}"]`);
    await page.waitToast('Сервер переключён');
    assert.equal(await page.coreChoice(), NL);

    // The delay test, from the servers page (once the one after the connect has ended).
    await page.go('servers');
    const pingAll = () => page.exec(`return !document.getElementById('ping-all').disabled`);
    await h.waitFor(pingAll, { timeout: 15000, what: '"Проверить пинг" to be enabled' });
    const before = page.requests().filter((r) => r.path.includes('/delay?')).length;
    await page.click('#ping-all');
    await h.waitFor(
      async () => !(await pingAll()) || page.requests().filter((r) => r.path.includes('/delay?')).length > before,
      { what: 'the test to start' },
    );
    await h.waitFor(pingAll, { timeout: 15000, what: 'the test to end' });
    assert.equal(page.requests().filter((r) => r.path.includes('/delay?')).length, before + 3);
    const table = (await page.rows('srv-list')).filter((r) => r.tag && r.tag !== 'auto');
    assert.ok(
      table.every((r) => /^\d+ мс$/.test(r.ping) && /^ping [gyr]$/.test(r.pingClass)),
      JSON.stringify(table),
    );

    // The window's close button hides the window; the VPN stays on. The tray brings it back.
    await page.exec('window.__journey = "same page"');
    windows(pid, true);
    await until(() => windows(pid).every((w) => !w.viewable), 'the window to hide');
    assert.ok(coreAlive(page.corePid()), 'the core runs on');
    assert.deepEqual(await page.app.invoke('status'), { ok: true, value: { running: true, tun: false } });
    await watcher.command('call Activate 0 0');
    await until(() => windows(pid).some((w) => w.viewable), 'the window to show');
    assert.equal(await page.exec('return window.__journey'), 'same page');
    assert.equal((await page.conn()).power, 'power on');

    // "Подключить / отключить" in the tray menu, twice.
    await page.clearStates();
    await watcher.command(`click ${menu['Подключить / отключить']}`);
    await page.waitConn('off');
    await until(() => world.proxyMode() === "'none'", 'the system proxy to be off');
    await portsFree();
    await watcher.command(`click ${menu['Подключить / отключить']}`);
    await page.waitConn('on');
    noteCore();
    assert.deepEqual(await page.states(), ['on', 'busy', 'off', 'busy', 'on']);
    assert.equal(await page.coreChoice(), NL, 'the chosen server after the reconnect');

    // "Весь трафик" without the core's rights: the core refuses, the page says what to do and
    // comes back to "Прокси", connected again.
    await page.go('home');
    await page.click('#mode [data-m="tun"]');
    const refused = await page.waitToast(/^Не удалось включить режим «Весь трафик»\./);
    assert.ok(refused.err && refused.text.includes(TUN_HINT), refused.text);
    assert.match(refused.text, /VPN снова работает в режиме «Прокси»\.$/);
    await page.waitConn('on');
    assert.deepEqual(
      await page.exec(`return [...document.querySelectorAll('#mode .on')].map((b) => b.dataset.m)`),
      ['proxy'],
    );
    noteCore();

    // "Выйти" from the tray.
    await until(() => world.proxyMode() === "'manual'", 'the system proxy');
    await watcher.command(`click ${menu['Выйти']}`);
    await until(
      () => fs.existsSync(exitFile) && fs.readFileSync(exitFile, 'utf8').trim() !== '',
      'the program to exit',
    );
    assert.equal(Number(fs.readFileSync(exitFile, 'utf8')), 0);
    assert.equal((await watcher.lines.event('unregistered')).service, registered.service);

    assert.equal(cores.size, 3);
    for (const c of cores) assert.equal(coreAlive(c), false, `core ${c} stopped`);
    assert.deepEqual(coresUnder(dataHome), [], 'no core of this program runs');
    assert.equal(world.proxyMode(), "'none'");
  });
});
