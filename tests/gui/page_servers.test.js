// ctest-resource-lock: ports
'use strict';
// The server lists in the real program with the stand-in core: the two lists and their groups,
// choosing a server while disconnected and switching it live, the delay test, and server names
// that carry markup. Run under an X server:
// xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node --test tests/gui/page_servers.test.js
const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness.js');
const { FI, NL, RU, THREE, link, SubServer, openPage } = require('./page_tools.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';
const TEST_URL = 'https://www.gstatic.com/generate_204';
const delayPath = (tag) => `/proxies/${encodeURIComponent(tag)}/delay?timeout=4000&url=${encodeURIComponent(TEST_URL)}`;
const SWITCH = '/proxies/proxy';

describe('the server lists', { skip }, () => {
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

  // A page on the home view with the subscription served at `path` taken over.
  async function withSub(lines, path = '/sub', env = {}) {
    const url = srv.set(path, { lines });
    const page = await openPage({ env });
    pages.push(page);
    await page.addSubscription(url);
    await page.clearToasts();
    return page;
  }

  const switches = (page) => page.requests().filter((r) => r.method === 'PUT' && r.path === SWITCH);

  it('show the subscription in order on the home page and grouped in the table', async () => {
    const moscow = 'Москва';
    const lines = [
      link.trojan(FI, 'fi.example.com'),
      link.ss(RU, 'ru.example.com'),
      link.vless(NL, 'nl.example.com'),
      link.ss(moscow, 'msk.example.com'),
      'socks://u:p@old.example.com:1080#Old proxy',
    ];
    const page = await withSub(lines);
    const home = await page.rows('home-list');
    assert.deepEqual(
      home.map((r) => [r.tag, r.flag, r.name, r.second, r.ping, r.on]),
      [
        ['auto', '⚡', 'Авто', 'самый быстрый за рубежом', '', true],
        [FI, '🇫🇮', 'Финляндия', 'за рубежом', '—', false],
        [RU, '🇷🇺', 'Россия', 'для российских сайтов', '—', false],
        [NL, '🇳🇱', 'Нидерланды', 'за рубежом', '—', false],
        [moscow, '🌐', 'Москва', 'за рубежом', '—', false],
      ],
    );
    await page.go('servers');
    const table = await page.rows('srv-list');
    assert.deepEqual(
      table.map((r) => (r.group ? r.group : [r.tag, r.name, r.proto, r.host, r.ping])),
      [
        ['auto', 'Авто', 'ЛУЧШИЙ', 'самый быстрый за рубежом', ''],
        'За рубежом',
        [FI, 'Финляндия', 'TROJAN', 'fi.example.com', '—'],
        [NL, 'Нидерланды', 'VLESS', 'nl.example.com', '—'],
        [moscow, 'Москва', 'SHADOWSOCKS', 'msk.example.com', '—'],
        'Россия',
        [RU, 'Россия', 'SHADOWSOCKS', 'ru.example.com', '—'],
      ],
    );
    const extras = await page.exec(`const $ = (id) => document.getElementById(id); return {
      skipped: $('skipped').hidden ? null : $('skipped').textContent,
      note: !$('ping-note').hidden, pingAll: $('ping-all').disabled,
      homePing: document.querySelector('#home-list [data-act="ping"]').disabled };`);
    assert.deepEqual(extras, {
      skipped: 'Не поддерживаются этим приложением: Old proxy (socks)',
      note: true,
      pingAll: true,
      homePing: true,
    });

    // A subscription of one side only has no title for the other; without skipped links the
    // line is hidden.
    for (const [only, groups] of [
      [[link.ss(RU), link.ss('🇷🇺 Москва', 'msk.example.com')], ['Россия']],
      [[link.trojan(FI)], ['За рубежом']],
    ]) {
      srv.set('/sub', { lines: only });
      await page.clearToasts();
      await page.go('settings');
      await page.click('#s-refresh');
      await page.waitToast(/^Обновлено: /);
      await page.go('servers');
      const rows = await page.rows('srv-list');
      assert.deepEqual(
        rows.filter((r) => r.group).map((r) => r.group),
        groups,
      );
      assert.equal(await page.exec(`return document.getElementById('skipped').hidden`), true);
    }
  });

  it('store a choice made while disconnected, which the next connect starts with', async () => {
    const page = await withSub(THREE);
    await page.go('servers');
    await page.click(`#srv-list .item[data-tag="${NL}"]`);
    for (const list of ['home-list', 'srv-list']) {
      assert.deepEqual(
        (await page.rows(list)).filter((r) => r.on).map((r) => r.tag),
        [NL],
        list,
      );
    }
    assert.equal((await page.storage())['bolk.selected'], JSON.stringify(NL));
    assert.deepEqual(await page.facts(), { srv: '🇳🇱 Нидерланды', proto: 'VLESS', ping: '—', pingClass: '' });
    await h.sleep(300);
    assert.deepEqual(await page.toasts(), [], 'no message while disconnected');
    assert.equal(page.requests().length, 0, 'no core to ask');

    await page.power('on');
    assert.equal(page.coreConfig().outbounds[0].default, NL);
    assert.equal(await page.coreChoice(), NL);
  });

  it('switch a running core at once, and ask for the automatic choice after a switch to "Авто"', async () => {
    const page = await withSub(THREE);
    await page.power('on');
    await h.waitFor(async () => (await page.rows('home-list'))[0].second === 'сейчас: Финляндия', {
      what: 'the automatic server',
    });
    await page.click(`#home-list .item[data-tag="${RU}"]`);
    await page.waitToast('Сервер переключён');
    assert.equal(await page.coreChoice(), RU);
    // "Авто" no longer names the group's server once a server is chosen by hand.
    const [homeAuto] = await page.rows('home-list');
    assert.deepEqual([homeAuto.flag, homeAuto.second], ['⚡', 'самый быстрый за рубежом']);
    assert.equal((await page.rows('srv-list'))[0].host, 'самый быстрый за рубежом');
    const put = switches(page).at(-1);
    assert.deepEqual(JSON.parse(put.body), { name: RU });
    assert.equal(put.headers['content-type'], 'application/json');
    const facts = await page.facts();
    assert.deepEqual([facts.srv, facts.proto], ['🇷🇺 Россия', 'Shadowsocks']);

    await page.clearToasts();
    await page.click('#home-list .item[data-tag="auto"]');
    await page.waitToast('Сервер переключён');
    assert.deepEqual(JSON.parse(switches(page).at(-1).body), { name: 'auto' });
    // 1.5 s later the page asks which server the group uses and names it.
    const asked = page.requests().filter((r) => r.path === '/proxies/auto').length;
    await h.waitFor(
      async () =>
        page.requests().filter((r) => r.path === '/proxies/auto').length > asked &&
        (await page.rows('home-list'))[0].second === 'сейчас: Финляндия',
      { what: 'the automatic choice to be asked for and named' },
    );
    assert.equal(await page.coreChoice(), 'auto');
    assert.equal((await page.facts()).srv, '🇫🇮 Финляндия');
  });

  it('measure every server once through the core and colour both lists', async () => {
    const odd = '🇩🇪 Frankfurt /a?b#c';
    const lines = [
      ...THREE,
      link.trojan('Timeout node', 'to.example.com'),
      link.trojan('Fail node', 'fa.example.com'),
      link.trojan(odd, 'de.example.com'),
    ];
    const page = await withSub(lines);
    await page.power('on');
    const tags = [FI, NL, RU, 'Timeout node', 'Fail node', odd];

    // The test that starts 3 s after the connect, or the button: one run either way.
    await page.go('servers');
    await page.click('#ping-all');
    assert.deepEqual(
      await page.exec(`const b = document.getElementById('ping-all');
        return [b.disabled, b.textContent, document.querySelector('#home-list [data-act="ping"]').disabled]`),
      [true, 'Измеряю…', true],
      'both buttons disabled while it runs, and the table\'s says so',
    );
    await h.waitFor(
      async () =>
        (await page.rows('srv-list')).filter((r) => tags.includes(r.tag)).every((r) => r.ping !== '—') &&
        (await page.exec(`const b = document.getElementById('ping-all'); return !b.disabled && b.textContent === 'Проверить пинг'`)),
      { timeout: 15000, what: 'every server measured and the button enabled again' },
    );
    await h.sleep(3500); // past the test that the connect schedules
    const delays = page.requests().filter((r) => r.path.includes('/delay?'));
    assert.deepEqual(
      delays.map((r) => r.path).sort(),
      tags.map(delayPath).sort(),
      'one request per server, tags percent-encoded',
    );

    const expectClass = (text) => {
      const m = /^(\d+) мс$/.exec(text);
      if (!m) return 'ping';
      const d = Number(m[1]);
      return d < 150 ? 'ping g' : d < 400 ? 'ping y' : 'ping r';
    };
    const home = Object.fromEntries((await page.rows('home-list')).map((r) => [r.tag, r]));
    const table = Object.fromEntries((await page.rows('srv-list')).filter((r) => r.tag).map((r) => [r.tag, r]));
    for (const tag of tags) {
      assert.equal(home[tag].ping, table[tag].ping, tag);
      assert.equal(home[tag].pingClass, table[tag].pingClass, tag);
      assert.equal(home[tag].pingClass, expectClass(home[tag].ping), tag);
    }
    for (const tag of ['Timeout node', 'Fail node'])
      assert.deepEqual([home[tag].ping, home[tag].pingClass], ['нет ответа', 'ping'], tag);
    for (const tag of [FI, NL, RU, odd]) assert.match(home[tag].ping, /^\d+ мс$/, tag);
    assert.equal(home[odd].name, 'Frankfurt /a?b#c');
    // The three usual servers land in the three colours with the stand-in's delays.
    assert.deepEqual([FI, NL, RU].map((t) => home[t].pingClass).sort(), ['ping g', 'ping r', 'ping y']);
    // The figure shown is the core's own answer.
    const direct = await page.app.invoke('clash', { method: 'GET', path: delayPath(FI) });
    assert.equal(home[FI].ping, `${JSON.parse(direct.value).delay} мс`);

    // Delays stay in both lists after a disconnect; the facts drop theirs.
    await page.power('off');
    assert.equal((await page.rows('home-list')).find((r) => r.tag === FI).ping, home[FI].ping);
    assert.equal((await page.facts()).ping, '—');
  });

  it('mark rows under a running test as measured, and fill rows out of sight once they are scrolled to', async () => {
    // 1,000 servers: three blocks of chunks per list, most of them out of sight; every delay
    // answer 1.5 s late.
    const lines = [];
    for (let i = 0; i < 1000; i++) lines.push(link.trojan(`${i % 2 ? NL : FI} ${i + 1}`, `s${i}.example.com`));
    const page = await withSub(lines, '/many', { BOLK_STANDIN_SLOW_MS: '1500' });
    await page.power('on');
    await page.go('servers');
    // The test that the connect schedules after 3 s.
    const lastTag = `${NL} 1000`;
    const pingOf = (tag) =>
      page.exec(
        `const el = document.querySelector('#srv-list .item[data-tag="' + CSS.escape(arguments[0]) + '"] .ping');
         return el && el.offsetParent ? [el.textContent, el.className] : null;`,
        [tag],
      );
    const measured = await h.waitFor(
      async () => {
        const p = await pingOf(`${FI} 1`);
        return p[0] === '…' && p;
      },
      { timeout: 10000, what: 'the first row measured' },
    );
    assert.deepEqual(measured, ['…', 'ping wait']);
    assert.equal(await pingOf(lastTag), null, 'the last row is out of sight');
    // Only the rows near sight are in the document, whatever the list's length.
    const drawn = await page.exec(`return [...document.querySelectorAll('#srv-list .item')].length`);
    assert.ok(drawn > 20 && drawn <= 200, `${drawn} rows of the table drawn`);
    await h.waitFor(() => page.exec(`return !document.getElementById('ping-all').disabled`), {
      timeout: 30000,
      what: 'the test to end',
    });
    const first = await pingOf(`${FI} 1`);
    assert.match(first[0], /^\d+ мс$/);

    // Scrolled to the end, the last rows show their answers, not the state the test began with.
    await page.exec(`const m = document.getElementById('main'); m.scrollTop = m.scrollHeight;`);
    const last = await h.waitFor(
      async () => {
        const p = await pingOf(lastTag);
        return p && p[0] !== '…' && p;
      },
      { what: 'the last row drawn and filled' },
    );
    assert.match(last[0], /^\d+ мс$/);
    assert.deepEqual(
      await page.exec(`return [...document.querySelectorAll('#srv-list .item .ping')].filter((e) => e.offsetParent && e.textContent === '…').length`),
      0,
      'no drawn row still says it is measured',
    );
    // At the end, as at the top, only the rows near sight are in the document.
    const drawnAtEnd = await page.exec(`return [...document.querySelectorAll('#srv-list .item')].length`);
    assert.ok(drawnAtEnd > 20 && drawnAtEnd <= 250, `${drawnAtEnd} rows of the table drawn at its end`);
  });

  it('show names that carry markup and quotes as text, and switch to them by their exact tag', async () => {
    const evil = ['<img src=x onerror="window.__pwned=1">', '"><b id="inj">bold</b>', 'Tom & Jerry\'s "Server"'];
    const lines = [
      link.trojan(FI),
      ...evil.map((n, i) => link.trojan(n, `e${i}.example.com`)),
      'socks://u:p@s.example.com:1080#<i id="inj2">x</i>',
    ];
    const page = await withSub(lines);
    const home = await page.rows('home-list');
    assert.deepEqual(
      home.slice(2).map((r) => [r.tag, r.name]),
      evil.map((n) => [n, n]),
    );
    await page.go('servers');
    const table = await page.rows('srv-list');
    for (const n of evil) assert.equal(table.find((r) => r.tag === n).name, n);
    const dom = await page.exec(`return {
      img: document.querySelectorAll('main img').length, inj: !!document.getElementById('inj'),
      inj2: !!document.getElementById('inj2'), pwned: window.__pwned === 1,
      skipped: document.getElementById('skipped').textContent };`);
    assert.deepEqual(dom, {
      img: 0,
      inj: false,
      inj2: false,
      pwned: false,
      skipped: 'Не поддерживаются этим приложением: <i id="inj2">x</i> (socks)',
    });

    await page.power('on');
    await page.go('servers');
    const rowsByTag = await page.exec(
      `return [...document.querySelectorAll('#srv-list .item')].map((el) => el.getAttribute('data-tag'))`,
    );
    assert.deepEqual(rowsByTag.slice(1), [FI, ...evil]);
    const els = await page.app.findAll('#srv-list .item');
    await page.app.click(els[3]);
    await page.waitToast('Сервер переключён');
    assert.deepEqual(JSON.parse(switches(page).at(-1).body), { name: evil[1] });
    assert.equal(await page.coreChoice(), evil[1]);
  });

  it('send the stored choice after each connect, so that a live switch kept by the core does not win', async () => {
    const page = await withSub(THREE);
    await page.power('on');
    await page.click(`#home-list .item[data-tag="${NL}"]`);
    await page.waitToast('Сервер переключён');
    assert.equal(await page.coreChoice(), NL);
    await page.power('off');

    // Chosen while off: the configuration's default, which the core's cache would override.
    await page.click(`#home-list .item[data-tag="${RU}"]`);
    await page.clearToasts();
    const before = page.requests().length;
    await page.power('on');
    assert.equal(page.coreConfig().outbounds[0].default, RU);
    await h.waitFor(async () => (await page.coreChoice()) === RU, { timeout: 3000, what: `the core to use ${RU}` });
    const sent = page
      .requests()
      .slice(before)
      .filter((r) => r.method === 'PUT' && r.path === SWITCH);
    assert.deepEqual(
      sent.map((r) => JSON.parse(r.body)),
      [{ name: RU }],
      'sent once',
    );
    await h.sleep(300);
    assert.deepEqual(await page.toasts(), [], 'silently');
  });

  it('every control is within reach at 860 × 580 with 500 servers, clicks at the top reach the rows, full names on hover', async () => {
    const long = '🇳🇱 Нидерланды Амстердам премиум сервер номер один с очень длинным названием';
    const hy = '🇫🇮 Хельсинки HY2';
    const lines = [link.vless(long, 'nl.example.com'), `hysteria2://pw@hy.example.com:443?sni=hy.example.com#${encodeURIComponent(hy)}`];
    for (let i = 1; i <= 498; i++) lines.push(link.trojan(`🇩🇪 Германия ${i}`, `de${i}.example.com`));
    const page = await withSub(lines, '/many');
    for (const [width, height] of [
      [1000, 660],
      [860, 580],
    ]) {
      await page.resize(width, height);
      await page.go('servers');
      await page.go('home');
      await page.exec(`document.getElementById('toast').className = ''`);
      await page.screenshot(`home-many-${width}x${height}`);
      // Where the cards below the list start, in the work area's scroll, against its height.
      const reach = await page.exec(`const m = document.getElementById('main');
        const top = (el) => el.getBoundingClientRect().top - m.getBoundingClientRect().top + m.scrollTop;
        const list = document.getElementById('home-list');
        return { view: m.clientHeight, scroll: m.scrollHeight, list: list.clientHeight, listScroll: list.scrollHeight,
          card: top(document.getElementById('sub-days')), quick: top(document.getElementById('q-refresh')) };`);
      assert.ok(reach.listScroll > 500 * 50, 'the list holds every server in its own box');
      assert.ok(reach.list <= 320, `the list box is ${reach.list} px high`);
      assert.ok(reach.quick < 2 * reach.view, `"Обновить подписку" starts at ${reach.quick} px of ${reach.view}`);
      assert.ok(reach.scroll < 2.5 * reach.view, `the view is ${reach.scroll} px high`);
      await page.exec(`document.getElementById('main').scrollTop = 1e6`);
      await page.click('#q-refresh');
      await page.waitToast('Обновлено: 500 серверов');
      await page.clearToasts();
      await page.exec(`document.getElementById('main').scrollTop = 0`);
    }

    // A row scrolled to the very top of the window takes a click there (y = 20, where the
    // window once had an invisible strip).
    await page.resize(1000, 660);
    await page.go('servers');
    const target = '🇩🇪 Германия 12';
    // Rows out of sight are drawn when they come near; this one is within reach of the top.
    await h.waitFor(() => page.exec(`return !!document.querySelector('#srv-list .item[data-tag="' + arguments[0] + '"]')`, [target]), {
      what: 'the row to be drawn',
    });
    const at = await page.exec(
      `const m = document.getElementById('main');
      const row = document.querySelector('#srv-list .item[data-tag="' + arguments[0] + '"]');
      m.scrollTop += row.getBoundingClientRect().top - 2;
      const r = row.getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: 20, top: r.top, bottom: r.bottom,
        hit: document.elementFromPoint(r.left + r.width / 2, 20).closest('.item')?.dataset.tag };`,
      [target],
    );
    assert.ok(at.top <= 20 && at.bottom > 20, JSON.stringify(at));
    assert.equal(at.hit, target, 'nothing lies over the row');
    await page.app.actions([
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', origin: 'viewport', x: at.x, y: at.y },
          { type: 'pointerDown', button: 0 },
          { type: 'pointerUp', button: 0 },
        ],
      },
    ]);
    await h.waitFor(async () => (await page.storage())['bolk.selected'] === JSON.stringify(target), {
      what: 'the row to be chosen',
    });

    // Full texts on hover: the row's name, the protocol column and the fact under the button.
    const hover = await page.exec(
      `const row = (list, tag) => document.querySelector('#' + list + ' .item[data-tag="' + tag + '"]');
      const full = (el) => [el.textContent, el.title, el.scrollWidth > el.clientWidth];
      return { home: full(row('home-list', arguments[0]).querySelector('.nm b')),
        table: full(row('srv-list', arguments[0]).querySelector('.nm b')),
        proto: full(row('srv-list', arguments[1]).querySelector('.proto')) };`,
      [long, hy],
    );
    const name = long.replace(/^🇳🇱 /, '');
    // The table is shown: its name is cut and has the full name as its title.
    assert.deepEqual(hover.table, [name, name, true]);
    assert.deepEqual([hover.home.slice(0, 2), hover.proto.slice(0, 2)], [
      [name, name],
      ['HYSTERIA2', 'HYSTERIA2'],
    ]);
    await page.go('home');
    await page.click(`#home-list .item[data-tag="${long}"]`);
    assert.equal(await page.exec(`return document.getElementById('f-srv').title`), name);
  });
});
