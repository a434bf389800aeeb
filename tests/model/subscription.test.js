'use strict';
// A subscription answer to servers, skipped links and details: body formats,
// tags, stored outbounds and the response headers.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadBolkSub, plain, assertSame, b64, b64url } = require('./load.js');

const S = loadBolkSub();
const vmess = (payload) => 'vmess://' + b64(JSON.stringify(payload));

const LINKS = [
  'vless://11111111-2222-3333-4444-555555555555@fi.example.com:443?security=reality&pbk=K&sid=01&flow=xtls-rprx-vision#🇫🇮 Хельсинки',
  'trojan://secret@nl.example.com:443?type=ws&path=%2Ft#Netherlands',
  vmess({ ps: 'Germany', add: 'de.example.com', port: 443, id: 'u', net: 'grpc', path: 'g', tls: 'tls' }),
  'ss://' + b64('chacha20-ietf-poly1305:pw') + '@ru.example.com:8388#🇷🇺 Москва',
  'hy2://pw@us.example.com:443?obfs=salamander&obfs-password=o#USA',
  'tuic://u:p@kz.example.com:443#Kazakhstan',
  'vless://u@x.example.com:443?type=xhttp#Skipped',
];

function subscription(body, headers) {
  return S.parseSubscription({ status: 200, body, headers });
}

describe('body formats', () => {
  const reference = plain(subscription(LINKS.join('\n')));

  test('the plain list gives every supported server in order', () => {
    assert.deepEqual(
      reference.servers.map((s) => [s.tag, s.type, s.host]),
      [
        ['🇫🇮 Хельсинки', 'vless', 'fi.example.com'],
        ['Netherlands', 'trojan', 'nl.example.com'],
        ['Germany', 'vmess', 'de.example.com'],
        ['🇷🇺 Москва', 'shadowsocks', 'ru.example.com'],
        ['USA', 'hysteria2', 'us.example.com'],
        ['Kazakhstan', 'tuic', 'kz.example.com'],
      ],
    );
    assert.deepEqual(reference.skipped, ['Skipped (xhttp)']);
  });

  const text = LINKS.join('\n');
  const wrap = (s, width, eol) => s.match(new RegExp('.{1,' + width + '}', 'g')).join(eol);
  const variants = {
    'CRLF with blank and junk lines': '\r\n' + LINKS.join('\r\n\r\n# comment\r\n') + '\r\n\r\n',
    'white space around lines': LINKS.map((l) => ' \t' + l + '\u00a0').join('\n'),
    'Base64, standard': b64(text),
    'Base64, URL-safe without padding': b64url(text),
    'Base64 wrapped at 76 with CRLF': wrap(b64(text), 76, '\r\n') + '\r\n',
    'Base64 wrapped with LF and indented': wrap(b64(text), 60, '\n    '),
    'Base64 of a CRLF list': b64(LINKS.join('\r\n')),
    'Base64 behind a byte-order mark': '\ufeff' + b64(text),
  };
  for (const [label, body] of Object.entries(variants)) {
    test(label + ' gives the same servers', () => assertSame(subscription(body), reference));
  }

  test('a body with "://" anywhere is never Base64-decoded', () => {
    const sub = plain(subscription(b64(text) + '\nnote://here'));
    assert.deepEqual(sub.servers, []);
    assert.deepEqual(sub.skipped, ['here:443 (note)']);
  });

  test('Base64 that decodes to text without links is no subscription', () => {
    const sub = plain(subscription(b64('hello, no links here')));
    assert.deepEqual([sub.servers, sub.skipped], [[], []]);
  });

  test('only LF breaks lines; a lone CR or U+2028 inside a line spoils that line alone', () => {
    // The first line's name runs over the CR into the next link; the second's holds U+2028.
    const sub = plain(subscription('trojan://p@a:1#A\rtrojan://p@b:1#B\ntrojan://p@c:1#C\u2028x\ntrojan://p@d:1#D'));
    assert.deepEqual(
      sub.servers.map((s) => s.tag),
      ['D'],
    );
  });
});

describe('tags', () => {
  const tags = (names) =>
    plain(subscription(names.map((n, i) => 'trojan://p@h' + i + ':1#' + encodeURIComponent(n)).join('\n'))).servers.map(
      (s) => s.tag,
    );

  test('repeated names are numbered, and a numbered name is numbered again', () => {
    assert.deepEqual(tags(['A', 'A', 'A', 'A 2', 'A', 'A 3']), ['A', 'A 2', 'A 3', 'A 2 2', 'A 4', 'A 3 2']);
    assert.deepEqual(tags(['B 2', 'B', 'B', 'B']), ['B 2', 'B', 'B 3', 'B 4']);
  });

  test('names are trimmed before numbering; an empty name is "сервер"', () => {
    assert.deepEqual(tags(['  Finland ', 'Finland', '\tFinland']), ['Finland', 'Finland 2', 'Finland 3']);
    const sub = plain(subscription(['trojan://p@h:1#%20%20', vmess({ port: 1, id: 'u' }), 'trojan://p@h:1#%E3%80%80'].join('\n')));
    assert.deepEqual(
      sub.servers.map((s) => s.tag),
      ['сервер', 'сервер 2', 'сервер 3'],
    );
  });

  test('"auto", "proxy" and "direct" are never a server\'s tag', () => {
    assert.deepEqual(tags(['auto', 'proxy', 'direct', 'auto', 'auto 2', 'Auto']), [
      'auto 2',
      'proxy 2',
      'direct 2',
      'auto 3',
      'auto 2 2',
      'Auto',
    ]);
  });

  test('unsupported links are listed under their name and take no tag', () => {
    const sub = plain(
      subscription(
        [
          'vless://u@h:1?type=xhttp#Same',
          'trojan://p@h:1#Same',
          'socks://h:1080',
          vmess({ net: 'kcp' }),
          'vless://u@h:1?type=xhttp#%20%20',
        ].join('\n'),
      ),
    );
    assert.deepEqual(
      sub.servers.map((s) => s.tag),
      ['Same'],
    );
    assert.deepEqual(sub.skipped, ['Same (xhttp)', 'h:1080 (socks)', 'сервер (kcp)', '   (xhttp)']);
  });

  test('a long run of equal names stays quick and unique', () => {
    const all = tags(Array.from({ length: 20000 }, () => 'Same'));
    assert.equal(new Set(all).size, 20000);
    assert.equal(all[19999], 'Same 20000');
  });
});

describe('stored entries', () => {
  test('entry keys, the outbound copied through JSON with its tag last', () => {
    const sub = subscription(
      ['hy2://p@h.example:1?upmbps=fast&downmbps=20#H', vmess({ ps: 'no server', port: 1 })].join('\n'),
    );
    assertSame(sub.servers, [
      {
        tag: 'H',
        type: 'hysteria2',
        host: 'h.example',
        out: {
          type: 'hysteria2',
          server: 'h.example',
          server_port: 1,
          password: 'p',
          tls: { enabled: true, server_name: 'h.example' },
          up_mbps: null, // not a number
          down_mbps: 20,
          tag: 'H',
        },
      },
      {
        tag: 'no server',
        type: 'vmess',
        out: { type: 'vmess', server_port: 1, alter_id: 0, security: 'auto', tag: 'no server' },
      },
    ]);
  });

  test('the servers survive the page\'s storage unchanged', () => {
    const sub = subscription(LINKS.join('\n') + '\nvless://u@h:Infinity#I', { 'subscription-userinfo': 'total=1' });
    const stored = JSON.parse(JSON.stringify(sub));
    assertSame(sub, stored);
  });
});

describe('headers', () => {
  const details = (headers) => {
    const { servers, skipped, ...rest } = plain(subscription('', headers));
    return rest;
  };
  const defaults = { title: '', support: '', announce: '', updateHours: 12, upload: 0, download: 0, total: 0, expire: 0 };

  test('all headers, names in any case', () => {
    assertSame(
      subscription('', {
        'Profile-Title': 'base64:' + b64('Мой VPN'),
        'SUPPORT-URL': 'https://t.me/support',
        announce: 'base64:' + b64url('Скидка 50%'),
        'profile-update-interval': '24',
        'subscription-userinfo': 'upload=1024; download=2048; total=1073741824; expire=1767225600',
      }),
      {
        servers: [],
        skipped: [],
        title: 'Мой VPN',
        support: 'https://t.me/support',
        announce: 'Скидка 50%',
        updateHours: 24,
        upload: 1024,
        download: 2048,
        total: 1073741824,
        expire: 1767225600,
      },
    );
  });

  test('missing response, body or headers give the defaults', () => {
    for (const response of [undefined, null, {}, { body: null, headers: null }, { headers: 'x' }, 42]) {
      assertSame(S.parseSubscription(response), { servers: [], skipped: [], ...defaults }, JSON.stringify(response));
    }
  });

  test('the first header of a name counts', () => {
    assert.equal(details({ 'Support-Url': 'a', 'support-url': 'b' }).support, 'a');
  });

  test('subscription-userinfo', () => {
    const rows = [
      ['upload=1;download=2;total=3;expire=4', [1, 2, 3, 4]],
      [' upload = 1 ;; download=2=9; total=10GB; expire', [1, 2, 0, 0]],
      ['Upload=5; upload=6; upload=7', [7, 0, 0, 0]],
      ['total=0x10; expire=-1; download=1.5e3', [0, 1500, 16, -1]],
      ['=5; junk; ;', [0, 0, 0, 0]],
    ];
    for (const [value, [upload, download, total, expire]] of rows) {
      const d = details({ 'subscription-userinfo': value });
      assert.deepEqual([d.upload, d.download, d.total, d.expire], [upload, download, total, expire], value);
    }
  });

  test('profile-update-interval', () => {
    const rows = [
      [undefined, 12],
      ['0', 12],
      ['abc', 12],
      ['6h', 12],
      ['24', 24],
      ['1.5', 1.5],
      ['-3', -3], // passes as written; the page bounds the refresh period
    ];
    for (const [value, hours] of rows) {
      const headers = value === undefined ? {} : { 'profile-update-interval': value };
      assert.equal(details(headers).updateHours, hours, String(value));
    }
  });

  test('"base64:" titles', () => {
    const rows = [
      ['base64:' + b64('Привет'), 'Привет'],
      ['base64:!!not base64', 'base64:!!not base64'],
      ['base64:', 'base64:'],
      ['BASE64:' + b64('x'), 'BASE64:' + b64('x')],
      ['Plain title', 'Plain title'],
    ];
    for (const [value, title] of rows) assert.equal(details({ 'profile-title': value }).title, title, value);
  });
});

describe('parsing in slices', () => {
  const repeated = Array.from({ length: 23 }, (_, i) => LINKS[i % 3].replace(/#.*/, '#' + (i % 2 ? 'Same' : 'Same 2')));
  const bodies = [
    ['the plain list', LINKS.join('\n')],
    ['CRLF, blank lines and white space at the ends', '\n\r\n  ' + LINKS.join('\r\n\r\n') + '\r\n\n'],
    ['names numbered across slices', repeated.join('\n')],
    ['a Base64 body', b64(LINKS.join('\n'))],
    ['a URL-safe Base64 body', b64url(repeated.join('\r\n'))],
    ['no links', 'just text\nmore text'],
    ['an empty body', ''],
  ];
  const headers = { 'Profile-Title': 'base64:' + b64('Мой VPN'), 'subscription-userinfo': 'upload=5; total=9' };

  function stepped(response, budget) {
    const parser = S.createSubscriptionParser(response);
    let calls = 1;
    while (!parser.step(budget)) calls++;
    return { value: parser.result(), calls };
  }

  test('any budget gives what parseSubscription gives', () => {
    for (const [label, body] of bodies) {
      const response = { status: 200, body, headers };
      const whole = plain(S.parseSubscription(response));
      for (const budget of [1, 2, 7, 1000, Infinity, 0, -3, NaN, 'x']) {
        assertSame(stepped(response, budget).value, whole, label + ', ' + String(budget) + ' lines a step');
      }
    }
    for (const response of [undefined, null, 42, { headers: 'x' }]) {
      assertSame(stepped(response, 1).value, plain(S.parseSubscription(response)), JSON.stringify(response));
    }
  });

  test('a step reads no more lines than its budget, after a step of its own for decoding', () => {
    const lines = repeated.length;
    for (const body of [repeated.join('\n'), b64(repeated.join('\n'))]) {
      assert.equal(stepped({ body }, 1).calls, 1 + lines);
      assert.equal(stepped({ body }, 7).calls, 1 + Math.ceil(lines / 7));
    }
  });

  test('a long Base64 body decodes in pieces to what it decodes to whole', () => {
    // Long enough for the host's decoders; Cyrillic and flags put characters
    // across the pieces' edges.
    const names = ['🇫🇮 Хельсинки', 'Москва', '🇩🇪 Франкфурт', 'Алматы'];
    const many = Array.from({ length: 90 }, (_, i) => LINKS[i % 6].replace(/#.*/, '#' + names[i % 4] + ' ' + i));
    const list = many.join('\n');
    const bytes = (s) => Buffer.from(s, 'utf8');
    const broken = Buffer.concat([bytes(list.slice(0, 5000)), Buffer.from([0xe2, 0x82]), bytes(list.slice(5000))]);
    const bodies = [
      ['padded to a group', b64(list)],
      ['one "="', b64(list + 'x')],
      ['two "="', b64(list + 'xy')],
      ['a byte-order mark', b64('\ufeff' + list)],
      ['a broken character', broken.toString('base64')],
      ['lines of 76 digits', b64(list).replace(/.{76}/g, '$&\r\n')],
      ['URL-safe', b64url(list)],
      ['unpadded', b64(list + 'x').replace(/=+$/, '')],
      ['a bad digit near the end', b64(list).slice(0, -9) + '!' + b64(list).slice(-8)],
      ['"=" inside', b64(list.slice(0, 3001)) + b64(list.slice(3001))],
    ];
    for (const [label, body] of bodies) {
      const whole = plain(S.parseSubscription({ body }));
      for (const budget of [1, 3, 7, 1000]) assertSame(stepped({ body }, budget).value, whole, label + ', ' + budget);
    }
    const body = b64(list);
    assert.equal(plain(S.parseSubscription({ body })).servers.length, many.length);
    assert.equal(stepped({ body }, 1).calls, 1 + Math.ceil(body.length / 256) + many.length);
    // Without the host's decoders the body is decoded whole, to the same servers.
    const own = loadBolkSub({});
    const parser = own.createSubscriptionParser({ body });
    parser.step(1);
    parser.step(1);
    assertSame(parser.result(), plain(S.parseSubscription({ body })));
  });

  test('result() finishes an unfinished parse and then keeps its answer', () => {
    const parser = S.createSubscriptionParser({ body: repeated.join('\n'), headers });
    parser.step(1);
    parser.step(5);
    const value = parser.result();
    assertSame(value, plain(S.parseSubscription({ body: repeated.join('\n'), headers })));
    assert.equal(parser.result(), value);
    assert.equal(parser.step(1), true);
    assert.equal(value.servers.length, repeated.length);
  });

  test('parsers stepped in turns, with links read between their steps, keep apart', () => {
    const a = S.createSubscriptionParser({ body: repeated.join('\n') });
    const b = S.createSubscriptionParser({ body: b64(LINKS.join('\n')), headers });
    let doneA = false;
    let doneB = false;
    while (!doneA || !doneB) {
      if (!doneA) doneA = a.step(2);
      S.parseUri(LINKS[1] + '&sni=other');
      if (!doneB) doneB = b.step(1);
    }
    assertSame(a.result(), plain(S.parseSubscription({ body: repeated.join('\n') })));
    assertSame(b.result(), plain(S.parseSubscription({ body: b64(LINKS.join('\n')), headers })));
  });
});
