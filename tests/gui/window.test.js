'use strict';
// The window "main" as the user meets it: size, place, limits, colour, zoom keys, the close
// button, the drag strip, stored settings across a restart, and the page's web process inside
// WebKit's sandbox.
// Run under an X server: xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node --test tests/gui/window.test.js
const { describe, it, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';

describe('the window', { skip }, () => {
  let profile;
  let app;
  beforeEach(() => {
    profile = h.makeProfile();
  });
  afterEach(async () => {
    // Only one copy runs per session bus: a program that outlived its WebDriver session would
    // take every later start of this file as a second start.
    const pid = app && app.pid;
    if (app) await app.quit();
    if (pid && fs.existsSync(`/proc/${pid}`) && h.commOf(pid) !== '') process.kill(pid, 'SIGKILL');
    app = null;
    profile.remove();
  });

  it('opens as "bolk", 1000 × 660, centred on the screen, focused, on the page', async () => {
    app = await h.launch({ profile });
    assert.equal(await app.waitForPage(), h.PAGE_URL);
    // 1280 × 800 screen: (1280 - 1000) / 2, (800 - 660) / 2.
    const { id, ...geometry } = h.xWindow('bolk');
    assert.deepEqual(geometry, { x: 140, y: 70, width: 1000, height: 660, mapped: true });
    // The program's own icon (icons/32x32.png) on the window.
    const icon = execFileSync('xprop', ['-id', id, '_NET_WM_ICON'], { encoding: 'utf8' });
    assert.match(icon, /^_NET_WM_ICON\(CARDINAL\) = \s*Icon \(32 x 32\):/);
    assert.deepEqual(await app.windowRect(), { x: 140, y: 70, width: 1000, height: 660 });
    assert.deepEqual(await app.execute('return [innerWidth, innerHeight, document.hasFocus()]'), [1000, 660, true]);
    await app.screenshot('window-first-start');
  });

  it('cannot be made smaller than 860 × 580 and has no upper limit', async () => {
    app = await h.launch({ profile });
    await app.waitForPage();
    const sizes = [
      [{ width: 400, height: 300 }, [860, 580]],
      [{ width: 859, height: 700 }, [860, 700]],
      [{ width: 1200, height: 579 }, [1200, 580]],
      [{ width: 1270, height: 790 }, [1270, 790]],
      [{ width: 860, height: 580 }, [860, 580]],
    ];
    for (const [want, [w, hgt]] of sizes) {
      await app.setWindowRect(want);
      const got = await h.waitFor(async () => {
        const r = await app.windowRect();
        return r.width === w && r.height === hgt && r;
      }, { timeout: 5000, what: `${w} × ${hgt} after asking for ${want.width} × ${want.height}` });
      assert.deepEqual([got.width, got.height], [w, hgt]);
      assert.deepEqual(await app.execute('return [innerWidth, innerHeight]'), [w, hgt]);
    }
  });

  it('shows #2E3440 wherever the page has not painted', async () => {
    app = await h.launch({ profile });
    await app.waitForPage();
    // A document that paints no background of its own shows the webview's.
    await app.navigate('bolk://localhost/no-such-file');
    assert.equal(await app.execute('return document.body.innerText'), 'not found');
    const shot = h.readPng(await app.screenshot('window-unpainted'));
    for (const [x, y] of [[995, 5], [500, 330], [995, 655]]) {
      assert.deepEqual(shot.pixel(x, y).slice(0, 3), [0x2e, 0x34, 0x40], `pixel ${x},${y}`);
    }
  });

  it('ignores the zoom keys', async () => {
    app = await h.launch({ profile });
    await app.waitForPage();
    const before = await app.execute('return [innerWidth, innerHeight, devicePixelRatio, visualViewport.scale]');
    const chord = (key) => [
      { type: 'keyDown', value: '\uE009' },
      { type: 'keyDown', value: key },
      { type: 'keyUp', value: key },
      { type: 'keyUp', value: '\uE009' },
    ];
    await app.actions([{ type: 'key', id: 'kb', actions: [...chord('+'), ...chord('='), ...chord('+'), ...chord('-')] }]);
    await h.sleep(300);
    assert.deepEqual(await app.execute('return [innerWidth, innerHeight, devicePixelRatio, visualViewport.scale]'), before);
  });

  it('hides on a close request and keeps its page loaded and answering', async () => {
    app = await h.launch({ profile });
    await app.waitForPage();
    await app.execute('window.__kept = 42');
    const pid = app.pid;

    h.closeXWindow('bolk');
    await h.waitFor(() => h.xWindow('bolk') && !h.xWindow('bolk').mapped, { what: 'the window to hide' });
    await h.sleep(300);
    assert.ok(fs.existsSync(`/proc/${pid}`), 'the program runs on');
    assert.equal(h.xWindow('bolk').mapped, false);
    assert.deepEqual(await app.execute('return [window.__kept, document.visibilityState, location.href]'), [
      42,
      'hidden',
      h.PAGE_URL,
    ]);
    assert.deepEqual(await app.invoke('platform'), { ok: true, value: 'linux' });

    // A second request while hidden changes nothing either.
    h.closeXWindow('bolk');
    await h.sleep(300);
    assert.equal(h.xWindow('bolk').mapped, false);
    assert.equal(await app.execute('return window.__kept'), 42);
  });

  it('turns a double press on the drag strip into maximise; a single press asks to drag and is refused', async () => {
    app = await h.launch({ profile });
    await app.waitForPage();
    // Record what the page's bridge sends and what comes back.
    await app.execute(`
      const channel = window.webkit.messageHandlers.bolk;
      const post = channel.postMessage;
      window.__sent = [];
      channel.postMessage = function (message) {
        const { key, ...call } = JSON.parse(message);
        const entry = { call, key: typeof key };
        window.__sent.push(entry);
        return post.call(channel, message).then((answer) => { entry.answer = JSON.parse(answer); return answer; });
      };`);
    const strip = await app.find('[data-bolk-drag-region]');
    await app.doubleClick(strip);
    const sent = await h.waitFor(async () => {
      const s = await app.execute('return window.__sent');
      return s.length === 2 && s.every((e) => e.answer) && s;
    }, { what: 'the strip\'s two calls' });
    assert.deepEqual(sent, [
      {
        call: { cmd: 'plugin:window|start_dragging', args: {} },
        key: 'string',
        answer: { ok: false, error: 'Command plugin:window|start_dragging not allowed by ACL' },
      },
      {
        call: { cmd: 'plugin:window|internal_toggle_maximize', args: { label: 'main' } },
        key: 'string',
        answer: { ok: true, value: null },
      },
    ]);
    // Only the strip itself: a press elsewhere sends nothing.
    await app.click(await app.find('body'));
    await h.sleep(200);
    assert.equal((await app.execute('return window.__sent')).length, 2);
    // Another window's label is refused by the handler.
    assert.deepEqual(await app.invoke('plugin:window|internal_toggle_maximize', { label: 'other' }), {
      ok: false,
      error: 'window not found: other',
      type: 'string',
    });
  });

  it('keeps the page\'s stored settings across a restart, under the program\'s data folder', async () => {
    app = await h.launch({ profile });
    await app.waitForPage();
    await app.execute(`localStorage.setItem('bolk.test', JSON.stringify({ kept: 'да' }))`);
    await app.quit();
    app = null;
    assert.ok(fs.existsSync(path.join(profile.dataDir, 'webview')), 'website data under the data folder');
    // The local storage holds the subscription address: nobody else may read it.
    for (const dir of [path.join(profile.dataDir, 'webview'), path.join(profile.env.XDG_CACHE_HOME, 'app.bolk.desk', 'webview')])
      assert.equal(fs.statSync(dir).mode & 0o777, 0o700, dir);

    app = await h.launch({ profile });
    await app.waitForPage();
    assert.equal(await app.execute(`return localStorage.getItem('bolk.test')`), '{"kept":"да"}');
  });

  it('starts with empty storage in a fresh data folder', async () => {
    app = await h.launch({ profile });
    await app.waitForPage();
    assert.equal(await app.execute(`return localStorage.getItem('bolk.test')`), null);
  });

  // The page's web process: the WebKitWebProcess below the program (inside bwrap's processes).
  const webProcess = () => app.processes().find((p) => h.commOf(p) === 'WebKitWebProces');
  const ns = (pid, kind) => fs.readlinkSync(`/proc/${pid}/ns/${kind}`);

  it('runs the page\'s web process inside WebKit\'s bubblewrap sandbox', async () => {
    app = await h.launch({ profile });
    await app.waitForPage();
    const web = webProcess();
    assert.ok(web, 'a web process runs');
    // Its parent chain up to the program passes through bwrap.
    const chain = [];
    for (let p = web; p && p !== app.pid; ) {
      p = Number(fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
      chain.push(h.commOf(p));
    }
    assert.ok(chain.includes('bwrap'), chain.join(' < '));
    // Its own view of files, processes and the network.
    for (const kind of ['mnt', 'pid', 'net']) assert.notEqual(ns(web, kind), ns(app.pid, kind), kind);
  });
});
