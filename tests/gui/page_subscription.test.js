// ctest-resource-lock: ports
'use strict';
// The subscription in the real program: the first-run page, addresses it refuses, downloads that
// fail, taking a subscription over, the subscription cards, and saving, refreshing and leaving a
// subscription with a running stand-in core. Run under an X server:
// xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node --test tests/gui/page_subscription.test.js
const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const h = require('./harness.js');
const { coreAlive, FI, NL, RU, THREE, GB, link, panelHeaders, SubServer, openPage } = require('./page_tools.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';
const DAY_S = 86400;
const nowS = () => Date.now() / 1000;
const ruDate = (s) =>
  new Date(s * 1000).toLocaleDateString('ru-RU', { day: '2-digit', month: '2-digit', year: 'numeric' });
const ADDRESS_MESSAGE = 'Ссылка должна начинаться с https://';

// A port that nothing listens on.
function closedPort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The page's copy of a subscription too large for localStorage, put together from its records
// (a head under 'sub' and the list's parts under ['sub', i], or one JSON text as earlier versions
// kept it): its JSON text, null when there is none, or what is wrong with it (records the head
// does not account for included).
const BIG_COPY = `const done = arguments[0];
  const rq = indexedDB.open('bolk', 1);
  rq.onupgradeneeded = () => rq.result.createObjectStore('big');
  rq.onerror = () => done('cannot open: ' + rq.error);
  rq.onsuccess = () => {
    const s = rq.result.transaction('big').objectStore('big');
    const keys = s.getAllKeys();
    const values = s.getAll();
    values.onerror = () => done('cannot read: ' + values.error);
    values.onsuccess = () => {
      rq.result.close();
      const records = new Map(keys.result.map((k, i) => [JSON.stringify(k), values.result[i]]));
      const head = records.get('"sub"');
      if (head === undefined) return done(records.size ? 'records without a head: ' + [...records.keys()] : null);
      if (typeof head === 'string') return done(records.size === 1 ? head : 'stray records beside one text');
      if (records.size !== head.parts + 1) return done('records: ' + [...records.keys()] + ', head: ' + JSON.stringify(head));
      const value = JSON.parse(head.text);
      let list = [];
      for (let i = 0; i < head.parts; i++) list = list.concat(JSON.parse(records.get(JSON.stringify(['sub', i]))));
      value[head.key] = list;
      done(JSON.stringify(value));
    };
  };`;

// Puts `text` as the page's copy the way earlier versions kept it: one record, the JSON text.
const OLD_COPY = `const [text, done] = arguments;
  const rq = indexedDB.open('bolk', 1);
  rq.onupgradeneeded = () => rq.result.createObjectStore('big');
  rq.onerror = () => done('cannot open: ' + rq.error);
  rq.onsuccess = () => {
    const tx = rq.result.transaction('big', 'readwrite');
    tx.objectStore('big').put(text, 'sub');
    tx.oncomplete = () => { rq.result.close(); done(true); };
    tx.onerror = () => done('cannot write: ' + tx.error);
  };`;

// The copy of BIG_COPY, parsed; a copy that cannot be put together fails the test.
async function bigCopy(page) {
  const text = await page.app.executeAsync(BIG_COPY);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(`the copy in IndexedDB: ${text.slice(0, 300)}`);
  }
}

// Makes the page's storages fail as full ones do: `ways` of 'local' (localStorage refuses the
// subscription's list, any text over 100 characters), 'put' and 'delete' (IndexedDB refuses to
// write, to remove).
const refuse = (page, ways) =>
  page.exec(
    `const full = () => new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    const ways = arguments[0];
    if (ways.includes('local')) {
      const setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function (k, v) {
        if (k === 'bolk.sub' && v.length > 100) throw full();
        return setItem.call(this, k, v);
      };
    }
    for (const w of ['put', 'delete'])
      if (ways.includes(w)) IDBObjectStore.prototype[w] = function () { throw full(); };`,
    [ways],
  );

describe('the subscription', { skip }, () => {
  let srv;
  let pages = [];
  before(async () => {
    srv = await new SubServer().start();
  });
  afterEach(async () => {
    for (const p of pages) await p.close();
    pages = [];
  });
  after(async () => {
    if (srv) await srv.close();
  });

  async function open(opts) {
    const page = await openPage(opts);
    pages.push(page);
    return page;
  }

  // Closes the program and starts it again on the same profile.
  async function restart(page) {
    await page.close();
    pages = pages.filter((p) => p !== page);
    return open({ profile: page.profile });
  }

  // A test on a profile of its own, which outlives a restart.
  async function withProfile(test) {
    const profile = h.makeProfile('bolk-page-');
    try {
      await test(profile);
    } finally {
      for (const p of pages) await p.close();
      pages = [];
      profile.remove();
    }
  }

  const bolkKeys = (storage) =>
    Object.keys(storage)
      .filter((k) => k.startsWith('bolk.'))
      .sort();

  it('empty storage shows the first-run page and neither downloads nor connects', async () => {
    const hits = srv.requests.length;
    const page = await open();
    assert.deepEqual(await page.waitView('welcome'), {
      views: ['welcome'],
      welcome: true,
      nav: false,
      brand: true,
      marked: [],
    });
    const form = await page.exec(`const $ = (id) => document.getElementById(id);
      return { value: $('w-url').value, placeholder: $('w-url').placeholder, go: $('w-go').textContent, disabled: $('w-go').disabled };`);
    assert.deepEqual(form, { value: '', placeholder: 'https://…', go: 'Продолжить', disabled: false });
    await h.sleep(2300); // one status poll
    assert.deepEqual(bolkKeys(await page.storage()), []);
    assert.deepEqual(await page.app.invoke('status'), { ok: true, value: { running: false, tun: false } });
    assert.equal(srv.requests.length, hits);
    assert.deepEqual(await page.toasts(), []);
  });

  it('refuses addresses that are not http(s) without a download, and accepts HTTP:// in capitals', async () => {
    const url = srv.set('/caps', { lines: THREE });
    const page = await open();
    const hits = srv.requests.length;
    for (const bad of [
      'ftp://127.0.0.1/sub',
      '127.0.0.1:8080/sub',
      'httpx://example.org/',
      '',
      '   ',
      'javascript:alert(1)',
    ]) {
      await page.clearToasts();
      await page.typeInto('#w-url', bad);
      await page.click('#w-go');
      assert.deepEqual((await page.waitToast(ADDRESS_MESSAGE)).err, true, bad);
      assert.deepEqual((await page.view()).views, ['welcome'], bad);
    }
    assert.equal(srv.requests.length, hits, 'nothing was downloaded');

    // Enter in the field presses the button; blanks around the address are dropped.
    await page.clearToasts();
    const caps = url.replace('http://', 'HTTP://');
    await page.typeInto('#w-url', `  ${caps}  \uE007`);
    await page.waitView('home');
    assert.equal((await page.waitToast('Готово: 3 сервера')).err, false);
    assert.equal((await page.storage())['bolk.url'], JSON.stringify(caps));
  });

  it('keeps the first-run page and says why when a download fails', async () => {
    srv.set('/none', {
      lines: [
        'socks://u:p@s.example.com:1080#Old',
        'vless://0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fc@x.example.com:443?type=xhttp&security=tls#X',
      ],
    });
    const page = await open();
    for (const [url, message] of [
      [srv.url('/missing'), 'Сервер подписки ответил ошибкой 404. Проверьте ссылку.'],
      [srv.url('/none'), 'В подписке нет серверов, которые поддерживает bolk.'],
      [`http://127.0.0.1:${await closedPort()}/sub`, /^Не удалось загрузить подписку: ./],
    ]) {
      await page.clearToasts();
      await page.addSubscription(url, { expectOk: false });
      assert.equal((await page.waitToast(message)).err, true, String(message));
      assert.deepEqual((await page.view()).views, ['welcome']);
      const b = await page.exec(`const b = document.getElementById('w-go'); return [b.textContent, b.disabled]`);
      assert.deepEqual(b, ['Продолжить', false]);
    }
    assert.deepEqual(bolkKeys(await page.storage()), []);
  });

  it('disables "Продолжить" during the download', async () => {
    const url = srv.set('/slow', { lines: THREE, delay: 1500 });
    const page = await open();
    await page.typeInto('#w-url', url);
    await page.click('#w-go');
    const during = await page.exec(`const b = document.getElementById('w-go'); return [b.textContent, b.disabled]`);
    assert.deepEqual(during, ['Загружаю…', true]);
    await page.waitView('home');
    assert.deepEqual(await page.exec(`const b = document.getElementById('w-go'); return [b.textContent, b.disabled]`), [
      'Продолжить',
      false,
    ]);
  });

  it('takes a good subscription over, keeps it, and starts on the home page next time without a download', async () => {
    const url = srv.set('/good', { lines: [...THREE, 'socks://u:p@s.example.com:1080#Old'] });
    const page = await open();
    const before = Date.now();
    await page.addSubscription(url);
    assert.equal((await page.waitToast('Готово: 3 сервера')).err, false);
    assert.deepEqual(await page.view(), { views: ['home'], welcome: false, nav: true, brand: false, marked: ['home'] });
    assert.deepEqual(
      (await page.rows('home-list')).map((r) => r.tag),
      ['auto', FI, NL, RU],
    );
    const s = await page.storage();
    assert.deepEqual(bolkKeys(s), ['bolk.sub', 'bolk.updated', 'bolk.url']);
    assert.equal(s['bolk.url'], JSON.stringify(url));
    assert.deepEqual(
      JSON.parse(s['bolk.sub']).servers.map((x) => x.tag),
      [FI, NL, RU],
    );
    assert.ok(Number(s['bolk.updated']) >= before && Number(s['bolk.updated']) <= Date.now());

    const hits = srv.hits('/good');
    await page.reload();
    await page.waitView('home');
    assert.deepEqual(
      (await page.rows('home-list')).map((r) => r.tag),
      ['auto', FI, NL, RU],
    );
    await h.sleep(500);
    assert.equal(srv.hits('/good'), hits, 'a fresh subscription is not downloaded again');
    assert.equal((await page.conn()).power, 'power off', 'no connect without autoConnect');
  });

  it('shows the expiry and the traffic of the plan on both cards', async () => {
    const page = await open();
    await page.addSubscription(srv.set('/plan', { lines: THREE }));
    await page.clearToasts();
    const cases = [
      // what the panel sends → what both cards show
      {
        name: 'no expiry, no quota',
        info: { download: 5 * GB },
        days: 'Бессрочно',
        color: '',
        until: false,
        bar: 100,
        renew: false,
        traffic: 'трафик без ограничений',
      },
      {
        name: 'a moment ahead',
        info: { expire: () => Math.ceil(nowS()) + 30, upload: GB / 2, download: GB, total: 100 * GB },
        days: '1 день',
        color: 'var(--warn)',
        bar: 100 / 30,
        renew: true,
        traffic: '1.5 ГБ из 100 ГБ',
      },
      {
        name: 'exactly three days ahead',
        info: { expire: () => Math.floor(nowS()) + 3 * DAY_S, total: 1024 * GB },
        days: '3 дня',
        color: 'var(--warn)',
        bar: 10,
        renew: true,
        traffic: '0 Б из 1.0 ТБ',
      },
      {
        name: 'three days and a minute ahead',
        info: { expire: () => Math.ceil(nowS()) + 3 * DAY_S + 60 },
        days: '4 дня',
        color: '',
        bar: 400 / 30,
        renew: true,
        traffic: 'трафик без ограничений',
      },
      {
        name: '21 days ahead',
        info: { expire: () => Math.ceil(nowS()) + 20 * DAY_S + 3600 },
        days: '21 день',
        color: '',
        bar: 70,
        renew: true,
      },
      {
        name: '45 days ahead',
        info: { expire: () => Math.ceil(nowS()) + 45 * DAY_S - 3600 },
        days: '45 дней',
        color: '',
        bar: 100,
        renew: true,
      },
      {
        name: 'ended yesterday',
        info: { expire: () => Math.floor(nowS()) - DAY_S, upload: 1023, total: 10 * GB },
        days: 'Закончилась',
        color: 'var(--bad)',
        bar: 0,
        renew: true,
        traffic: '1023 Б из 10 ГБ',
      },
    ];
    await page.go('settings');
    for (const c of cases) {
      const info = { ...c.info };
      if (typeof info.expire === 'function') info.expire = info.expire();
      srv.set('/plan', { lines: THREE, headers: panelHeaders(info) });
      await page.clearToasts();
      await page.click('#s-refresh');
      await page.waitToast('Обновлено: 3 сервера');
      const got = await page.cards();
      // An ended subscription says when it ended, not "до" a past date.
      const until = c.until === false ? '' : `${c.days === 'Закончилась' ? 'была до' : 'до'} ${ruDate(info.expire)}`;
      for (const card of [got.sub, got.mini]) {
        assert.equal(card.days, c.days, c.name);
        assert.equal(card.color, c.color, c.name);
        assert.equal(card.until, until, c.name);
        assert.ok(Math.abs(parseFloat(card.bar) - c.bar) < 0.01, `${c.name}: bar ${card.bar}, expected ${c.bar}%`);
      }
      assert.deepEqual([got.renew, got.miniRenew], [c.renew, c.renew], c.name);
      if (c.traffic) assert.equal(got.traffic, c.traffic, c.name);
    }
  });

  it('saving an address reconnects, refreshing does not, leaving disconnects and shows the first-run page', async () => {
    const a = srv.set('/a', { lines: THREE });
    const de = '🇩🇪 Германия';
    const b = srv.set('/b', { lines: [link.trojan(de, 'de.example.com'), link.ss('🇷🇺 Москва', 'msk.example.com')] });
    const page = await open();
    await page.addSubscription(a);
    // Kept across leaving: the routing switch.
    await page.click('#v-home .sw[data-k="ruDirect"]');
    await page.click(`#home-list .item[data-tag="${FI}"]`);
    await page.power('on');
    const first = page.corePid();
    const config = page.coreConfig();

    // Refresh: the new list is shown, the core keeps running with its configuration.
    srv.set('/a', { lines: [...THREE, link.trojan('🇸🇪 Швеция', 'se.example.com')] });
    await page.go('settings');
    await page.clearStates();
    await page.clearToasts();
    await page.click('#s-refresh');
    await page.waitToast('Обновлено: 4 сервера');
    assert.equal((await page.rows('home-list')).length, 5);
    await h.sleep(300);
    assert.deepEqual(await page.states(), ['on'], 'no reconnect');
    assert.equal(page.corePid(), first);
    assert.deepEqual(page.coreConfig(), config);
    assert.match(
      await page.exec(`return document.getElementById('s-updated').textContent`),
      /^Обновлено \d\d\.\d\d\.\d{4}, \d\d:\d\d:\d\d$/,
    );

    // Save another address: downloaded, stored, and the core restarted with it; the choice
    // that the new list lacks falls back to "auto".
    await page.clearToasts();
    await page.typeInto('#s-url', b);
    await page.click('#s-save');
    await page.waitToast('Подписка сохранена');
    await h.waitFor(async () => (await page.states()).join() === 'on,busy,on', { what: 'a reconnect' });
    assert.notEqual(page.corePid(), first);
    const outbounds = page.coreConfig().outbounds;
    assert.deepEqual(outbounds[0].outbounds, ['auto', de, '🇷🇺 Москва']);
    assert.equal(outbounds[0].default, 'auto');
    const s = await page.storage();
    assert.equal(s['bolk.url'], JSON.stringify(b));
    assert.equal(s['bolk.selected'], JSON.stringify('auto'));

    // Leave: asked first; "Отмена" changes nothing.
    const core = page.corePid();
    const asking = () =>
      page.exec(`const $ = (id) => document.getElementById(id); return [$('s-reset').hidden, $('s-reset-ask').hidden]`);
    await page.clearStates();
    await page.click('#s-reset');
    assert.deepEqual(await asking(), [true, false]);
    await page.click('#s-reset-no');
    assert.deepEqual(await asking(), [false, true]);
    await h.sleep(300);
    assert.deepEqual(await page.states(), ['on']);
    assert.equal(page.corePid(), core);
    assert.equal((await page.storage())['bolk.url'], JSON.stringify(b));
    // Confirmed: the core stops first, the subscription's four keys go, the switches stay.
    await page.click('#s-reset');
    await page.click('#s-reset-yes');
    await page.waitView('welcome');
    assert.deepEqual(await page.states(), ['on', 'busy', 'off']);
    assert.equal(coreAlive(core), false, 'the core stopped');
    assert.equal(page.corePid(), undefined);
    assert.deepEqual(await page.app.invoke('status'), { ok: true, value: { running: false, tun: false } });
    assert.equal(page.proxyMode(), "'none'");
    assert.deepEqual(bolkKeys(await page.storage()), ['bolk.ruDirect']);
    assert.equal(await page.exec(`return document.getElementById('w-url').value`), '');

    await page.addSubscription(a);
    assert.deepEqual(
      await page.exec(
        `return [...document.querySelectorAll('.sw[data-k="ruDirect"]')].map((s) => s.classList.contains('on'))`,
      ),
      [true, true],
    );
  });

  it('"Сохранить" and "Обновить подписку" show their work, run once, and a refresh during a save loads the saved address', async () => {
    const a = srv.set('/work-a', { lines: THREE, delay: 800 });
    const de = '🇩🇪 Германия';
    const page = await open();
    await page.addSubscription(a);
    await page.go('settings');
    const buttons = () =>
      page.exec(`return ['s-save', 's-refresh', 'q-refresh'].map((id) => {
        const b = document.getElementById(id); return [b.textContent, b.disabled, b.classList.contains('work')]; })`);
    const idle = [
      ['Сохранить', false, false],
      ['Обновить подписку', false, false],
      ['Обновить подписку', false, false],
    ];

    // A double press on "Обновить подписку": one download, both refresh buttons at work.
    await page.clearToasts();
    const hitsA = srv.hits('/work-a');
    await page.app.doubleClick(await page.app.find('#s-refresh'));
    assert.deepEqual(await buttons(), [idle[0], ['Загружаю…', true, true], ['Загружаю…', true, true]]);
    await page.waitToast('Обновлено: 3 сервера');
    assert.deepEqual(await buttons(), idle);
    await h.sleep(300);
    assert.equal(srv.hits('/work-a'), hitsA + 1, 'one download');

    // A double press on "Сохранить" with a slow new address, then "Обновить подписку" while
    // the save runs: one download for the save, and the refresh, after it, of the new address.
    const b = srv.set('/work-b', { lines: [link.trojan(de, 'de.example.com')], delay: 1500 });
    await page.clearToasts();
    await page.typeInto('#s-url', b);
    await page.app.doubleClick(await page.app.find('#s-save'));
    assert.deepEqual((await buttons())[0], ['Сохраняю…', true, true]);
    await page.click('#s-refresh');
    await page.waitToast('Подписка сохранена');
    await page.waitToast('Обновлено: 1 сервер');
    assert.deepEqual(await buttons(), idle);
    await h.sleep(300);
    assert.equal(srv.hits('/work-b'), 2, 'the save and the refresh');
    assert.equal(srv.hits('/work-a'), hitsA + 1, 'the old address is not loaded again');
    assert.deepEqual(
      (await page.rows('home-list')).map((r) => r.tag),
      ['auto', de],
    );
    assert.equal((await page.storage())['bolk.url'], JSON.stringify(b));
    assert.equal(
      (await page.toasts()).findIndex((t) => t.text === 'Подписка сохранена') <
        (await page.toasts()).findIndex((t) => t.text === 'Обновлено: 1 сервер'),
      true,
    );
  });

  it('a list too large for localStorage survives a restart, and a small one after it goes back there', async () => {
    // Some 250 characters a server stored: 20,000 of them are twice the 5 MB that localStorage
    // holds an origin as UTF-16.
    const COUNT = 20000;
    const lines = [];
    for (let i = 0; i < COUNT; i++) lines.push(link.trojan(`🇩🇪 Берлин ${i + 1}`, `b${i}.example.com`));
    const big = srv.set('/large', { lines });
    await withProfile(async (profile) => {
      let page = await open({ profile });
      await page.addSubscription(srv.set('/before-large', { lines: THREE }));
      await page.app.cmd('POST', '/timeouts', { script: 120000, pageLoad: 20000, implicit: 0 });
      await page.go('settings');
      await page.typeInto('#s-url', big);
      await page.click('#s-save');
      await page.waitToast('Подписка сохранена', { timeout: 60000 });
      let s = await page.storage();
      assert.deepEqual(bolkKeys(s), ['bolk.updated', 'bolk.url'], 'the older list is gone');
      assert.equal(s['bolk.url'], JSON.stringify(big));
      const kept = await page.exec(`return JSON.stringify(BolkPage.state.subscription.sub)`);
      const copy = await bigCopy(page);
      assert.equal(copy.servers.length, COUNT);
      assert.ok(JSON.stringify(copy) === kept, 'the copy is the subscription, exactly');
      const hits = srv.hits('/large');
      page = await restart(page);
      await page.app.cmd('POST', '/timeouts', { script: 120000, pageLoad: 20000, implicit: 0 });
      await page.waitView('home');
      const shown = await page.exec(`const list = BolkPage.subscription.servers();
        return [list.length, list[0].tag, list[list.length - 1].tag]`);
      assert.deepEqual(shown, [COUNT, '🇩🇪 Берлин 1', `🇩🇪 Берлин ${COUNT}`]);
      const read = await page.exec(`return JSON.stringify(BolkPage.state.subscription.sub)`);
      assert.ok(read === kept, 'the list read back at start is the one kept, exactly');
      const rows = (await page.rows('home-list')).map((r) => r.tag);
      assert.deepEqual(rows.slice(0, 3), ['auto', '🇩🇪 Берлин 1', '🇩🇪 Берлин 2']);
      assert.equal(srv.hits('/large'), hits, 'the kept list is not downloaded again');

      // Back under the limit: localStorage again, and no copy left beside it.
      await page.go('settings');
      await page.clearToasts();
      await page.typeInto('#s-url', srv.set('/after-large', { lines: THREE }));
      await page.click('#s-save');
      await page.waitToast('Подписка сохранена', { timeout: 60000 });
      s = await page.storage();
      assert.deepEqual(
        JSON.parse(s['bolk.sub']).servers.map((x) => x.tag),
        [FI, NL, RU],
      );
      assert.equal(await bigCopy(page), null);
    });
  });

  it('a copy that an earlier version kept in IndexedDB as one text is read at start', async () => {
    await withProfile(async (profile) => {
      let page = await open({ profile });
      const url = srv.set('/old-copy', { lines: THREE });
      await page.addSubscription(url);
      const text = (await page.storage())['bolk.sub'];
      assert.equal(await page.app.executeAsync(OLD_COPY, [text]), true);
      await page.exec(`localStorage.removeItem('bolk.sub')`);
      const hits = srv.hits('/old-copy');
      page = await restart(page);
      await page.waitView('home');
      assert.deepEqual(
        (await page.rows('home-list')).map((r) => r.tag),
        ['auto', FI, NL, RU],
      );
      assert.equal(await page.exec(`return JSON.stringify(BolkPage.state.subscription.sub)`), text);
      assert.equal(srv.hits('/old-copy'), hits, 'the kept list is not downloaded again');
    });
  });

  it('a list that no storage takes is not kept, the next start downloads its address again, and leaving leaves no copy', async () => {
    const de = '🇩🇪 Германия';
    const se = '🇸🇪 Швеция';
    const pl = '🇵🇱 Польша';
    const copy = async (page) => {
      const value = await bigCopy(page);
      return value === null ? null : value.servers.map((x) => x.tag);
    };
    const save = async (page, url) => {
      await page.go('settings');
      await page.clearToasts();
      await page.typeInto('#s-url', url);
      await page.click('#s-save');
      await page.waitToast('Подписка сохранена');
    };
    const refresh = async (page, count) => {
      await page.go('settings');
      await page.clearToasts();
      await page.click('#s-refresh');
      await page.waitToast(`Обновлено: ${count}`);
    };
    await withProfile(async (profile) => {
      let page = await open({ profile });
      await page.addSubscription(srv.set('/nowhere-a', { lines: THREE }));
      // Only IndexedDB takes the second list.
      await refuse(page, ['local']);
      await save(page, srv.set('/nowhere-b', { lines: [link.trojan(de, 'de.example.com')] }));
      assert.deepEqual(bolkKeys(await page.storage()), ['bolk.updated', 'bolk.url']);
      assert.deepEqual(await copy(page), [de]);

      // Neither takes the third: the older list goes, the address stays.
      await refuse(page, ['put']);
      const c = srv.set('/nowhere-c', { lines: [link.trojan(se, 'se.example.com')] });
      await save(page, c);
      let s = await page.storage();
      assert.deepEqual(bolkKeys(s), ['bolk.url'], 'the address, with neither list nor time');
      assert.equal(s['bolk.url'], JSON.stringify(c));
      assert.equal(await copy(page), null, 'the older list is gone');

      let hits = srv.hits('/nowhere-c');
      page = await restart(page);
      await page.waitView('home');
      await page.waitToast('Обновлено: 1 сервер');
      assert.equal(srv.hits('/nowhere-c'), hits + 1);
      assert.deepEqual(
        (await page.rows('home-list')).map((r) => r.tag),
        ['auto', se],
      );
      assert.deepEqual(JSON.parse((await page.storage())['bolk.sub']).servers.map((x) => x.tag), [se]);

      // A copy that cannot be removed either is not shown under the next address.
      await refuse(page, ['local']);
      await refresh(page, '1 сервер');
      assert.deepEqual(await copy(page), [se]);
      await refuse(page, ['put', 'delete']);
      const d = srv.set('/nowhere-d', { lines: [link.trojan(pl, 'pl.example.com')] });
      await save(page, d);
      s = await page.storage();
      assert.equal(s['bolk.url'], JSON.stringify(d));
      assert.equal(s['bolk.sub'], 'null');
      assert.deepEqual(await copy(page), [se]);

      hits = srv.hits('/nowhere-d');
      page = await restart(page);
      await page.waitView('home');
      await page.waitToast('Обновлено: 1 сервер');
      assert.equal(srv.hits('/nowhere-d'), hits + 1);
      assert.deepEqual(
        (await page.rows('home-list')).map((r) => r.tag),
        ['auto', pl],
      );
      assert.deepEqual(JSON.parse((await page.storage())['bolk.sub']).servers.map((x) => x.tag), [pl]);
      await h.waitFor(async () => (await copy(page)) === null, { what: 'the stale copy to go' });

      // Leaving the subscription leaves no copy behind either.
      await refuse(page, ['local']);
      await refresh(page, '1 сервер');
      assert.deepEqual(await copy(page), [pl]);
      await page.click('#s-reset');
      await page.click('#s-reset-yes');
      await page.waitView('welcome');
      assert.deepEqual(bolkKeys(await page.storage()), []);
      await h.waitFor(async () => (await copy(page)) === null, { what: 'the copy to go' });
    });
  });

  it('after leaving, the periodic refresh downloads nothing', async () => {
    const url = srv.set('/period', { lines: THREE });
    const page = await open();
    await page.addSubscription(url);
    // The periodic refresh is set up by a page that starts with a subscription.
    await page.reload();
    await page.waitView('home');
    // Every call the page makes to the native side, as the page makes it.
    await page.exec(`window.__calls = []; const real = BolkPage.invoke;
      BolkPage.invoke = function (cmd, args) { window.__calls.push([cmd, args]); return real.apply(this, arguments); };`);
    const refresh = () =>
      page.app.executeAsync('const done = arguments[0]; BolkPage.subscription.refreshQuietly().then(done, (e) => done(String(e)));');
    const calls = () => page.exec(`return window.__calls.filter(([c]) => c === 'fetch_sub')`);

    const hits = srv.hits('/period');
    assert.equal(await refresh(), true);
    assert.deepEqual(await calls(), [['fetch_sub', { url }]]);
    assert.equal(srv.hits('/period'), hits + 1);

    await page.go('settings');
    await page.click('#s-reset');
    await page.click('#s-reset-yes');
    await page.waitView('welcome');
    assert.equal(await refresh(), false);
    assert.deepEqual(await calls(), [['fetch_sub', { url }]], 'no download of an empty address');
    await h.sleep(200);
    assert.deepEqual(await page.toasts(), []);
  });
});
