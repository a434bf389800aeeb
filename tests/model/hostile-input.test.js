'use strict';
// Outside input the model must survive: random text, every kind of white space
// and line break, megabyte lines built to make regular expressions backtrack,
// 10 MiB bodies, odd vmess payloads and names with flags, Cyrillic and markup.
// Nothing may throw, every result must keep its shape, and everything must stay
// linear: a quadratic path on these inputs would not finish within the timeout.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadBolkSub, plain, rng, b64 } = require('./load.js');

const S = loadBolkSub();
const TIMEOUT = { timeout: 120000 };

const SUB_KEYS = ['servers', 'skipped', 'title', 'support', 'announce', 'updateHours', 'upload', 'download', 'total', 'expire'];

function checkSubscription(sub) {
  const p = plain(sub);
  assert.deepEqual(Object.keys(p), SUB_KEYS);
  const tags = new Set(['auto', 'proxy', 'direct']);
  for (const entry of p.servers) {
    assert.equal(typeof entry.tag, 'string');
    assert.ok(!tags.has(entry.tag), 'tag ' + entry.tag + ' is taken');
    tags.add(entry.tag);
    assert.equal(entry.type, entry.out.type);
    assert.equal(entry.out.tag, entry.tag);
    assert.equal(Object.keys(entry.out).pop(), 'tag');
  }
  for (const s of p.skipped) assert.equal(typeof s, 'string');
  // What the page stores and reads back is what it got.
  assert.deepEqual(JSON.parse(JSON.stringify(p.servers)), p.servers);
  const config = plain(S.buildConfig(sub.servers, { mode: 'tun', ruDirect: true, selected: p.servers.length ? p.servers[0].tag : 'auto' }));
  assert.equal(config.outbounds.length, p.servers.length + 3);
  JSON.stringify(config);
  return p;
}

function checkParsed(link) {
  if (link === null) return;
  const p = plain(link);
  if (p.unsupported !== undefined) assert.equal(typeof p.unsupported, 'string');
  else assert.equal(typeof p.out.type, 'string');
  const walk = (v) => {
    if (v === undefined) assert.fail('a key without a value: ' + JSON.stringify(p));
    if (v && typeof v === 'object') Object.values(v).forEach(walk);
  };
  walk(p);
}

const PREFIXES = ['', 'vless://', 'vmess://', 'trojan://', 'ss://', 'hy2://', 'hysteria2://', 'tuic://', 'x+y://', 'ss://@'];
const PIECES = [
  '%', '%2', '%41', '%E2%82', '%zz', '@', ':', '[', ']', '=', '&', '#', '?', '/', '+', '-', '_', ',', ';',
  'a', 'Z', '0', '9', ' ', '\t', '\r', '\n', '\r\n', '\u2028', '\u2029', '\u00a0', '\u3000', '\ufeff', '\v', '\f',
  '\ud83c', '\udde9', '🇷🇺', '🇩🇪', 'Ж', 'ru', 'RU', '<b>', '"', '\\', '\u0000', '://', 'type=ws', 'security=reality',
  'base64:', '==', 'AAAA', 'eyJhZGQiOiJoIn0',
];

describe('random input', TIMEOUT, () => {
  test('parseUri, names and b64decode never throw and keep their shape', () => {
    const next = rng(1234);
    for (let n = 0; n < 4000; n++) {
      let s = PREFIXES[Math.floor(next() * PREFIXES.length)];
      const len = Math.floor(next() * 40);
      for (let i = 0; i < len; i++) s += PIECES[Math.floor(next() * PIECES.length)];
      checkParsed(S.parseUri(s));
      const decoded = S.b64decode(s);
      assert.ok(decoded === null || typeof decoded === 'string');
      assert.equal(typeof S.flagOf(s), 'string');
      assert.equal(typeof S.isRussian(s), 'boolean');
      assert.equal(typeof S.cleanName(s), 'string');
    }
  });

  test('subscriptions of random lines and random headers', () => {
    const next = rng(99);
    for (let n = 0; n < 300; n++) {
      const lines = [];
      for (let k = Math.floor(next() * 12); k > 0; k--) {
        let s = PREFIXES[Math.floor(next() * PREFIXES.length)];
        for (let i = Math.floor(next() * 30); i > 0; i--) s += PIECES[Math.floor(next() * PIECES.length)];
        lines.push(s);
      }
      const body = lines.join(next() < 0.5 ? '\n' : '\r\n');
      const value = lines[0] || '';
      const headers = { 'subscription-userinfo': value, 'profile-title': 'base64:' + value, 'profile-update-interval': value };
      checkSubscription(S.parseSubscription({ body: next() < 0.3 ? b64(body) : body, headers }));
    }
  });

  test('random code units, lone surrogates included', () => {
    const next = rng(4321);
    for (let n = 0; n < 200; n++) {
      const units = new Uint16Array(Math.floor(next() * 2000));
      for (let i = 0; i < units.length; i++) units[i] = next() < 0.8 ? Math.floor(next() * 128) : Math.floor(next() * 65536);
      const body = String.fromCharCode.apply(null, units);
      checkSubscription(S.parseSubscription({ body, headers: { 'Profile-Title': body } }));
    }
  });

  test('values of the wrong type', () => {
    const odd = [undefined, null, 0, 1, true, NaN, [], ['vless://u@h:1'], {}, { toString: () => 'x' }, Object.create(null), Symbol('s'), 10n];
    for (const v of odd) {
      checkParsed(S.parseUri(v));
      assert.ok(S.b64decode(v) === null || typeof S.b64decode(v) === 'string');
      assert.equal(typeof S.flagOf(v), 'string');
      S.cleanName(v);
      checkSubscription(S.parseSubscription({ body: v, headers: v }));
      checkSubscription(S.parseSubscription(v));
      checkSubscription(S.parseSubscription({ body: 'trojan://p@h:1', headers: { 'profile-title': v, 'support-url': v } }));
      S.buildConfig([v, { tag: v, out: v }], v);
    }
  });
});

describe('megabyte lines', TIMEOUT, () => {
  const MB = 1 << 20;
  const run = (unit) => unit.repeat(Math.ceil(MB / unit.length)).slice(0, MB);
  const RUNS = ['%', '@', ':', '[', '=', '&', '#', '%@:[=&#', '[:1]', 'a=&', 'a&', '%E2%82', '?#-', ' \t\u2028'];

  test('every prefix with the separators, and every run in each part of a link', () => {
    for (const prefix of PREFIXES) {
      for (const unit of ['%@:[=&#', ':', '@', '%', '&']) checkParsed(S.parseUri(prefix + run(unit)));
    }
    for (const unit of RUNS) {
      checkParsed(S.parseUri('trojan://p@h:1#' + run(unit))); // the name
      checkParsed(S.parseUri('vless://u@h:1?' + run(unit))); // the query
      checkParsed(S.parseUri('vless://u@h:1?' + run(unit) + '#=')); // the query, an "=" after it
      checkParsed(S.parseUri('vless://' + run(unit) + '@h:1')); // the userinfo
      checkParsed(S.parseUri('vless://u@' + run(unit) + '?type=ws')); // host and port
      checkSubscription(S.parseSubscription({ body: run(unit), headers: { 'subscription-userinfo': run(unit) } }));
    }
  });

  test('ss whole-link payloads and vmess payloads of a megabyte', () => {
    const payloads = [
      'm:' + '@'.repeat(MB) + ':1',
      'm:' + ':'.repeat(MB) + '@h:1',
      'm:p@' + ':'.repeat(MB) + '1',
      'm:p@h' + ':1'.repeat(MB / 2),
      'm:' + '\n'.repeat(MB) + '@h:1',
    ];
    for (const payload of payloads) checkParsed(S.parseUri('ss://' + b64(payload)));
    const vmessPayloads = [
      '['.repeat(MB),
      '{"a":'.repeat(MB / 5),
      JSON.stringify({ ps: 'x'.repeat(MB), add: 'h', net: 'ws', path: '%'.repeat(MB) }),
      JSON.stringify({ add: 'h', alpn: Array(100000).fill('h2') }),
      '1'.repeat(MB),
    ];
    for (const payload of vmessPayloads) checkParsed(S.parseUri('vmess://' + b64(payload)));
  });

  test('names of a megabyte', () => {
    const names = [run('ru'), run('xru'), run('🇷'), run('🇷 '), run(' \t\u3000'), run('Ж'), run('_ru1'), run('uk'), run('\ud83c')];
    for (const name of names) {
      assert.equal(typeof S.flagOf(name), 'string');
      S.cleanName(name);
    }
    assert.equal(S.cleanName(run(' \t\u3000') + 'x' + run(' ')), 'x');
  });

  test('Base64 of a megabyte', () => {
    for (const unit of ['=', 'A', '-_', 'A=', ' \n', '\u2028A', 'é']) S.b64decode(run(unit));
    assert.equal(S.b64decode(run('A') + '\n'.repeat(MB) + '!'), null);
  });
});

describe('10 MiB bodies', TIMEOUT, () => {
  const SIZE = 10 * 1024 * 1024;

  test('random bytes', () => {
    const next = rng(77);
    const bytes = Buffer.alloc(SIZE);
    for (let i = 0; i < SIZE; i += 4) bytes.writeUInt32LE(Math.floor(next() * 4294967296), i);
    checkSubscription(S.parseSubscription({ body: bytes.toString('latin1') }));
    checkSubscription(S.parseSubscription({ body: bytes.toString('utf8') }));
  });

  test('one line of query pairs without "=", one after the query', () => {
    // Each pair without its own "=" must not search the rest of the line again.
    const query = 'a&'.repeat(SIZE / 2 - 64);
    for (const tail of ['', '#=']) {
      const sub = S.parseSubscription({ body: 'vless://u@h:1?' + query + tail });
      assert.deepEqual(plain(sub).servers.map((s) => s.tag), [tail ? '=' : 'h:1']);
    }
  });

  test('white space and line breaks only', () => {
    const sub = S.parseSubscription({ body: ' \t\r\n\u2028\u2029\u00a0\v\f\r\r\n\n'.repeat(SIZE / 12) });
    assert.deepEqual(plain(sub).servers, []);
  });

  test('a Base64 body of many links, wrapped', () => {
    const lines = [];
    // Base64 takes 4 characters for 3 bytes, the line breaks 2 more for every 76.
    const budget = (((SIZE * 3) / 4) * 76) / 78 - 400;
    for (let i = 0, size = 0; size < budget; i++) {
      const name = encodeURIComponent(i % 7 ? 'Node ' + (i % 100) : '🇷🇺 Москва');
      const line = 'trojan://pw' + i + '@h' + i + '.example:443?type=ws&sni=s.example&path=%2F' + 'p'.repeat(150) + '#' + name;
      lines.push(line);
      size += line.length + 2;
    }
    const body = b64(lines.join('\r\n')).replace(/.{76}/g, '$&\r\n');
    assert.ok(body.length <= SIZE);
    const servers = S.parseSubscription({ body }).servers;
    assert.equal(servers.length, lines.length);
    assert.equal(servers[0].tag, '🇷🇺 Москва');
    assert.equal(servers[servers.length - 1].out.server, 'h' + (lines.length - 1) + '.example');
    assert.equal(new Set(Array.from(servers, (e) => e.tag)).size, servers.length);
  });
});

describe('names with flags, Cyrillic and markup', () => {
  test('pass into tags and skipped texts exactly as written', () => {
    const names = ['<img src=x onerror=alert(1)>', '🇷🇺 Москва "Центр" & <b>1</b>', "'; DROP TABLE servers; --", '\u202eRTL'];
    const body = names
      .map((n) => 'trojan://p@h:1#' + encodeURIComponent(n))
      .concat(names.map((n) => 'vless://u@h:1?type=xhttp#' + encodeURIComponent(n)))
      .join('\n');
    const sub = checkSubscription(S.parseSubscription({ body }));
    assert.deepEqual(
      sub.servers.map((s) => s.tag),
      names,
    );
    assert.deepEqual(
      sub.skipped,
      names.map((n) => n + ' (xhttp)'),
    );
    assert.equal(S.flagOf(names[1]), '🇷🇺');
    assert.equal(S.cleanName(names[1]), 'Москва "Центр" & <b>1</b>');
  });
});
