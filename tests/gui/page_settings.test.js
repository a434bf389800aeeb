// ctest-resource-lock: ports
'use strict';
// The settings in the real program with the stand-in core: the two "ruDirect" switches, the
// automatic connect at start, and the core's log. Run under an X server:
// xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node --test tests/gui/page_settings.test.js
const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness.js');
const { coreAlive, THREE, SubServer, openPage, panelHeaders } = require('./page_tools.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';

describe('the settings', { skip }, () => {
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

  const switches = (page) =>
    page.exec(`return [...document.querySelectorAll('.sw[data-k]')].map((s) =>
      [s.closest('section').id, s.dataset.k, s.classList.contains('on'), s.getAttribute('aria-checked')])`);
  // The routing of Russian sites past the VPN, as the core got it.
  const ruRouting = (config) => ({
    suffix: config.route.rules.some((r) => r.outbound === 'direct' && (r.domain_suffix || []).includes('ru')),
    ruleSet: (config.route.rule_set || []).map((s) => s.tag),
  });

  it('both "ruDirect" switches agree, say what they did, and restart a running core', async () => {
    const page = await withSub();
    assert.deepEqual(await switches(page), [
      ['v-home', 'ruDirect', false, 'false'],
      ['v-settings', 'ruDirect', false, 'false'],
      ['v-settings', 'autoConnect', false, 'false'],
    ]);
    await page.power('on');
    assert.deepEqual(ruRouting(page.coreConfig()), { suffix: false, ruleSet: [] });
    const first = page.corePid();

    await page.clearStates();
    await page.click('#v-home .sw[data-k="ruDirect"]');
    assert.equal((await page.waitToast('Российские сайты пойдут напрямую')).err, false);
    await h.waitFor(async () => (await page.states()).join() === 'on,busy,on', { what: 'a reconnect' });
    assert.deepEqual(
      (await switches(page)).slice(0, 2).map((s) => s[2]),
      [true, true],
    );
    assert.equal((await page.storage())['bolk.ruDirect'], 'true');
    assert.deepEqual(ruRouting(page.coreConfig()), { suffix: true, ruleSet: ['geoip-ru'] });
    assert.equal(coreAlive(first), false);

    await page.go('settings');
    await page.clearStates();
    await page.clearToasts();
    await page.click('#v-settings .sw[data-k="ruDirect"]');
    await page.waitToast('Весь трафик снова через VPN');
    await h.waitFor(async () => (await page.states()).join() === 'on,busy,on', { what: 'a reconnect' });
    assert.deepEqual(
      (await switches(page)).slice(0, 2).map((s) => s[2]),
      [false, false],
    );
    assert.deepEqual(ruRouting(page.coreConfig()), { suffix: false, ruleSet: [] });

    // While off the switch is stored and waits for the next connect.
    await page.power('off');
    await page.go('settings');
    await page.clearStates();
    await page.click('#v-settings .sw[data-k="ruDirect"]');
    await page.waitToast('Российские сайты пойдут напрямую');
    await h.sleep(300);
    assert.deepEqual(await page.states(), ['off']);
    assert.equal(page.corePid(), undefined);
    await page.power('on');
    assert.deepEqual(ruRouting(page.coreConfig()), { suffix: true, ruleSet: ['geoip-ru'] });
  });

  it('"Канал bolk" opens the subscription\'s support link only when it is an https address', async () => {
    const CHANNEL = 'https://t.me/bolk_news';
    const profile = h.makeProfile('bolk-page-');
    const recorder = h.installUrlRecorder(profile, ['https', 'http', 'file', 'tg', 'javascript']);
    const page = await openPage({ profile });
    pages.push(page);
    page.ownProfile = true;
    // The subscription's own header, as a panel sends it.
    const withSupport = srv.set('/support', {
      lines: THREE,
      headers: panelHeaders({ extra: { 'support-url': 'file:///etc/passwd' } }),
    });
    await page.addSubscription(withSupport);
    const cases = [
      ['file:///etc/passwd', CHANNEL],
      ['https://t.me/panel_support', 'https://t.me/panel_support'],
      ['  https://help.example.com/a?b=1  ', 'https://help.example.com/a?b=1'],
      ['http://help.example.com/', CHANNEL],
      ['javascript:alert(1)', CHANNEL],
      ['tg://resolve?domain=panel', CHANNEL],
      ['https://', CHANNEL],
      ['https:///etc/passwd', CHANNEL],
      ['https://a.example.com/\nfile:///etc/passwd', CHANNEL],
      ['', CHANNEL],
    ];
    const want = [];
    for (const [i, [support, opens]] of cases.entries()) {
      // The first case is the header itself; the rest change the stored subscription's link.
      if (i > 0) await page.exec(`BolkPage.state.subscription.sub.support = arguments[0]`, [support]);
      else assert.equal(await page.exec(`return BolkPage.state.subscription.sub.support`), support);
      await page.exec(`document.getElementById('channel').click()`);
      want.push(opens);
      await h.waitFor(() => recorder.lines().length >= want.length, { what: `the address for ${JSON.stringify(support)}` });
    }
    assert.deepEqual(recorder.lines(), want);
  });

  it('"autoConnect" is stored without a word and connects at the next start, unless a core runs', async () => {
    const page = await withSub();
    await page.go('settings');
    await page.click('#v-settings .sw[data-k="autoConnect"]');
    await h.sleep(300);
    assert.deepEqual(await page.toasts(), []);
    assert.equal((await page.storage())['bolk.autoConnect'], 'true');
    assert.equal(page.corePid(), undefined);
    assert.equal((await switches(page))[2][2], true);

    await page.reload();
    await page.waitConn('on');
    assert.deepEqual(await page.states(), ['off', 'busy', 'on'].slice(-(await page.states()).length));
    const core = page.corePid();
    assert.ok(coreAlive(core));

    // A core that runs is taken over, not restarted.
    await page.reload();
    await page.waitConn('on', 5000);
    await h.sleep(500);
    assert.ok(!(await page.states()).includes('busy'), 'no connect');
    assert.equal(page.corePid(), core);
  });

  it('the log view: "Журнал пуст" before the core ran, each mode under its heading newest first, read again while open, and copied', async () => {
    const page = await withSub();
    await page.go('settings');
    const log = () => page.exec(`const l = document.getElementById('log'); return l.hidden ? null : l.textContent`);
    const look = () =>
      page.exec(`const $ = (id) => document.getElementById(id); return [$('s-log').textContent, $('s-log-copy').hidden]`);
    assert.equal(await log(), null);
    assert.deepEqual(await look(), ['Показать', true]);
    await page.click('#s-log');
    await h.waitFor(async () => (await log()) !== null, { what: 'the log box' });
    assert.equal(await log(), 'Журнал пуст');
    assert.deepEqual(await look(), ['Скрыть', false]);
    await page.click('#s-log');
    assert.equal(await log(), null);
    assert.deepEqual(await look(), ['Показать', true]);

    // A TUN start that the core refuses, then a proxy-mode core: both logs hold lines.
    await page.go('home');
    await page.click('#mode [data-m="tun"]');
    await page.click('#power');
    await page.waitToast(/^Не удалось подключиться/);
    await page.click('#mode [data-m="proxy"]');
    await page.power('on');
    await page.go('settings');
    await page.click('#s-log');
    await h.waitFor(log, { what: 'the log box' });
    const parts = () =>
      page.exec(`return [...document.querySelectorAll('#log > *')].map((el) => [el.className, el.textContent])`);
    const fileLines = (...dir) =>
      fs
        .readFileSync(path.join(page.profile.dataDir, ...dir, 'sing-box.log'), 'utf8')
        .replace(/\x1b\[[0-9;]*m/g, '')
        .split(/\r?\n/)
        .filter((l) => l.trim());
    const shown = await parts();
    assert.deepEqual(
      shown.map(([cls]) => cls),
      ['logh', '', 'logh', ''],
      'headings and text only: no markup from the log',
    );
    assert.deepEqual([shown[0][1], shown[2][1]], ['Режим «Прокси»', 'Режим «Весь трафик»']);
    const proxyShown = shown[1][1].split('\n');
    assert.match(proxyShown.at(-1), /INFO .*/);
    // The file's lines, newest first (the running core may have written more since).
    const newestFirst = (shownLines, lines) => {
      const back = lines.reverse();
      const at = back.indexOf(shownLines[0]);
      return at >= 0 && JSON.stringify(back.slice(at, at + shownLines.length)) === JSON.stringify(shownLines);
    };
    assert.ok(newestFirst(proxyShown, fileLines()), shown[1][1]);
    const tunShown = shown[3][1].split('\n');
    assert.match(tunShown[0], /operation not permitted/, 'the TUN attempt, newest first');
    assert.ok(newestFirst(tunShown, fileLines('tun')), shown[3][1]);

    // A new line in the file shows at the top while the log stays open.
    fs.appendFileSync(path.join(page.profile.dataDir, 'sing-box.log'), 'INFO[9999] a line written just now\n');
    await h.waitFor(async () => (await parts())[1][1].startsWith('INFO[9999] a line written just now\n'), {
      timeout: 8000,
      what: 'the log to be read again',
    });

    // "Копировать": the text as shown, pasted elsewhere.
    await page.clearToasts();
    await page.click('#s-log-copy');
    await page.waitToast('Журнал скопирован');
    const copied = await page.exec(
      `const t = document.createElement('textarea'); t.id = 'paste'; document.body.append(t); t.focus();`,
    );
    assert.equal(copied, null);
    await page.app.actions([
      {
        type: 'key',
        id: 'keys',
        actions: [
          { type: 'keyDown', value: '\uE009' },
          { type: 'keyDown', value: 'v' },
          { type: 'keyUp', value: 'v' },
          { type: 'keyUp', value: '\uE009' },
        ],
      },
    ]);
    const pasted = await h.waitFor(() => page.exec(`return document.getElementById('paste').value`), {
      what: 'the pasted log',
    });
    assert.ok(pasted.startsWith('Режим «Прокси»\nINFO[9999] a line written just now\n'), pasted.slice(0, 200));
    assert.ok(pasted.includes('\n\nРежим «Весь трафик»\n'));
    await page.exec(`document.getElementById('paste').remove()`);

    // Leaving the view closes the log and ends its reading.
    await page.exec(`window.__logCalls = 0; const real = BolkPage.invoke;
      BolkPage.invoke = function (cmd) { if (cmd === 'core_log') window.__logCalls++; return real.apply(this, arguments); };`);
    await page.go('home');
    await h.sleep(3500);
    assert.equal(await page.exec('return window.__logCalls'), 0);
    await page.go('settings');
    assert.equal(await log(), null);
  });
});
