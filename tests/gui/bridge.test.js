'use strict';
// The page's road to the native side: `__BOLK__.invoke` through the access gate to the
// dispatcher or the framework commands, events, and a failing call as the user sees it.
// Run under an X server: xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node --test tests/gui/bridge.test.js
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const h = require('./harness.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';
const acl = (cmd) => ({ ok: false, error: `Command ${cmd} not allowed by ACL`, type: 'string' });

describe('the page bridge', { skip }, () => {
  let profile;
  let app;

  before(async () => {
    profile = h.makeProfile();
    app = await h.launch({ profile });
    await app.waitForPage();
  });

  after(async () => {
    if (app) await app.quit();
    profile.remove();
  });

  it('is the page\'s global object, fixed before the page\'s scripts run', async () => {
    const r = await app.execute(`
      const b = window.__BOLK__;
      let replaced = false;
      try { window.__BOLK__ = {}; replaced = window.__BOLK__ !== b; } catch (e) {}
      return { invoke: typeof b.invoke, listen: typeof b.event.listen, unlisten: typeof b.event.unlisten,
               openUrl: typeof b.opener.openUrl, frozen: Object.isFrozen(b), replaced };`);
    assert.deepEqual(r, { invoke: 'function', listen: 'function', unlisten: 'function', openUrl: 'function', frozen: true, replaced: false });
  });

  it('lets the program\'s own commands through to the dispatcher', async () => {
    assert.deepEqual(await app.invoke('status'), { ok: true, value: { running: false, tun: false } });
    assert.deepEqual(await app.invoke('platform', { ignored: 1 }), { ok: true, value: 'linux' });
    assert.deepEqual(await app.invoke('core_log'), { ok: true, value: '\n' });
    assert.deepEqual(await app.invoke('fetch_sub'), {
      ok: false,
      error: 'invalid arguments for command fetch_sub: missing required key url',
      type: 'string',
    });
    // Unknown own names are the dispatcher's to refuse; letter case counts.
    for (const name of ['no_such_command', 'Status', 'status ', '']) {
      assert.deepEqual(await app.invoke(name), { ok: false, error: `command ${name} not found`, type: 'string' });
    }
  });

  it('refuses framework commands that the access list does not grant', async () => {
    for (const cmd of [
      'plugin:opener|open_path',
      'plugin:window|set_title',
      'plugin:window|close',
      'plugin:window|start_dragging',
      'plugin:Event|listen',
      'plugin:event|Listen',
      'plugin:nosuch|thing',
    ]) {
      assert.deepEqual(await app.invoke(cmd, { path: '/etc/passwd', value: 'x', label: 'main' }), acl(cmd), cmd);
    }
    assert.equal(await app.execute('return document.title'), 'bolk');
  });

  it('answers granted commands it does not offer with a clear refusal', async () => {
    assert.deepEqual(await app.invoke('plugin:app|version'), {
      ok: false,
      error: 'command plugin:app|version is not supported by this program',
      type: 'string',
    });
  });

  it('delivers events to every listener of the name until it is unlistened', async () => {
    const r = await app.executeAsync(`
      const done = arguments[0];
      const got = [];
      const ev = window.__BOLK__.event;
      (async () => {
        const off1 = await ev.listen('test-event', (e) => got.push(['one', e]));
        await ev.listen('test-event', (e) => got.push(['two', e]));
        await ev.listen('other-event', (e) => got.push(['other', e]));
        await ev.emit('test-event', { n: 1, text: 'привет' });
        await new Promise((r) => setTimeout(r, 200));
        await off1();
        await ev.emit('test-event', null);
        await new Promise((r) => setTimeout(r, 200));
        let bad = null;
        await ev.listen('bad name', () => {}).catch((e) => { bad = e; });
        done({ got, bad });
      })().catch((e) => done({ error: String(e) }));`);
    assert.equal(r.got.length, 3, JSON.stringify(r));
    const [[w1, e1], [w2, e2], [w3, e3]] = r.got;
    assert.deepEqual([w1, w2, w3], ['one', 'two', 'two']);
    assert.deepEqual(e1, { event: 'test-event', id: e1.id, payload: { n: 1, text: 'привет' } });
    assert.deepEqual(e2, { event: 'test-event', id: e2.id, payload: { n: 1, text: 'привет' } });
    assert.notEqual(e1.id, e2.id);
    assert.deepEqual(e3, { event: 'test-event', id: e2.id, payload: null });
    assert.match(r.bad, /event names may only hold/);
  });

  it('posts a message of megabytes in a later task, and the calls made after it arrive after it', async () => {
    const r = await app.executeAsync(`
      const done = arguments[0];
      const got = [];
      const ev = window.__BOLK__.event;
      (async () => {
        // Flags (surrogate pairs), Cyrillic, quotes and backslashes: the large message travels as
        // UTF-8 bytes and must come back character for character.
        const big = '🇫🇮 Хельсинки "q" \\\\ '.repeat(60000);
        await ev.listen('big-event', (e) => got.push(e.payload === big ? 'big' : e.payload));
        const sent = [ev.emit('big-event', big), ev.emit('big-event', 1), ev.emit('big-event', big), ev.emit('big-event', 2)];
        const answers = await Promise.all(sent);
        await new Promise((r) => setTimeout(r, 300));
        done({ got, answers });
      })().catch((e) => done({ error: String(e) }));`);
    assert.deepEqual(r, { got: ['big', 1, 'big', 2], answers: [null, null, null, null] });
  });

  it('answers hundreds of concurrent calls, each with its own answer', async () => {
    const r = await app.executeAsync(`
      const done = arguments[0];
      const calls = [];
      for (let i = 0; i < 300; i++) {
        const cmd = ['status', 'platform', 'nope' + i][i % 3];
        calls.push(window.__BOLK__.invoke(cmd).then((v) => JSON.stringify(v), (e) => e));
      }
      Promise.all(calls).then(done);`);
    assert.equal(r.length, 300);
    r.forEach((answer, i) => {
      const want = ['{"running":false,"tun":false}', '"linux"', `command nope${i} not found`][i % 3];
      assert.equal(answer, want, `call ${i}`);
    });
  });

  it('answers only the calls of the top frame\'s bridge, and refuses deep messages before reading them', async () => {
    const refused = "refused: the native side answers only the top frame of the program's own page";
    const r = await app.executeAsync(`
      const done = arguments[0];
      const answer = (p) => p.then((t) => JSON.parse(t), (e) => 'rejected ' + e);
      const status = JSON.stringify({ cmd: 'status', args: {} });
      const frame = document.createElement('iframe');
      document.body.appendChild(frame);
      const inFrame = frame.contentWindow.webkit.messageHandlers.bolk;
      const guessed = JSON.stringify({ key: '__BOLK_BRIDGE_KEY__', cmd: 'status', args: {} });
      const deep = (open, close) => open.repeat(100000) + close.repeat(100000);
      (async () => {
        const out = {
          direct: await answer(window.webkit.messageHandlers.bolk.postMessage(status)),
          frame: await answer(inFrame.postMessage(status)),
          placeholder: await answer(inFrame.postMessage(guessed)),
          deepArray: await answer(window.webkit.messageHandlers.bolk.postMessage(deep('[', ']'))),
          deepObject: await answer(window.webkit.messageHandlers.bolk.postMessage('{"cmd":"status","args":' + deep('{"a":', '}') + '}')),
        };
        frame.remove();
        out.after = await window.__BOLK__.invoke('status');
        done(out);
      })();`);
    const deepText = { ok: false, error: 'malformed call: nested deeper than 64 levels' };
    assert.deepEqual(r, {
      direct: { ok: false, error: refused },
      frame: { ok: false, error: refused },
      placeholder: { ok: false, error: refused },
      deepArray: deepText,
      deepObject: deepText,
      after: { running: false, tun: false },
    });
  });

  it('shows the text of a call that fails, as the page reports it', async () => {
    // A subscription address where nothing listens: the download fails with the client's text.
    const port = await new Promise((resolve) => {
      const s = net.createServer().listen(0, '127.0.0.1', () => {
        const p = s.address().port;
        s.close(() => resolve(p));
      });
    });
    const url = `https://127.0.0.1:${port}/sub`;
    const direct = await app.invoke('fetch_sub', { url });
    assert.equal(direct.ok, false);
    assert.ok(direct.error.length > 0);

    await app.type(await app.find('#w-url'), url);
    await app.click(await app.find('#w-go'));
    const toast = await h.waitFor(async () => {
      const t = await app.execute(`const t = document.getElementById('toast'); return t.classList.contains('show') && t.textContent`);
      return t && t.startsWith('Не удалось загрузить подписку') && t;
    }, { what: 'the error message' });
    assert.equal(toast, `Не удалось загрузить подписку: ${direct.error}`);
    await h.sleep(400); // the message fades in
    await app.screenshot('bridge-failed-call');
  });
});
