'use strict';
// One share link to one outbound: parseUri for every scheme, the address and
// query rules, TLS and transport records, and links that give no result.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadBolkSub, assertSame, b64, b64url } = require('./load.js');

const S = loadBolkSub();
const vmess = (payload) => 'vmess://' + b64(JSON.stringify(payload));

// [link, expected result] tables; each expected record is written in the key
// order the core configuration carries.
function table(rows) {
  for (const [link, expected] of rows) {
    test(link.length > 100 ? link.slice(0, 100) + '…' : link, () => assertSame(S.parseUri(link), expected));
  }
}

describe('address part and query', () => {
  table([
    [
      'vless://id-1@example.com:8443/?type=ws&path=%2Fws%3Fed%3D2048#WS',
      {
        name: 'WS',
        out: {
          type: 'vless',
          server: 'example.com',
          server_port: 8443,
          uuid: 'id-1',
          transport: { type: 'ws', path: '/ws?ed=2048' },
        },
      },
    ],
    // A path between port and "?" is dropped, not taken into host or port.
    [
      'vless://id-1@example.com:2053/some/path?security=tls#P',
      {
        name: 'P',
        out: {
          type: 'vless',
          server: 'example.com',
          server_port: 2053,
          uuid: 'id-1',
          tls: { enabled: true, server_name: 'example.com' },
        },
      },
    ],
    // Without a name, the name is host ":" port; a missing port is 443.
    [
      'trojan://secret@t.example',
      {
        name: 't.example:443',
        out: {
          type: 'trojan',
          server: 't.example',
          server_port: 443,
          password: 'secret',
          tls: { enabled: true, server_name: 't.example' },
        },
      },
    ],
    [
      'trojan://pw@[2001:db8::1]:8443',
      {
        name: '2001:db8::1:8443',
        out: {
          type: 'trojan',
          server: '2001:db8::1',
          server_port: 8443,
          password: 'pw',
          tls: { enabled: true, server_name: '2001:db8::1' },
        },
      },
    ],
    [
      'trojan://pw@[::1]/x#v6',
      {
        name: 'v6',
        out: { type: 'trojan', server: '::1', server_port: 443, password: 'pw', tls: { enabled: true, server_name: '::1' } },
      },
    ],
    // Userinfo: before the last "@", percent-decoded.
    [
      'trojan://p%40ss@w@h.example:0?security=none#%F0%9F%87%A9%F0%9F%87%AA%20Berlin',
      { name: '🇩🇪 Berlin', out: { type: 'trojan', server: 'h.example', server_port: 443, password: 'p@ss@w' } },
    ],
  ]);

  test('"@", "/", ":" and "?" after the address belong to the query or the name', () => {
    const rows = [
      ['trojan://pw@h.example:1?sni=a@b.example:9/x#n@m:2/3', 'pw', 'h.example', 1, 'a@b.example:9/x', 'n@m:2/3'],
      ['trojan://h.example:2?sni=x@y#a@b', '', 'h.example', 2, 'x@y', 'a@b'],
      ['trojan://h.example:3#a?sni=z@w:4', '', 'h.example', 3, 'h.example', 'a?sni=z@w:4'],
      ['trojan://pw@h.example#?sni=z', 'pw', 'h.example', 443, 'h.example', '?sni=z'],
      ['trojan://p@w@[::1]:5/p:th?sni=s@t#n', 'p@w', '::1', 5, 's@t', 'n'],
      ['trojan://p@h.example:7?#', 'p', 'h.example', 7, 'h.example', 'h.example:7'],
    ];
    for (const [link, password, server, port, serverName, name] of rows) {
      const { out, name: got } = S.parseUri(link);
      assert.deepEqual([out.password, out.server, out.server_port, out.tls.server_name, got], [password, server, port, serverName, name], link);
    }
  });

  test('query values: "+" is a space, %2B a "+", the later key wins, keys are case-sensitive', () => {
    const link = 'vless://u@h:1?type=grpc&Type=tcp&type=ws&path=a+b%2Bc&host=x&HOST=y&path=%zz+1';
    // The second path fails to decode and stays as written, its "+" as "%20".
    assertSame(S.parseUri(link).out.transport, { type: 'ws', path: '%zz%201', headers: { Host: 'x' } });
    const keyOnly = S.parseUri('vless://u@h:1?security=tls&&alpn&sni=&allowInsecure=yes&x%3Dy=1').out.tls;
    assertSame(keyOnly, { enabled: true, server_name: 'h', insecure: true });
  });

  test('lines that are no link give no result', () => {
    for (const line of [
      '',
      '   ',
      'just some text',
      '# comment',
      '//host:1',
      '://host:1',
      'vl ess://u@h:1',
      'vless:/u@h:1',
      'trojan://pw@h:1#name\u2028more', // a line terminator inside the name
      'trojan://pw@h:1#name\rmore',
    ]) {
      assert.equal(S.parseUri(line), null, JSON.stringify(line));
    }
  });

  test('other schemes and transports are reported as unsupported, in lower case for schemes', () => {
    assertSame(S.parseUri('SOCKS5://u:p@h:1080#S'), { unsupported: 'socks5', name: 'S' });
    assertSame(S.parseUri('wireguard://k@h:51820'), { unsupported: 'wireguard', name: 'h:51820' });
    assertSame(S.parseUri('vless://u@h:1?type=xhttp#X'), { unsupported: 'xhttp', name: 'X' });
    assertSame(S.parseUri('vless://u@h:1?net=XHTTP#X'), { unsupported: 'XHTTP', name: 'X' });
    assertSame(S.parseUri('trojan://p@h:1?type=kcp'), { unsupported: 'kcp', name: 'h:1' });
    assertSame(S.parseUri('trojan://p@h:1?type=&net=quic#Q'), { unsupported: 'quic', name: 'Q' });
  });
});

describe('TLS records', () => {
  const tlsOf = (link) => S.parseUri(link).out.tls;
  test('vless takes TLS only from security tls, reality or xtls', () => {
    assert.equal(tlsOf('vless://u@h:1'), undefined);
    assert.equal(tlsOf('vless://u@h:1?security=none'), undefined);
    assertSame(tlsOf('vless://u@h:1?security=XTLS'), { enabled: true, server_name: 'h' });
  });

  test('trojan has TLS unless security is exactly "none"', () => {
    assert.equal(tlsOf('trojan://p@h:1?security=none'), undefined);
    assertSame(tlsOf('trojan://p@h:1?security=NONE'), { enabled: true, server_name: 'h' });
    assertSame(tlsOf('trojan://p@h:1?security='), { enabled: true, server_name: 'h' });
  });

  test('server name: sni, then peer, then host, then the server', () => {
    assert.equal(tlsOf('trojan://p@srv:1?host=hh&peer=pp&sni=ss').server_name, 'ss');
    assert.equal(tlsOf('trojan://p@srv:1?host=hh&peer=pp&sni=').server_name, 'pp');
    assert.equal(tlsOf('trojan://p@srv:1?host=hh').server_name, 'hh');
  });

  test('insecure, alpn and fingerprint', () => {
    assertSame(tlsOf('trojan://p@h:1?insecure=1&alpn=h2,%20http/1.1,,&fp=firefox'), {
      enabled: true,
      server_name: 'h',
      insecure: true,
      alpn: ['h2', 'http/1.1'],
      utls: { enabled: true, fingerprint: 'firefox' },
    });
    // Only "1", "true" and "yes" switch verification off.
    assert.equal(tlsOf('trojan://p@h:1?allowInsecure=TRUE&insecure=0').insecure, undefined);
  });

  test('REALITY brings uTLS, "chrome" unless a fingerprint is named', () => {
    const link = 'vless://u@h:443?security=reality&pbk=KEY&sid=ab12&sni=www.example.com&flow=xtls-rprx-vision';
    assertSame(S.parseUri(link).out, {
      type: 'vless',
      server: 'h',
      server_port: 443,
      uuid: 'u',
      flow: 'xtls-rprx-vision',
      tls: {
        enabled: true,
        server_name: 'www.example.com',
        utls: { enabled: true, fingerprint: 'chrome' },
        reality: { enabled: true, public_key: 'KEY', short_id: 'ab12' },
      },
    });
    assertSame(tlsOf('vless://u@h:1?security=Reality&fp=safari').utls, { enabled: true, fingerprint: 'safari' });
    assertSame(tlsOf('vless://u@h:1?security=reality').reality, { enabled: true, public_key: '', short_id: '' });
  });
});

describe('transports', () => {
  const transportOf = (query) => S.parseUri('vless://u@h:1?' + query).out.transport;
  test('table', () => {
    const rows = [
      ['', undefined],
      ['type=tcp', undefined],
      ['type=RAW&headerType=none', undefined],
      ['type=tcp&headerType=http&host=a.com,b.com&path=%2Fp', { type: 'http', host: ['a.com', 'b.com'], path: '/p' }],
      ['type=tcp&headerType=HTTP', undefined],
      ['type=ws', { type: 'ws', path: '/' }],
      ['type=WS&host=cdn&path=/w', { type: 'ws', path: '/w', headers: { Host: 'cdn' } }],
      ['type=grpc&serviceName=svc&path=p', { type: 'grpc', service_name: 'svc' }],
      ['type=grpc&path=p', { type: 'grpc', service_name: 'p' }],
      ['type=grpc', { type: 'grpc', service_name: '' }],
      ['type=httpupgrade', { type: 'httpupgrade', path: '/', host: '' }],
      ['net=httpupgrade&host=x&path=/u', { type: 'httpupgrade', path: '/u', host: 'x' }],
      ['type=h2&host=a', { type: 'http', host: ['a'], path: '/' }],
      ['type=http', { type: 'http', host: [], path: '/' }],
    ];
    for (const [query, expected] of rows) assertSame(transportOf(query), expected, query);
  });
});

describe('hysteria2', () => {
  table([
    [
      'hy2://pa:ss@h.example:8443?obfs=salamander&obfs-password=ob&mport=20000-30000,%20443&sni=s.example#HY',
      {
        name: 'HY',
        out: {
          type: 'hysteria2',
          server: 'h.example',
          server_port: 8443,
          password: 'pa:ss',
          tls: { enabled: true, server_name: 's.example' },
          obfs: { type: 'salamander', password: 'ob' },
          server_ports: ['20000:30000', '443:443'],
          hop_interval: '30s',
        },
      },
    ],
    [
      'hysteria2://h.example?obfs=none&mport=&ports=1000-2000-3000&upmbps=50&downmbps=1e2&insecure=1',
      {
        name: 'h.example:443',
        out: {
          type: 'hysteria2',
          server: 'h.example',
          server_port: 443,
          password: '',
          tls: { enabled: true, server_name: 'h.example', insecure: true },
          server_ports: ['1000:2000-3000'],
          hop_interval: '30s',
          up_mbps: 50,
          down_mbps: 100,
        },
      },
    ],
    [
      'hy2://p@h:1?obfs=salamander&upmbps=fast',
      {
        name: 'h:1',
        out: {
          type: 'hysteria2',
          server: 'h',
          server_port: 1,
          password: 'p',
          tls: { enabled: true, server_name: 'h' },
          obfs: { type: 'salamander', password: '' },
          up_mbps: NaN, // written as null once stored
        },
      },
    ],
  ]);
});

describe('shadowsocks', () => {
  const expected = (server, name) => ({
    name: name,
    out: { type: 'shadowsocks', server: server, server_port: 8388, method: 'aes-256-gcm', password: 'pa:ss@word' },
  });
  table([
    ['ss://' + b64url('aes-256-gcm:pa:ss@word') + '@ss.example:8388#SS', expected('ss.example', 'SS')],
    ['ss://' + encodeURIComponent(b64('aes-256-gcm:pa:ss@word')) + '@ss.example:8388#SS', expected('ss.example', 'SS')],
    ['ss://aes-256-gcm:pa%3Ass%40word@10.0.0.1:8388/?plugin=obfs-local#SS', expected('10.0.0.1', 'SS')],
    ['ss://' + b64('aes-256-gcm:pa:ss@word@ss.example:8388') + '#SS', expected('ss.example', 'SS')],
    ['ss://' + b64url('aes-256-gcm:pa:ss@word@10.0.0.1:8388'), expected('10.0.0.1', '10.0.0.1:8388')],
    // The core cannot dial an IPv6 host with its brackets.
    ['ss://' + b64('aes-256-gcm:pa:ss@word@[::1]:8388'), expected('::1', '::1:8388')], // named like the other forms name it
  ]);

  test('links that do not decode give no result', () => {
    for (const link of [
      'ss://!!!@h:1#bad-base64',
      'ss://' + b64('no-colon-inside') + '@h:1', // a decoded userinfo without method ":" password
      'ss://' + b64('aes-256-gcm:pw@h:port'), // no digits after the last ":"
      'ss://' + b64(':pw@h:1'), // no method
      'ss://' + b64('m:pw@:1'), // no host
      'ss://' + b64('m:pw@h:1') + '?plugin=x', // the whole-link payload runs to "#"
      'ss://' + b64('m:p\nw@h:1'),
      'ss://' + b64('m:pw-h-1'),
      'ss://',
    ]) {
      assert.equal(S.parseUri(link), null, link);
    }
  });
});

describe('tuic', () => {
  table([
    [
      'tuic://uuid-1:pass:extra:more@t.example:443?congestion_control=cubic&alpn=h3#T',
      {
        name: 'T',
        out: {
          type: 'tuic',
          server: 't.example',
          server_port: 443,
          uuid: 'uuid-1',
          password: 'pass',
          congestion_control: 'cubic',
          tls: { enabled: true, server_name: 't.example', alpn: ['h3'] },
        },
      },
    ],
    [
      'tuic://uuid-1@t.example',
      {
        name: 't.example:443',
        out: {
          type: 'tuic',
          server: 't.example',
          server_port: 443,
          uuid: 'uuid-1',
          congestion_control: 'bbr',
          tls: { enabled: true, server_name: 't.example' },
        },
      },
    ],
  ]);
});

describe('vmess', () => {
  const base = { v: '2', ps: 'VM', add: 'v.example', port: '443', id: 'uuid-1', aid: '0', scy: 'auto', net: 'tcp' };

  table([
    [
      vmess({ ...base, net: 'ws', host: 'cdn.example', path: '/ws', tls: 'tls', sni: 'sni.example', alpn: 'h2,http/1.1', fp: 'chrome' }),
      {
        name: 'VM',
        out: {
          type: 'vmess',
          server: 'v.example',
          server_port: 443,
          uuid: 'uuid-1',
          alter_id: 0,
          security: 'auto',
          tls: {
            enabled: true,
            server_name: 'sni.example',
            alpn: ['h2', 'http/1.1'],
            utls: { enabled: true, fingerprint: 'chrome' },
          },
          transport: { type: 'ws', path: '/ws', headers: { Host: 'cdn.example' } },
        },
      },
    ],
    [
      vmess({ ...base, net: 'grpc', path: 'svc', port: 8443, aid: 2, scy: '' }),
      {
        name: 'VM',
        out: {
          type: 'vmess',
          server: 'v.example',
          server_port: 8443,
          uuid: 'uuid-1',
          alter_id: 2,
          security: 'auto',
          transport: { type: 'grpc', service_name: 'svc' },
        },
      },
    ],
    [
      vmess({ ps: '', add: 'v.example', port: ' 8080 ', aid: 'x', id: 'u', type: 'http', host: 'a,b', scy: 'none' }),
      {
        name: 'v.example',
        out: {
          type: 'vmess',
          server: 'v.example',
          server_port: 8080,
          uuid: 'u',
          alter_id: 0,
          security: 'none',
          transport: { type: 'http', host: ['a', 'b'], path: '/' },
        },
      },
    ],
    // Neither ps nor add: no name and no server; nothing without a value is written.
    [vmess({ port: 0, tls: '' }), { out: { type: 'vmess', server_port: 443, alter_id: 0, security: 'auto' } }],
    // URL-safe Base64 without padding.
    [
      'vmess://' + b64url(JSON.stringify({ ps: 'Ω', add: 'h', port: 1, id: 'u' })),
      { name: 'Ω', out: { type: 'vmess', server: 'h', server_port: 1, uuid: 'u', alter_id: 0, security: 'auto' } },
    ],
    [
      'VMess://' + b64(JSON.stringify({ ps: 'X', add: 'h', net: 'xhttp' })),
      { unsupported: 'xhttp', name: 'X' },
    ],
    [vmess({ net: 'quic' }), { unsupported: 'quic' }],
  ]);

  test('tls "none" or empty means no TLS, any other given value means TLS', () => {
    const tlsOf = (tls) => S.parseUri(vmess({ ...base, tls })).out.tls;
    for (const off of ['none', '', null, false, 0, undefined]) assert.equal(tlsOf(off), undefined, String(off));
    for (const on of ['tls', 'TLS', 'None', 'reality', true, 1, []]) {
      assertSame(tlsOf(on), { enabled: true, server_name: 'v.example' }, JSON.stringify(on));
    }
  });

  test('alpn may be a JSON list', () => {
    const tls = S.parseUri(vmess({ ...base, tls: 'tls', alpn: ['h2', ' h3 ', ''] })).out.tls;
    assertSame(tls.alpn, ['h2', 'h3']);
  });

  test('fields that are not texts do not break the link', () => {
    assert.equal(S.parseUri(vmess({ ...base, ps: 7 })).name, '7');
    assert.equal(S.parseUri(vmess({ ...base, ps: { x: 1 } })).name, 'v.example');
    assertSame(S.parseUri(vmess({ ps: ['a'], add: null, net: 7 })), { unsupported: '7' });
    assert.equal(S.parseUri(vmess({ ...base, net: { x: 1 }, port: true })).out.server_port, 443);
  });

  test('payloads that are not a JSON object, or not Base64, give no result', () => {
    for (const link of [
      'vmess://' + b64('null'),
      'vmess://' + b64('42'),
      'vmess://' + b64('"text"'),
      'vmess://' + b64('[{"add":"h"}]'),
      'vmess://' + b64('{"add":'),
      'vmess://' + b64('not json'),
      'vmess://' + b64(JSON.stringify(base)) + '#name', // "#" is not Base64
      'vmess://',
      'vmess://%%%',
    ]) {
      assert.equal(S.parseUri(link), null, link);
    }
  });
});
