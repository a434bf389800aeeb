// ctest-resource-lock: ports
'use strict';
// Connecting and disconnecting in the real program with the stand-in core: the power button and
// the tray's event, a core that dies, a core that already runs, the traffic totals, the
// automatic server, and the mode selector. Run under an X server:
// xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node --test tests/gui/page_connection.test.js
const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness.js');
const { coreAlive, FI, NL, RU, THREE, SubServer, openPage, portsFree } = require('./page_tools.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';
const OFF = {
  power: 'power off',
  title: 'Подключить',
  state: 'ОТКЛЮЧЕНО',
  stateOn: false,
  live: false,
  timer: '00:00:00',
  traffic: '↓ 0 Б · ↑ 0 Б',
};
const DIED = 'VPN отключился. Подробности в журнале (Настройки).';
// The core's refusal ends with the way to give it the rights; the page adds none of its own.
const NATIVE_HINT = /\n\nДля режима «Весь трафик» [^\n]+(\n[^\n]+)?$/;
const LINUX_HINT =
  'Через VPN идёт всё. Ядру нужно право на TUN-устройство: sudo setcap cap_net_admin,cap_net_bind_service+ep …/sing-box';

describe('the connection', { skip }, () => {
  let srv;
  let url;
  let pages = [];
  before(async () => {
    srv = await new SubServer().start();
    url = srv.set('/sub', { lines: THREE });
  });
  afterEach(async () => {
    for (const p of pages) await p.close();
    pages = [];
  });
  after(async () => {
    if (srv) await srv.close();
  });

  async function withSub(env) {
    const page = await openPage({ env });
    pages.push(page);
    await page.addSubscription(url);
    await page.clearToasts();
    return page;
  }

  it('the power button connects in proxy mode, counts time and traffic, and disconnects', async () => {
    const page = await withSub();
    assert.deepEqual(await page.conn(), OFF);
    await portsFree();
    await page.click('#power');
    const busy = await page.conn();
    assert.deepEqual(
      [busy.power, busy.state, busy.title, busy.live],
      ['power busy', 'ПОДКЛЮЧЕНИЕ…', 'Подключить', false],
    );
    const on = await page.waitConn('on');
    assert.deepEqual([on.state, on.stateOn, on.title, on.live], ['ЗАЩИЩЕНО', true, 'Отключить', true]);

    // What reached the core: the page's configuration for the local proxy, the program's secret
    // for the control API, and the system proxy set by the core.
    const core = page.corePid();
    assert.ok(coreAlive(core), "the core runs as the program's child");
    const config = page.coreConfig();
    assert.deepEqual(config.inbounds, [
      { type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: 17890, set_system_proxy: true },
    ]);
    assert.deepEqual(config.outbounds[0].outbounds, ['auto', FI, NL, RU]);
    assert.equal(config.outbounds[0].default, 'auto');
    assert.deepEqual(config.outbounds[1].outbounds, [FI, NL], 'the automatic group takes the foreign servers');
    const secret = config.experimental.clash_api.secret;
    assert.match(secret, /^.{16,}$/);
    delete config.experimental.clash_api.secret;
    assert.deepEqual(config, await page.exec(`return BolkPage.connection.config()`), 'the whole configuration');
    await h.waitFor(() => page.proxyMode() === "'manual'", { what: 'the core to set the system proxy' });

    // The clock and the totals of "/connections".
    await h.waitFor(async () => (await page.conn()).timer >= '00:00:02', { what: 'the clock to run' });
    const traffic = await h.waitFor(
      async () => {
        const t = (await page.conn()).traffic;
        return t !== OFF.traffic && t;
      },
      { what: 'the traffic totals' },
    );
    assert.match(traffic, /^↓ \d+(\.\d)? (Б|КБ|МБ) · ↑ \d+(\.\d)? (Б|КБ|МБ)$/);
    const asked = page.requests().filter((r) => r.method === 'GET' && r.path === '/connections');
    assert.ok(asked.length >= 1);
    for (const r of page.requests()) assert.equal(r.headers.authorization, `Bearer ${secret}`, r.path);
    assert.equal(
      await page.exec(
        `return document.documentElement.outerHTML.includes(arguments[0]) || JSON.stringify(localStorage).includes(arguments[0])`,
        [secret],
      ),
      false,
      'the secret never reaches the page',
    );

    await page.clearStates();
    await page.click('#power');
    assert.deepEqual(await page.waitConn('off'), OFF);
    assert.deepEqual(await page.states(), ['on', 'busy', 'off']);
    assert.equal(coreAlive(core), false);
    assert.equal(page.proxyMode(), "'none'");
    assert.deepEqual(await page.toasts(), []);
  });

  it("the configuration's text, made a slice of outbounds at a time, is its JSON text", async () => {
    const page = await withSub();
    const r = await page.app.executeAsync(`const done = arguments[0];
      const doc = BolkPage.connection.config();
      const odd = ['"quoted" \\\\ back', '\\u2028 line \\u2029', '🇫🇮 Хельсинки', '\\ud83c', 'x\\u0001outbounds\\u0001'];
      for (let i = 0; i < 12001; i++) doc.outbounds.push({ type: 'trojan', tag: odd[i % odd.length] + ' ' + i, server_port: i });
      BolkPage.connection.configText(doc).then((text) => done([text === JSON.stringify(doc), text.length]), (e) => done(String(e)));`);
    assert.equal(r[0], true, 'the same text');
    assert.ok(r[1] > 12001 * 40, 'all of it');
  });

  it('names the automatic server after a connect', async () => {
    const page = await withSub();
    await page.power('on');
    assert.deepEqual(await page.facts(), { srv: '⚡ Авто', proto: '—', ping: '—', pingClass: '' });
    // 2.5 s after the connect the page asks the automatic group; the stand-in's group has chosen
    // its first foreign server by then.
    await h.waitFor(async () => (await page.rows('home-list'))[0].second === 'сейчас: Финляндия', {
      what: 'the automatic server',
    });
    assert.equal((await page.rows('home-list'))[0].flag, '🇫🇮');
    assert.equal((await page.rows('srv-list'))[0].host, 'сейчас: Финляндия');
    const facts = await page.facts();
    assert.deepEqual([facts.srv, facts.proto], ['🇫🇮 Финляндия', 'Trojan']);
    assert.ok(page.requests().some((r) => r.method === 'GET' && r.path === '/proxies/auto'));
    await page.power('off');
    assert.deepEqual(await page.facts(), { srv: '⚡ Авто', proto: '—', ping: '—', pingClass: '' });
    assert.equal((await page.rows('home-list'))[0].second, 'самый быстрый за рубежом');
  });

  it("the tray's event acts as the power button, and neither acts while connecting", async () => {
    const page = await withSub();
    await portsFree();
    await page.clearStates();
    await page.trayToggle();
    await h.waitFor(async () => (await page.conn()).power === 'power busy', { what: 'busy' });
    await page.trayToggle();
    await page.click('#power');
    await page.waitConn('on');
    const core = page.corePid();
    await h.sleep(700);
    assert.deepEqual(await page.states(), ['off', 'busy', 'on'], 'one connect');
    assert.equal(page.corePid(), core);
    assert.equal(page.corePids().length, 1);

    await page.trayToggle();
    await page.waitConn('off');
    assert.equal(coreAlive(core), false);
  });

  it("the tray's event on the first-run page asks for a subscription", async () => {
    const page = await openPage();
    pages.push(page);
    await page.trayToggle();
    assert.equal((await page.waitToast('Сначала добавьте подписку')).err, true);
    assert.deepEqual(await page.conn(), OFF);
    assert.equal(page.corePid(), undefined);
  });

  // The native side announces a core that ended on its own with the event "core-exit"; the page
  // says so once, however often the death is heard again (the event twice, a status question).
  it('a core that dies is reported at once, by the native event, and only once', async () => {
    // The stand-in crashes 4 s after its start: past the connect's wait, while "on".
    const page = await withSub({ BOLK_STANDIN_EXIT_AFTER_MS: '4000' });
    await page.power('on');
    const core = page.corePid();
    await h.waitFor(() => !coreAlive(core), { timeout: 10000, interval: 20, what: 'the core to die' });
    const died = Date.now();
    const msg = await page.waitToast(DIED, { timeout: 4600 });
    assert.equal(msg.err, true);
    assert.ok(msg.at - died < 2600, `reported ${msg.at - died} ms after the core died`);
    assert.deepEqual(await page.conn(), OFF);
    // The native supervisor reaps the core and clears the proxy it left on its own schedule.
    await h.waitFor(() => page.proxyMode() === "'none'", { timeout: 12000, what: 'the proxy the dead core left cleared' });
    const r = await page.app.invoke('plugin:event|emit', { event: 'core-exit', payload: { mode: 'proxy', code: 1 } });
    assert.equal(r.ok, true, JSON.stringify(r));
    await page.exec(`return BolkPage.connection.pollStatus()`);
    await h.sleep(300);
    assert.equal((await page.toasts()).filter((t) => t.text === DIED).length, 1);

    // The details are in the log.
    await page.go('settings');
    await page.click('#s-log');
    const log = await h.waitFor(
      () => page.exec(`const l = document.getElementById('log'); return !l.hidden && l.textContent`),
      { what: 'the log' },
    );
    assert.match(log, /ERROR .*core crashed/);
  });

  // The clock and the traffic line are pictures with their text beside them: a picture must be
  // there from the first showing (the texts were set while the first-run page hid them), follow
  // its text, and fill the canvas's device pixels.
  it('the clock and the traffic line are painted from their first showing and follow their texts', async () => {
    const page = await withSub();
    const pictures = () =>
      page.exec(`
      const out = {};
      for (const id of ['timer', 'traffic']) {
        const box = document.getElementById(id);
        const c = box.querySelector('canvas');
        const r = box.getBoundingClientRect();
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let ink = 0, sum = 0;
        for (let i = 3; i < d.length; i += 4) if (d[i]) { ink++; sum = (sum * 31 + d[i] * i) % 1000000007; }
        out[id] = { text: box.getAttribute('aria-label'), role: box.getAttribute('role'), ink, sum,
          fits: r.width > 50 && c.width === Math.round(Math.ceil(r.width) * devicePixelRatio) &&
            c.height === Math.round(Math.ceil(r.height) * devicePixelRatio) };
      }
      return out;`);
    const zero = await pictures();
    assert.deepEqual(
      [zero.timer.text, zero.timer.role, zero.timer.fits, zero.traffic.text, zero.traffic.fits],
      ['00:00:00', 'timer', true, OFF.traffic, true],
    );
    for (const [id, p] of Object.entries(zero)) assert.ok(p.ink > 100, `${id} is painted: ${p.ink} pixels`);
    await page.power('on');
    const on = await h.waitFor(
      async () => {
        const p = await pictures();
        return p.timer.text === '00:00:02' && p.traffic.text !== OFF.traffic && p;
      },
      { what: 'the clock at two seconds and the first totals' },
    );
    for (const id of ['timer', 'traffic']) assert.ok(on[id].ink > 100 && on[id].sum !== zero[id].sum, `${id} follows its text`);
    await page.power('off');
    assert.deepEqual(await pictures(), zero, 'the same texts, the same pictures');
  });

  it('a hidden window asks for no traffic, redraws no clock and moves no water', async () => {
    const page = await withSub();
    await page.power('on');
    const traffic = () => page.requests().filter((r) => r.path === '/connections').length;
    await h.waitFor(() => traffic() >= 1, { what: 'a traffic question while shown' });
    h.closeXWindow('bolk');
    await h.waitFor(() => page.exec(`return document.visibilityState === 'hidden'`), { what: 'the window to hide' });
    const asked = traffic();
    const timer = (await page.conn()).timer;
    await h.sleep(4500);
    assert.equal(traffic(), asked, 'no traffic questions while hidden');
    assert.equal((await page.conn()).timer, timer, 'the clock is not redrawn while hidden');
    assert.equal(await page.exec(`return BolkPage.connection.tideRunning()`), false);
    assert.equal((await page.conn()).power, 'power on', 'still connected');
  });

  // A connect the connection view did not ask for (here the page's own configuration, sent past
  // it) is announced by the native event "core-start" and taken over at once, shown or hidden;
  // the status question behind it comes only once a minute.
  for (const hidden of [false, true]) {
    it(`adopts a core started beside the page at once, its window ${hidden ? 'hidden' : 'shown'}`, async () => {
      const page = await withSub();
      await portsFree();
      if (hidden) {
        h.closeXWindow('bolk');
        await h.waitFor(() => page.exec(`return document.visibilityState === 'hidden'`), { what: 'the window to hide' });
      }
      await page.clearStates();
      const r = await page.app.executeAsync(`const done = arguments[0];
        window.__BOLK__.invoke('connect', { config: JSON.stringify(BolkPage.connection.config()), tun: false }).then(() => done('ok'), (e) => done(String(e)));`);
      assert.equal(r, 'ok');
      const started = Date.now();
      await h.waitFor(async () => (await page.states()).includes('on'), { timeout: 3000, what: 'the core adopted' });
      assert.ok(Date.now() - started < 2000, `adopted ${Date.now() - started} ms after the start`);
      assert.deepEqual(await page.states(), ['off', 'on'], 'taken over, not connected by the page');
      if (hidden) {
        // WebDriver's window size request shows a hidden window, as "Открыть bolk" does.
        await page.app.setWindowRect({ width: 1000, height: 660 });
        await h.waitFor(() => page.exec(`return document.visibilityState === 'visible'`), { what: 'the window shown' });
      }
      const c = await page.waitConn('on', 3000);
      assert.ok(c.timer <= '00:00:02', `the clock counts from the adoption: ${c.timer}`);
      assert.deepEqual(await page.toasts(), []);
      // The view's own switch-off stops the adopted core.
      const core = page.corePid();
      await page.power('off');
      assert.equal(coreAlive(core), false);
    });
  }

  it('adopts a core that runs when the page loads again, without a message', async () => {
    const page = await withSub();
    await page.power('on');
    const core = page.corePid();
    await h.sleep(1200);
    await page.reload();
    const c = await page.waitConn('on', 5000);
    assert.ok(c.timer <= '00:00:01', `the clock starts from zero: ${c.timer}`);
    assert.equal(page.corePid(), core, 'the same core');
    await h.sleep(2200); // a status poll
    assert.deepEqual(await page.toasts(), []);
    await page.power('off');
    assert.equal(coreAlive(core), false);
  });

  it('the mode selector: stored while off, the Linux way to the rights, and a failed switch goes back to the mode that worked', async () => {
    const page = await withSub();
    const mode = () =>
      page.exec(
        `return { on: [...document.querySelectorAll('#mode .on')].map((b) => b.dataset.m), hint: document.getElementById('mode-hint').textContent }`,
      );
    assert.deepEqual(await mode(), {
      on: ['proxy'],
      hint: 'Браузер, Telegram и большинство программ. Пароль не нужен.',
    });

    await page.click('#mode [data-m="tun"]');
    assert.deepEqual(await mode(), { on: ['tun'], hint: LINUX_HINT });
    assert.equal((await page.storage())['bolk.mode'], '"tun"');
    assert.match(
      await page.exec(`return document.getElementById('tun-way').textContent`),
      /^на Linux ядру нужно один раз дать право на TUN-устройство: sudo setcap cap_net_admin,cap_net_bind_service\+ep …\/sing-box$/,
    );
    await page.click('#mode [data-m="tun"]'); // the mode already chosen: nothing
    await h.sleep(300);
    assert.equal(page.corePid(), undefined, 'no connect while off');
    assert.deepEqual(await page.states(), ['off']);

    // A first connect in "Весь трафик" without the rights: the core's words, with the hint once.
    await portsFree();
    await page.click('#power');
    const refused = await page.waitToast(/^Не удалось подключиться\.\n/);
    assert.match(refused.text, /^Не удалось подключиться\.\nЯдро остановилось:\n[\s\S]*operation not permitted/);
    assert.match(refused.text, NATIVE_HINT);
    assert.equal(refused.text.split('Для режима «Весь трафик»').length, 2, 'one hint');
    await page.waitConn('off');
    // It stays until closed, and can be selected.
    await h.sleep(6500);
    const box = () =>
      page.exec(`const t = document.getElementById('toast');
        return { shown: t.classList.contains('show'), select: getComputedStyle(t).webkitUserSelect || getComputedStyle(t).userSelect,
          events: getComputedStyle(t).pointerEvents };`);
    const kept = await box();
    assert.deepEqual([kept.shown, kept.events], [true, 'auto']);
    assert.equal(kept.select, 'text');
    await page.click('#toast-x');
    assert.equal((await box()).shown, false);

    // Connected in proxy mode, a switch that fails comes back to proxy mode and stays connected.
    await page.click('#mode [data-m="proxy"]');
    await page.power('on');
    const proxyCore = page.corePid();
    await page.clearStates();
    await page.clearToasts();
    await page.click('#mode [data-m="tun"]');
    const failed = await page.waitToast(/^Не удалось включить режим «Весь трафик»\.\n/);
    assert.equal(failed.err, true);
    assert.match(failed.text, /operation not permitted/);
    assert.match(failed.text, /\n\nVPN снова работает в режиме «Прокси»\.$/);
    assert.equal(failed.text.split('Для режима «Весь трафик»').length, 2, 'one hint');
    const c = await page.waitConn('on');
    assert.equal(c.state, 'ЗАЩИЩЕНО');
    assert.deepEqual(await page.states(), ['on', 'busy', 'on'], 'never shown as disconnected');
    assert.deepEqual((await mode()).on, ['proxy'], 'the mode that runs');
    assert.equal((await page.storage())['bolk.mode'], '"proxy"');
    assert.equal(coreAlive(proxyCore), false, 'the proxy-mode core was stopped for the attempt');
    assert.deepEqual(await page.app.invoke('status'), { ok: true, value: { running: true, tun: false } });
    assert.equal(page.coreConfig(true).inbounds[0].type, 'tun', 'the attempt used the TUN folder');
    assert.equal(page.coreConfig().inbounds[0].type, 'mixed');
    await h.waitFor(() => page.proxyMode() === "'manual'", { what: 'the system proxy again' });

    // The power button then disconnects as usual.
    await page.clearStates();
    await page.click('#power');
    await page.waitConn('off');
  });

  it('says "ОТКЛЮЧЕНИЕ…" while a core that ignores the stop request is ended', async () => {
    const page = await withSub({ BOLK_STANDIN_IGNORE_TERM: '1' });
    await page.power('on');
    await page.clearStates();
    await page.click('#power');
    const stopping = await page.conn();
    assert.deepEqual(
      [stopping.power, stopping.state, stopping.title, stopping.stateOn],
      ['power busy', 'ОТКЛЮЧЕНИЕ…', 'Отключить', false],
    );
    await page.click('#power'); // nothing while it runs
    const off = await page.waitConn('off', 10000);
    assert.equal(off.state, 'ОТКЛЮЧЕНО');
    await h.sleep(300);
    assert.deepEqual(await page.states(), ['on', 'busy', 'off']);
  });

  it('"Весь трафик" with a core that has the rights runs in the TUN folder and back', async () => {
    const page = await withSub({ BOLK_STANDIN_TUN: 'allow' });
    await page.click('#mode [data-m="tun"]');
    await page.power('on');
    assert.deepEqual(await page.app.invoke('status'), { ok: true, value: { running: true, tun: true } });
    assert.equal(page.coreConfig(true).inbounds[0].type, 'tun');
    const tunCore = page.corePid();

    await page.clearStates();
    await page.click('#mode [data-m="proxy"]');
    await h.waitFor(async () => (await page.states()).join() === 'on,busy,on', { what: 'a reconnect in proxy mode' });
    assert.equal(coreAlive(tunCore), false);
    assert.deepEqual(await page.app.invoke('status'), { ok: true, value: { running: true, tun: false } });
    assert.equal(page.coreConfig().inbounds[0].type, 'mixed');
  });
});
