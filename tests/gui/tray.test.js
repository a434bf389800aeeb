'use strict';
// The tray icon and its menu as a tray host sees them, around a plain GTK window (tray_demo runs
// the real setup step and tray). Run under an X server: xvfb-run -a node --test tests/gui/tray.test.js
const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { World, pixel } = require('./tray_tools.js');

const MENU = ['Открыть bolk', 'Подключить / отключить', 'Выйти'];
const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';

describe('tray icon', { skip }, () => {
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

  // A tray host with the demo registered on it, the window shown.
  async function running(args) {
    const watcher = await world.watcher();
    const demo = world.demo(args);
    await demo.lines.event('setup');
    const registered = await watcher.lines.event('registered');
    return { watcher, demo, registered };
  }

  async function quit({ watcher, demo }) {
    const ids = await watcher.menuIds();
    await watcher.command(`click ${ids['Выйти']}`);
    const exit = await demo.exited;
    await watcher.command('quit');
    await watcher.exited;
    return exit;
  }

  it('registers under its own name with id, tooltip, icon and the three-item menu', async () => {
    const t = await running();
    assert.equal(t.registered.service, `org.kde.StatusNotifierItem-${t.demo.pid}-1`);

    const item = await t.watcher.command('item');
    assert.equal(item.Id, 'bolk');
    assert.equal(item.Title, 'bolk');
    assert.equal(item.Category, 'ApplicationStatus');
    assert.equal(item.Status, 'Active');
    assert.deepEqual(item.ToolTip, ['', [], 'bolk', '']);
    assert.equal(item.ItemIsMenu, false);
    assert.equal(item.IconName, '');
    // The picture at its own size and smaller copies for panels, each complete.
    assert.deepEqual(item.IconPixmap.map(([w, h]) => [w, h]), [[48, 48], [32, 32], [24, 24], [22, 22], [16, 16]]);
    for (const [w, h, data] of item.IconPixmap) assert.equal(Buffer.from(data, 'base64').length, w * h * 4);
    // ARGB in network byte order, alpha kept.
    assert.deepEqual(pixel(item.IconPixmap[0], 0, 0), [0x80, 0x11, 0x22, 0x33]);
    assert.deepEqual(pixel(item.IconPixmap[0], 47, 47), [0xff, 0xc0, 0x40, 0x20]);
    assert.deepEqual(pixel(item.IconPixmap[4], 15, 15), [0xff, 0xc0, 0x40, 0x20]);

    const menu = await t.watcher.command('menu');
    assert.equal(menu.path, item.Menu);
    assert.deepEqual(menu.properties, { Version: 3, TextDirection: 'ltr', Status: 'normal', IconThemePath: [] });
    assert.equal(menu.layout.id, 0);
    assert.deepEqual(
      menu.layout.children.map((c) => [c.props.label, c.props.enabled, c.props.visible, c.children.length]),
      MENU.map((label) => [label, true, true, 0]),
    );
    // Hosts that fetch items one by one see the same.
    const ids = menu.layout.children.map((c) => c.id);
    assert.deepEqual(await t.watcher.command(`menu-call GetProperty (${ids[1]}, 'label')`), [MENU[1]]);
    const group = await t.watcher.command(`menu-call GetGroupProperties (@ai [], ['label'])`);
    assert.deepEqual(group[0].map(([, props]) => props.label ?? null), [null, ...MENU]);
    assert.deepEqual(await t.watcher.command(`menu-call AboutToShow (0,)`), [false]);

    assert.deepEqual(await quit(t), { code: 0, signal: null });
  });

  it('shows the window on a primary click and on "Открыть bolk", and nothing else does', async () => {
    const t = await running();
    const ids = await t.watcher.menuIds();
    await t.demo.lines.event('shown', 100).then(
      () => assert.fail('shown at start'),
      () => {},
    );

    t.demo.send('hide');
    await t.demo.lines.event('hidden');
    await t.watcher.command('call Activate 10 20');
    assert.equal((await t.demo.lines.event('shown')).visible, true);

    t.demo.send('hide');
    await t.demo.lines.event('hidden');
    await t.watcher.command(`click ${ids['Открыть bolk']}`);
    assert.equal((await t.demo.lines.event('shown')).visible, true);

    // Showing a window that is already shown leaves it shown.
    await t.watcher.command('call Activate 0 0');
    assert.equal((await t.demo.lines.event('shown')).visible, true);

    // Middle click, the host's context-menu request, scrolling and menu events other than a
    // click leave the window hidden.
    t.demo.send('hide');
    await t.demo.lines.event('hidden');
    for (const cmd of [
      'call SecondaryActivate 0 0',
      'call ContextMenu 0 0',
      'call Scroll 3 vertical',
      `menu-call Event (${ids['Открыть bolk']}, 'hovered', <0>, uint32 0)`,
      `menu-call Event (0, 'clicked', <0>, uint32 0)`,
    ]) {
      await t.watcher.command(cmd);
    }
    t.demo.send('state');
    assert.equal((await t.demo.lines.event('state')).visible, false);
    assert.deepEqual(t.demo.lines.unread('shown'), []);
    assert.deepEqual(t.demo.lines.unread('emit'), []);

    assert.equal((await quit(t)).code, 0);
  });

  it('"Подключить / отключить" sends one "tray-toggle" with null per click', async () => {
    const t = await running();
    const ids = await t.watcher.menuIds();
    await t.watcher.command(`click ${ids['Подключить / отключить']}`);
    await t.watcher.command(`menu-call EventGroup ([(${ids['Подключить / отключить']}, 'clicked', <0>, uint32 0), (99, 'clicked', <0>, uint32 0)],)`);
    for (let i = 0; i < 2; i++) {
      assert.deepEqual(await t.demo.lines.event('emit'), { event: 'emit', name: 'tray-toggle', payload: null });
    }
    t.demo.send('state');
    await t.demo.lines.event('state');
    assert.deepEqual(t.demo.lines.unread('emit'), []);
    assert.deepEqual(t.demo.lines.unread('shown'), []);
    assert.equal((await quit(t)).code, 0);
  });

  it('refuses unknown menu items and runs nothing for them', async () => {
    const t = await running();
    assert.match(await t.watcher.failure('click 4'), /unknown menu item 4/);
    assert.match(await t.watcher.failure('click -1'), /unknown menu item -1/);
    assert.match(await t.watcher.failure(`menu-call GetLayout (7, -1, @as [])`), /unknown menu item 7/);
    assert.match(await t.watcher.failure(`menu-call EventGroup ([(5, 'clicked', <0>, uint32 0)],)`), /none of the menu items/);
    assert.deepEqual(await t.watcher.command(`menu-call AboutToShowGroup ([1, 5],)`), [[], [5]]);
    t.demo.send('state');
    await t.demo.lines.event('state');
    assert.deepEqual(t.demo.lines.unread('emit'), []);
    assert.deepEqual(t.demo.lines.unread('shown'), []);
    assert.equal((await quit(t)).code, 0);
  });

  it('"Выйти" ends the program with code 0 and takes the icon off the bus', async () => {
    const t = await running();
    const ids = await t.watcher.menuIds();
    await t.watcher.command(`click ${ids['Выйти']}`);
    assert.deepEqual(await t.watcher.lines.event('unregistered'), { event: 'unregistered', service: t.registered.service });
    assert.deepEqual(await t.demo.lines.event('exit'), { event: 'exit', code: 0 });
    assert.deepEqual(await t.demo.exited, { code: 0, signal: null });
    await t.watcher.command('quit');
  });

  it('registers when a tray host appears later, and again after the host restarts', async () => {
    const demo = world.demo();
    assert.equal((await demo.lines.event('setup')).ok, true);
    // No host: the program goes on all the same.
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(demo.proc.exitCode, null);

    let watcher = await world.watcher();
    const first = await watcher.lines.event('registered');
    assert.equal(first.service, `org.kde.StatusNotifierItem-${demo.pid}-1`);
    await watcher.command('quit');
    await watcher.exited;

    watcher = await world.watcher();
    assert.equal((await watcher.lines.event('registered')).service, first.service);
    assert.equal((await watcher.command('item')).Id, 'bolk');
    assert.equal((await quit({ watcher, demo })).code, 0);
  });

  it('builds the icon without a picture when the program has none', async () => {
    const t = await running(['--no-icon']);
    const item = await t.watcher.command('item');
    assert.deepEqual(item.IconPixmap, []);
    assert.equal(item.IconName, '');
    assert.equal((await quit(t)).code, 0);
  });

  it('fails the setup step with the original text when the icon cannot be made', async () => {
    const broken = path.join(world.dir, 'broken.png');
    fs.writeFileSync(broken, 'not a picture');
    const cases = [
      { name: 'unreadable icon', args: ['--icon', broken], env: {}, error: /image|PNG|png/ },
      {
        name: 'no session bus',
        args: [],
        env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(world.dir, 'no-bus')}` },
        error: /no-bus|No such file/,
      },
    ];
    for (const c of cases) {
      const demo = world.demo(c.args, c.env);
      const setup = await demo.lines.event('setup');
      assert.equal(setup.ok, false, c.name);
      assert.match(setup.error, c.error, c.name);
      assert.deepEqual(await demo.exited, { code: 101, signal: null }, c.name);
    }
  });

  it('switches off a proxy that an earlier run left pointing at the core', async () => {
    world.setCoreProxy();
    assert.equal(world.proxyMode(), "'manual'");
    const t = await running();
    assert.equal(world.proxyMode(), "'none'");
    assert.equal((await quit(t)).code, 0);
  });
});
