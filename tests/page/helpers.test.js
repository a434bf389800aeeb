'use strict';
// The page's pure helpers (ui/format.js), run under Node without a page.
//
// format.js is a plain browser script that publishes one global, BolkFormat.
// It runs here in an empty context, as it stands: nothing of the page is
// imitated, so any use of the page would throw.
process.env.TZ = 'UTC';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const FORMAT = path.join(__dirname, '..', '..', 'ui', 'format.js');

function loadHelpers() {
  const ctx = vm.createContext({});
  vm.runInContext(fs.readFileSync(FORMAT, 'utf8'), ctx, { filename: FORMAT });
  assert.deepEqual(Object.keys(ctx), ['BolkFormat'], 'one global and nothing else');
  return (name) => {
    assert.equal(typeof ctx.BolkFormat[name], 'function', name);
    return ctx.BolkFormat[name];
  };
}

const h = loadHelpers();
const DAY = 86400000;

test('bytes: units of 1024, one decimal below 10, nothing above ТБ', () => {
  const bytes = h('bytes');
  const cases = [
    [undefined, '0 Б'],
    ['123', '0 Б'],
    [NaN, '0 Б'],
    [0, '0 Б'],
    [1023, '1023 Б'],
    [1024, '1.0 КБ'],
    [1280, '1.3 КБ'],
    [10239, '10.0 КБ'],
    [10240, '10 КБ'],
    [1048575, '1024 КБ'],
    [1048576, '1.0 МБ'],
    [1.5 * 2 ** 30, '1.5 ГБ'],
    [1024 ** 5, '1024 ТБ'],
  ];
  for (const [input, want] of cases) assert.equal(bytes(input), want, String(input));
});

test('plural, pad and esc', () => {
  const plural = h('plural');
  const form = (n) => plural(n, 'день', 'дня', 'дней');
  for (const n of [1, 21, 101]) assert.equal(form(n), 'день', String(n));
  for (const n of [2, 4, 22, 24]) assert.equal(form(n), 'дня', String(n));
  for (const n of [0, 5, 11, 12, 14, 20, 25, 111, 114]) assert.equal(form(n), 'дней', String(n));

  const pad = h('pad');
  assert.equal(pad(7), '07');
  assert.equal(pad(0), '00');
  assert.equal(pad(123), '123');

  const esc = h('esc');
  assert.equal(esc(`a&b <i>"x"</i> it's`), 'a&amp;b &lt;i&gt;&quot;x&quot;&lt;/i&gt; it\'s');
  assert.equal(esc(undefined), '');
});

test('refresh period: every updateHours gives a period a timer can hold', () => {
  const refreshHours = h('refreshHours');
  const MAX_TIMER_MS = 2 ** 31 - 1;
  const cases = [
    [undefined, 12],
    [null, 12],
    ['6', 12],
    [0, 12],
    [-5, 12],
    [NaN, 12],
    [Infinity, 12],
    [-Infinity, 12],
    [1e-9, 1],
    [0.5, 1],
    [1, 1],
    [12, 12],
    [36.5, 36.5],
    [576, 576],
    [597, 576],
    [1e12, 576],
  ];
  for (const [input, want] of cases) {
    const hours = refreshHours(input);
    assert.equal(hours, want, String(input));
    const ms = hours * 3600000;
    assert.ok(ms >= 3600000 && ms <= MAX_TIMER_MS, `${input}: ${ms} ms`);
  }
});

test('stale subscription: strictly older than its period', () => {
  const isStale = h('isStale');
  const now = 1_700_000_000_000;
  const H = 3600000;
  assert.equal(isStale(now - 12 * H, 12, now), false);
  assert.equal(isStale(now - 12 * H - 1, 12, now), true);
  assert.equal(isStale(now - 6 * H - 1, 6, now), true);
  assert.equal(isStale(0, 12, now), true);
  // no period, zero and unusable values fall back to 12 hours
  for (const hours of [undefined, 0, -3]) {
    assert.equal(isStale(now - 12 * H, hours, now), false, String(hours));
    assert.equal(isStale(now - 12 * H - 1, hours, now), true, String(hours));
  }
});

test('subscription address rule', () => {
  const addressOk = h('addressOk');
  for (const ok of ['https://a.b/c', 'http://a.b', 'HTTP://A.B', 'HtTpS://x']) assert.equal(addressOk(ok), true, ok);
  for (const bad of ['', 'ftp://a.b', 'a.b/c', 'https:/a.b', ' https://a.b', 'httpss://a']) {
    assert.equal(addressOk(bad), false, bad);
  }
});

test('connection clock and traffic line', () => {
  const clockText = h('clockText');
  assert.equal(clockText(0), '00:00:00');
  assert.equal(clockText(3725), '01:02:05');
  assert.equal(clockText(3725.9), '01:02:05');
  assert.equal(clockText(360000), '100:00:00');
  assert.equal(clockText(-4), '00:00:00');
  const trafficText = h('trafficText');
  assert.equal(trafficText(undefined, undefined), '↓ 0 Б · ↑ 0 Б');
  assert.equal(trafficText(1048576, 1024), '↓ 1.0 МБ · ↑ 1.0 КБ');
});

test('subscription card: days left, colour, date and bar', () => {
  const expiryView = h('expiryView');
  const expire = 1_767_225_600; // 2026-01-01 00:00:00 UTC
  const at = expire * 1000;
  const view = (now) => {
    const v = expiryView(expire, now);
    return [v.days, v.color, v.until, Math.round(v.width * 1000) / 1000, v.renew];
  };
  assert.deepEqual(
    [expiryView(0, at).days, expiryView(0, at).color, expiryView(0, at).until, expiryView(0, at).width, expiryView(0, at).renew],
    ['Бессрочно', '', '', 100, false],
  );
  assert.deepEqual(view(at - 1), ['1 день', 'var(--warn)', 'до 01.01.2026', 3.333, true]);
  assert.deepEqual(view(at - 3 * DAY), ['3 дня', 'var(--warn)', 'до 01.01.2026', 10, true]);
  assert.deepEqual(view(at - 3 * DAY - 1), ['4 дня', '', 'до 01.01.2026', 13.333, true]);
  assert.deepEqual(view(at), ['Закончилась', 'var(--bad)', 'была до 01.01.2026', 0, true]);
  assert.deepEqual(view(at + 5 * DAY), ['Закончилась', 'var(--bad)', 'была до 01.01.2026', 0, true]);
  assert.deepEqual(view(at - 45 * DAY), ['45 дней', '', 'до 01.01.2026', 100, true]);

  const usageText = h('usageText');
  assert.equal(usageText({ upload: 5, download: 7, total: 0 }), 'трафик без ограничений');
  assert.equal(usageText({}), 'трафик без ограничений');
  assert.equal(
    usageText({ upload: 0.5 * 2 ** 30, download: 2 ** 30, total: 100 * 2 ** 30 }),
    '1.5 ГБ из 100 ГБ',
  );
});

test('delays: text and colour class', () => {
  const pingTxt = h('pingTxt');
  const pingClass = h('pingClass');
  const cases = [
    [undefined, '—', ''],
    [0, '—', ''],
    [-1, 'нет ответа', ''],
    [1, '1 мс', 'g'],
    [149, '149 мс', 'g'],
    [150, '150 мс', 'y'],
    [399, '399 мс', 'y'],
    [400, '400 мс', 'r'],
    [4000, '4000 мс', 'r'],
  ];
  for (const [d, text, cls] of cases) {
    assert.equal(pingTxt(d), text, String(d));
    assert.equal(pingClass(d), cls, String(d));
  }
});

test('delay test: request path and answers', () => {
  const delayPath = h('delayPath');
  const url = 'https://www.gstatic.com/generate_204';
  assert.equal(
    delayPath('🇫🇮 Helsinki/1 ?x', url),
    '/proxies/%F0%9F%87%AB%F0%9F%87%AE%20Helsinki%2F1%20%3Fx/delay?timeout=4000&url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204',
  );
  // the marks that stay as they are
  assert.equal(delayPath("a-_.!~*'()Z9", url).split('/')[2], "a-_.!~*'()Z9");
  assert.equal(delayPath('Москва', url).split('/')[2], '%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0');

  const delayOf = h('delayOf');
  const cases = [
    ['{"delay":120}', 120],
    ['{"delay":0}', -1],
    ['{"message":"Timeout"}', -1],
    ['{"message":"An error occurred in the delay test"}', -1],
    ['null', -1],
    ['', -1],
    ['<html>', -1],
  ];
  for (const [text, want] of cases) assert.equal(delayOf(text), want, text);
});

test('jsonWithList: the text of JSON.stringify, with the list made text a slice at a time', () => {
  const jsonWithList = h('jsonWithList');
  const servers = Array.from({ length: 7 }, (_, i) => ({
    tag: `🇫🇮 Финляндия ${i}`,
    out: { n: i, note: i % 2 ? '"\u0001servers\u0001' : undefined },
  }));
  const cases = [
    { servers, title: 'x' },
    { title: 'a', servers, expire: 3, skipped: ['Old proxy (socks)'] },
    { title: 'a', nested: { servers: [] }, servers },
    { title: '\u0001servers\u0001', servers: [] },
    { 1: 'a number-like key goes first', servers, gone: undefined },
  ];
  for (const obj of cases) {
    for (const size of [1, 3, 100]) {
      const pieces = [];
      for (let i = 0; i < obj.servers.length; i += size) pieces.push(JSON.stringify(obj.servers.slice(i, i + size)));
      assert.equal(jsonWithList(obj, 'servers', pieces), JSON.stringify(obj), `${JSON.stringify(obj).slice(0, 40)} by ${size}`);
    }
  }
});

test('the page scripts load in the order of index.html, each publishing one global', () => {
  const ui = path.join(__dirname, '..', '..', 'ui');
  const html = fs.readFileSync(path.join(ui, 'index.html'), 'utf8');
  const order = [...html.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]);
  assert.equal(order.at(-1), 'app.js', 'app.js wires the parts and comes last');
  // Every part up to app.js only defines; app.js is the one that reaches the page.
  const ctx = vm.createContext({});
  let known = [];
  for (const file of order.slice(0, -1)) {
    const full = path.join(ui, file);
    vm.runInContext(fs.readFileSync(full, 'utf8'), ctx, { filename: full });
    const added = Object.keys(ctx).filter((k) => !known.includes(k));
    assert.equal(added.length, 1, `${file} adds ${added.join(', ')}`);
    known = Object.keys(ctx);
  }
  const onDisk = fs.readdirSync(ui).filter((f) => f.endsWith('.js'));
  assert.deepEqual([...order].sort(), onDisk.sort(), 'every script of ui/ is loaded');
});
