// ctest-resource-lock: ports
'use strict';
// Every view of the page in the real program at the window's usual size and at its narrowest,
// with a connected stand-in core: pictures in tests/gui/out/page-<view>-<width>x<height>.png
// for a look by eye, and the layout rules that can be checked without one (nothing wider than
// the window, long names cut with an ellipsis, the narrow layout). Run under an X server:
// xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node --test tests/gui/page_views.test.js
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness.js');
const { THREE, link, panelHeaders, GB, SubServer, openPage } = require('./page_tools.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';
const LONG = '🇳🇱 Нидерланды Амстердам премиум сервер номер один с очень длинным названием';
const LONG_HOST = 'a-very-long-host-name-for-the-address-column.nl.example.com';
// 800 × 600 is asked for; the window does not go below its minimum width.
const SIZES = [
  [1000, 660],
  [800, 600],
];

describe('the views', { skip }, () => {
  let srv;
  let url;
  before(async () => {
    srv = await new SubServer().start();
    const many = [];
    for (let i = 1; i <= 12; i++) many.push(link.trojan(`🇩🇪 Германия ${i}`, `de${i}.example.com`));
    url = srv.set('/sub', {
      lines: [
        ...THREE,
        link.vless(LONG, LONG_HOST),
        link.trojan('Timeout node', 'to.example.com'),
        ...many,
        'socks://u:p@s.example.com:1080#Old proxy',
      ],
      headers: panelHeaders({
        upload: GB / 2,
        download: 11 * GB,
        total: 100 * GB,
        expire: Math.floor(Date.now() / 1000) + 2 * 86400,
      }),
    });
  });
  after(async () => {
    if (srv) await srv.close();
  });

  // Nothing sticks out of the window, and the work area does not scroll sideways.
  const overflow = (page) =>
    page.exec(`const m = document.getElementById('main');
      return { page: document.documentElement.scrollWidth - innerWidth, main: m.scrollWidth - m.clientWidth };`);

  for (const [width, height] of SIZES) {
    it(`at ${width} × ${height}`, async () => {
      const page = await openPage();
      try {
        const [w, hgt] = await page.resize(width, height);
        assert.equal(hgt, height);
        assert.ok(w === width || (width < 860 && w === 860), `the page is ${w} wide`);
        const size = `${w}x${hgt}`;
        const shot = (name) => page.screenshot(`${name}-${size}`);

        await page.waitView('welcome');
        await shot('welcome');
        // A refused address: the error message over the first-run page.
        await page.click('#w-go');
        await page.waitToast('Ссылка должна начинаться с https://');
        await shot('welcome-error');

        await page.addSubscription(url);
        await page.waitToast(/^Готово/);
        await shot('home-off');
        await page.click(`#home-list .item[data-tag="${LONG}"]`);
        await page.power('on');
        // The delay test 3 s after the connect, including the server that does not answer.
        await h.waitFor(async () => (await page.rows('home-list')).slice(1).every((r) => r.ping !== '—'), {
          timeout: 15000,
          what: 'the delay test',
        });
        await page.exec(`document.getElementById('toast').className = ''`);
        await shot('home-on');
        assert.deepEqual(await overflow(page), { page: 0, main: 0 });

        // Long names, hosts and facts stay on one line with an ellipsis.
        const cut = await page.exec(
          `
          const isCut = (el) => el && el.scrollWidth > el.clientWidth && getComputedStyle(el).textOverflow === 'ellipsis' && getComputedStyle(el).whiteSpace === 'nowrap';
          const row = (list) => [...document.querySelectorAll('#' + list + ' .item')].find((r) => r.dataset.tag === arguments[0]);
          return { home: isCut(row('home-list').querySelector('.nm b')), fact: isCut(document.getElementById('f-srv')) };`,
          [LONG],
        );
        assert.deepEqual(cut, { home: true, fact: true });
        const narrow = w <= 900;
        const homeColumns = await page.exec(
          `return getComputedStyle(document.querySelector('.home')).gridTemplateColumns.split(' ').length`,
        );
        assert.equal(homeColumns, narrow ? 1 : 2);

        await page.go('servers');
        await shot('servers');
        assert.deepEqual(await overflow(page), { page: 0, main: 0 });
        const table = await page.exec(
          `const row = [...document.querySelectorAll('#srv-list .item')].find((r) => r.dataset.tag === arguments[0]);
          const host = row.querySelector('.host');
          return { hidden: getComputedStyle(host).display === 'none', cut: host.scrollWidth > host.clientWidth && getComputedStyle(host).textOverflow === 'ellipsis' };`,
          [LONG],
        );
        assert.deepEqual(table, narrow ? { hidden: true, cut: false } : { hidden: false, cut: true });
        await page.exec(`document.getElementById('main').scrollTop = 1e6`);
        await shot('servers-end');

        for (const view of ['plans', 'help']) {
          await page.go(view);
          await shot(view);
          assert.deepEqual(await overflow(page), { page: 0, main: 0 }, view);
        }
        await page.go('settings');
        await page.click('#s-log');
        await h.waitFor(() => page.exec(`return !document.getElementById('log').hidden`), { what: 'the log' });
        await shot('settings');
        assert.deepEqual(await overflow(page), { page: 0, main: 0 });
        await page.click('#s-reset');
        await shot('settings-leave');
        assert.deepEqual(await overflow(page), { page: 0, main: 0 });
        await page.click('#s-reset-no');

        // A failed switch's message of several lines, kept with its close button; the
        // connection stays in proxy mode.
        await page.go('home');
        await page.click('#mode [data-m="tun"]');
        await page.waitToast(/^Не удалось включить режим «Весь трафик»/);
        await page.waitConn('on');
        await shot('home-error');
      } finally {
        await page.close();
      }
    });
  }
});
