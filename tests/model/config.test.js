'use strict';
// Servers and options to the core's configuration document.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadBolkSub, plain, assertSame } = require('./load.js');

const S = loadBolkSub();

const servers = (names) =>
  S.parseSubscription({
    body: names.map((n, i) => 'trojan://pw@s' + i + '.example:443#' + encodeURIComponent(n)).join('\n'),
  }).servers;

const outboundTags = (config) => plain(config).outbounds.map((o) => o.tag);
const group = (config, tag) => plain(config).outbounds.find((o) => o.tag === tag);

describe('the document', () => {
  test('default options: the whole document, key for key', () => {
    const list = servers(['🇫🇮 Helsinki']);
    assertSame(S.buildConfig(list), {
      log: { level: 'info', timestamp: true },
      dns: {
        servers: [
          { tag: 'remote', address: 'https://1.1.1.1/dns-query', detour: 'proxy' },
          { tag: 'local', address: 'local', detour: 'direct' },
        ],
        rules: [{ outbound: 'any', server: 'local' }],
        final: 'remote',
        strategy: 'ipv4_only',
      },
      inbounds: [
        { type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: 17890, set_system_proxy: true },
      ],
      outbounds: [
        {
          type: 'selector',
          tag: 'proxy',
          outbounds: ['auto', '🇫🇮 Helsinki'],
          default: 'auto',
          interrupt_exist_connections: true,
        },
        {
          type: 'urltest',
          tag: 'auto',
          outbounds: ['🇫🇮 Helsinki'],
          url: 'https://www.gstatic.com/generate_204',
          interval: '3m',
          tolerance: 80,
        },
        {
          type: 'trojan',
          server: 's0.example',
          server_port: 443,
          password: 'pw',
          tls: { enabled: true, server_name: 's0.example' },
          tag: '🇫🇮 Helsinki',
        },
        { type: 'direct', tag: 'direct' },
      ],
      route: {
        rules: [
          { action: 'sniff' },
          { protocol: 'dns', action: 'hijack-dns' },
          { ip_is_private: true, outbound: 'direct' },
        ],
        final: 'proxy',
        auto_detect_interface: true,
      },
      experimental: {
        clash_api: { external_controller: '127.0.0.1:17891' },
        cache_file: { enabled: true },
      },
    });
  });

  test('TUN mode and Russian direct routes', () => {
    const config = plain(S.buildConfig(servers(['A']), { mode: 'tun', ruDirect: true }));
    assertSame(config.inbounds, [
      {
        type: 'tun',
        tag: 'tun-in',
        address: ['172.19.0.1/30'],
        mtu: 9000,
        auto_route: true,
        strict_route: true,
        stack: 'system',
      },
    ]);
    assertSame(config.route, {
      rules: [
        { action: 'sniff' },
        { protocol: 'dns', action: 'hijack-dns' },
        { ip_is_private: true, outbound: 'direct' },
        { domain_suffix: ['ru', 'xn--p1ai', 'su', 'moscow', 'xn--80adxhks'], outbound: 'direct' },
        { rule_set: ['geoip-ru'], outbound: 'direct' },
      ],
      final: 'proxy',
      auto_detect_interface: true,
      rule_set: [
        {
          tag: 'geoip-ru',
          type: 'remote',
          format: 'binary',
          url: 'https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set/geoip-ru.srs',
          download_detour: 'proxy',
          update_interval: '7d',
        },
      ],
    });
  });

  test('only mode "tun" and ruDirect true switch', () => {
    for (const options of [undefined, null, {}, { mode: 'proxy' }, { mode: 'TUN' }, { mode: 'tun ' }]) {
      assert.equal(plain(S.buildConfig([], options)).inbounds[0].type, 'mixed', JSON.stringify(options));
    }
    for (const ruDirect of [undefined, false, 'true', 1]) {
      const route = plain(S.buildConfig([], { ruDirect })).route;
      assert.deepEqual(Object.keys(route), ['rules', 'final', 'auto_detect_interface'], String(ruDirect));
      assert.equal(route.rules.length, 3);
    }
  });

  test('published constants and the check address agree with the document', () => {
    assert.equal(S.PROXY_PORT, 17890);
    assert.equal(S.CLASH_PORT, 17891);
    const config = plain(S.buildConfig([]));
    assert.equal(config.inbounds[0].listen_port, S.PROXY_PORT);
    assert.equal(config.experimental.clash_api.external_controller, '127.0.0.1:' + S.CLASH_PORT);
    assert.equal(group(config, 'auto').url, S.TEST_URL);
  });

  test('every call builds a fresh document', () => {
    const list = servers(['A']);
    const a = S.buildConfig(list, { ruDirect: true });
    a.route.rules.push('changed');
    a.outbounds[0].outbounds.push('changed');
    assert.equal(S.buildConfig(list, { ruDirect: true }).route.rules.length, 5);
    assertSame(S.buildConfig(list).outbounds[0].outbounds, ['auto', 'A']);
  });
});

describe('groups', () => {
  test('the automatic group leaves Russian servers out', () => {
    const config = S.buildConfig(servers(['🇫🇮 A', 'Нидерланды', '🇷🇺 B', 'Москва RU', 'Россия', 'Unknown']));
    assert.deepEqual(group(config, 'proxy').outbounds, ['auto', '🇫🇮 A', 'Нидерланды', '🇷🇺 B', 'Москва RU', 'Россия', 'Unknown']);
    assert.deepEqual(group(config, 'auto').outbounds, ['🇫🇮 A', 'Нидерланды', 'Unknown']);
  });

  test('all Russian or none Russian: every server is a member', () => {
    assert.deepEqual(group(S.buildConfig(servers(['🇷🇺 A', 'Russia B'])), 'auto').outbounds, ['🇷🇺 A', 'Russia B']);
    assert.deepEqual(group(S.buildConfig(servers(['DE', 'NL'])), 'auto').outbounds, ['DE', 'NL']);
  });

  test('the selector default', () => {
    const list = servers(['A', 'B']);
    const rows = [
      [undefined, 'auto'],
      ['', 'auto'],
      ['gone', 'auto'],
      ['a', 'auto'], // exact comparison
      [42, 'auto'],
      ['auto', 'auto'],
      ['B', 'B'],
    ];
    for (const [selected, expected] of rows) {
      const proxy = group(S.buildConfig(list, { selected }), 'proxy');
      assert.equal(proxy.default, expected, String(selected));
      assert.deepEqual(proxy.outbounds, ['auto', 'A', 'B']);
    }
  });

  test('stored outbounds stand unchanged between the groups and the direct outbound', () => {
    const list = plain(S.parseSubscription({ body: 'hy2://p@h:1?upmbps=x#H\ntrojan://p@t:2#T' }).servers);
    const config = plain(S.buildConfig(list));
    assertSame(
      config.outbounds.slice(2),
      list.map((s) => s.out).concat([{ type: 'direct', tag: 'direct' }]),
    );
    for (const out of config.outbounds.slice(2, -1)) assert.equal(Object.keys(out).pop(), 'tag');
  });

  test('no servers: a selector over "auto" alone and an empty automatic group', () => {
    for (const list of [[], undefined, null, 'nonsense']) {
      const config = S.buildConfig(list);
      assert.deepEqual(outboundTags(config), ['proxy', 'auto', 'direct']);
      assert.deepEqual(group(config, 'proxy').outbounds, ['auto']);
      assert.deepEqual(group(config, 'auto').outbounds, []);
    }
  });

  test('servers named like the fixed outbounds never collide with them', () => {
    const config = S.buildConfig(servers(['auto', 'proxy', 'direct']), { selected: 'auto 2' });
    const tags = outboundTags(config);
    assert.equal(new Set(tags).size, tags.length);
    assert.deepEqual(tags, ['proxy', 'auto', 'auto 2', 'proxy 2', 'direct 2', 'direct']);
    assert.equal(group(config, 'proxy').default, 'auto 2');
  });
});
