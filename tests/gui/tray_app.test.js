'use strict';
// The tray of the real program (build/tests/bolk, no test mode), seen from a stand-in tray host
// on a private session bus, with the window watched on the X display. Run under an X server:
// xvfb-run -a node --test tests/gui/tray_app.test.js
const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { World, windows, until } = require('./tray_tools.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';
const START_MS = 30000;

describe('the program in the tray', { skip }, () => {
  let world;
  before(async () => {
    world = await new World().start();
  });
  afterEach(async () => {
    await world.reap();
  });
  after(async () => {
    await world.stop();
  });

  async function started() {
    const watcher = await world.watcher();
    const bolk = world.bolk();
    const registered = await watcher.lines.event('registered', START_MS);
    await until(() => windows(bolk.pid).some((w) => w.viewable), 'the window', START_MS);
    return { watcher, bolk, registered };
  }

  const viewable = (pid) => windows(pid).map((w) => w.viewable);

  it('shows its icon and menu in the tray host', async () => {
    const { watcher, bolk, registered } = await started();
    assert.equal(registered.service, `org.kde.StatusNotifierItem-${bolk.pid}-1`);
    const item = await watcher.command('item');
    assert.deepEqual([item.Id, item.Title, item.Status, item.ItemIsMenu], ['bolk', 'bolk', 'Active', false]);
    assert.deepEqual(item.ToolTip, ['', [], 'bolk', '']);
    // The program's own picture, complete and not blank.
    assert.ok(item.IconPixmap.length > 0);
    const [w, h, data] = item.IconPixmap[0];
    const bytes = Buffer.from(data, 'base64');
    assert.equal(w, h);
    assert.equal(bytes.length, w * h * 4);
    assert.ok(bytes.some((b, i) => i % 4 === 0 && b > 0), 'some pixel is not transparent');
    const menu = await watcher.command('menu');
    assert.deepEqual(menu.layout.children.map((c) => c.props.label), ['Открыть bolk', 'Подключить / отключить', 'Выйти']);
  });

  it('hides the window on a close request and shows it again from the tray', async () => {
    const { watcher, bolk } = await started();
    const ids = await watcher.menuIds();

    windows(bolk.pid, true);
    await until(() => viewable(bolk.pid).every((v) => !v), 'the window to hide');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(bolk.proc.exitCode, null, 'the program lives on in the tray');
    assert.deepEqual(viewable(bolk.pid), [false]);

    await watcher.command('call Activate 5 5');
    await until(() => viewable(bolk.pid)[0], 'Activate to show the window');

    windows(bolk.pid, true);
    await until(() => !viewable(bolk.pid)[0], 'the window to hide again');
    await watcher.command(`click ${ids['Открыть bolk']}`);
    await until(() => viewable(bolk.pid)[0], '"Открыть bolk" to show the window');

    // A middle click, the host's own context-menu request and scrolling leave a hidden window hidden.
    windows(bolk.pid, true);
    await until(() => !viewable(bolk.pid)[0], 'the window to hide once more');
    for (const cmd of ['call SecondaryActivate 0 0', 'call ContextMenu 0 0', 'call Scroll 1 vertical']) {
      await watcher.command(cmd);
    }
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(viewable(bolk.pid), [false]);
  });

  it('"Выйти" without a core ends the program with code 0 and takes the icon away', async () => {
    const { watcher, bolk, registered } = await started();
    const ids = await watcher.menuIds();
    await watcher.command(`click ${ids['Выйти']}`);
    assert.deepEqual(await bolk.exited, { code: 0, signal: null });
    assert.equal((await watcher.lines.event('unregistered')).service, registered.service);
  });

  it('switches off a system proxy that an earlier run left pointing at the core', async () => {
    world.setCoreProxy();
    world.gsettings('set', 'org.gnome.system.proxy', 'ignore-hosts', "['example.org']");
    const { watcher } = await started();
    assert.equal(world.proxyMode(), "'none'");
    // Only switched off: the user's other proxy settings stay as they were.
    assert.equal(world.gsettings('get', 'org.gnome.system.proxy.http', 'port'), '17890');
    assert.equal(world.gsettings('get', 'org.gnome.system.proxy', 'ignore-hosts'), "['example.org']");
    await watcher.command(`click ${(await watcher.menuIds())['Выйти']}`);
  });
});
