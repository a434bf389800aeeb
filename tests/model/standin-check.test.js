'use strict';
// Configurations the model builds must pass the core's own check. The core is
// replaced here by the project's stand-in, which refuses what the core would
// refuse (duplicate tags, missing group members, bad REALITY keys, ...). It
// runs `sing-box check -c <file>`: exit 0 and silence, or one FATAL line and
// exit 1. The path comes from BOLK_STANDIN_CORE; without it this file is skipped.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { loadBolkSub, b64 } = require('./load.js');

const CORE = process.env.BOLK_STANDIN_CORE;

const S = loadBolkSub();
const vmess = (payload) => 'vmess://' + b64(JSON.stringify(payload));
const REALITY_KEY = Buffer.alloc(32, 7).toString('base64url'); // 43 characters, unpadded

// Every scheme and transport, TLS and REALITY, obfuscation and port hopping,
// names that need numbering or collide with the fixed outbounds, Russian
// servers, and links the model skips.
const SUBSCRIPTION = [
  'vless://0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f1@fi.example.com:443?security=reality&pbk=' + REALITY_KEY +
    '&sid=0123456789abcdef&flow=xtls-rprx-vision&type=tcp&sni=www.example.com&fp=chrome#🇫🇮 Хельсинки',
  'vless://0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f2@nl.example.com:8443?security=tls&type=ws&host=cdn.example.com' +
    '&path=%2Fws%3Fed%3D2048&alpn=h2,http/1.1&allowInsecure=1#🇳🇱 Amsterdam',
  'vless://0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f3@de.example.com:443?security=tls&type=grpc&serviceName=svc#Germany',
  'vless://0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f4@de.example.com:443?type=httpupgrade&host=up.example.com&path=/up#Germany',
  'vless://0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f5@de.example.com:443?security=tls&type=h2&host=a.example.com,b.example.com#Germany',
  'vless://0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f6@de.example.com:80?type=tcp&headerType=http&host=h.example.com&path=/x#HTTP',
  'trojan://secret@[2001:db8::1]:443#auto',
  'trojan://secret@tr.example.com:443?security=none&type=ws&path=/t#proxy',
  'trojan://secret@tr.example.com:443?type=grpc&serviceName=g&sni=sni.example.com&fp=firefox#direct',
  vmess({ v: '2', ps: 'VMess WS', add: 'vm.example.com', port: '443', id: '0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f7', aid: '0', net: 'ws', host: 'vm.example.com', path: '/vm', tls: 'tls', sni: 'vm.example.com', alpn: 'h2' }),
  vmess({ v: '2', ps: 'VMess TCP', add: '203.0.113.7', port: 10086, id: '0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f8', aid: 0, scy: 'aes-128-gcm', net: 'tcp', tls: 'none' }),
  vmess({ v: '2', ps: 'VMess H2', add: 'vm.example.com', port: '443', id: '0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9', net: 'h2', host: 'vm.example.com', path: '/h2', tls: 'tls' }),
  vmess({ v: '2', ps: 'VMess gRPC', add: 'vm.example.com', port: '443', id: '0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fa', net: 'grpc', path: 'grpc-svc', tls: 'tls', fp: 'chrome' }),
  'hy2://pass:word@hy.example.com:443?obfs=salamander&obfs-password=ob&mport=20000-30000,443&sni=hy.example.com#USA',
  'hysteria2://pw@hy.example.com:8443?insecure=1&ports=40000-41000&upmbps=50&downmbps=200#🇺🇸 USA',
  'ss://' + b64('chacha20-ietf-poly1305:pa:ss@word') + '@ss.example.com:8388#🇷🇺 Москва',
  'ss://aes-256-gcm:plain-password@198.51.100.4:8388#Россия',
  'ss://' + b64('aes-128-gcm:whole-link@ss.example.com:8389') + '#Kazakhstan',
  'tuic://0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fb:tuic-pass@tu.example.com:443?congestion_control=cubic&alpn=h3&sni=tu.example.com#Turkey',
  'vless://0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fc@x.example.com:443?type=xhttp&security=tls#Skipped',
  'socks://user:pass@socks.example.com:1080#Skipped',
  'not a link at all',
].join('\r\n');

if (!CORE) {
  test('configurations pass the core check', {
    skip: 'BOLK_STANDIN_CORE is not set: no stand-in core to check the configurations with',
  });
} else {
  describe('configurations pass the core check', () => checkAll());
}

function checkAll() {
  let dir;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bolk-model-check-'));
  });
  after(() => {
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  function check(config, name) {
    // The page hands the core compact JSON in the document's own key order.
    const file = path.join(dir, name + '.json');
    fs.writeFileSync(file, JSON.stringify(config));
    const run = spawnSync(CORE, ['check', '-c', file], { encoding: 'utf8', timeout: 30000 });
    assert.equal(run.error, undefined, 'the stand-in core did not run: ' + run.error);
    assert.equal(run.status, 0, name + ': ' + (run.stderr + run.stdout).trim());
    assert.equal(run.stdout + run.stderr, '', name + ': the check prints nothing');
  }

  const sub = S.parseSubscription({ status: 200, body: SUBSCRIPTION });

  test('the subscription holds every scheme and the expected tags', () => {
    const types = new Set(Array.from(sub.servers, (s) => s.type));
    assert.deepEqual([...types].sort(), ['hysteria2', 'shadowsocks', 'trojan', 'tuic', 'vless', 'vmess']);
    const tags = Array.from(sub.servers, (s) => s.tag);
    for (const tag of ['auto 2', 'proxy 2', 'direct 2', 'Germany', 'Germany 2', 'Germany 3']) assert.ok(tags.includes(tag), tag);
    assert.equal(sub.skipped.length, 2);
  });

  const selections = [undefined, 'auto', 'Germany 2', 'auto 2'];
  for (const mode of ['proxy', 'tun']) {
    for (const ruDirect of [false, true]) {
      for (const selected of selections) {
        const name = `${mode}-${ruDirect ? 'ru-direct' : 'all-proxy'}-${selected === undefined ? 'none' : selected.replace(/ /g, '_')}`;
        test(name, () => check(S.buildConfig(sub.servers, { mode, ruDirect, selected }), name));
      }
    }
  }

  test('only Russian servers', () => {
    const russian = sub.servers.filter((s) => S.isRussian(s.tag));
    assert.equal(russian.length, 2);
    check(S.buildConfig(russian, { selected: russian[1].tag, ruDirect: true }), 'russian-only');
  });

  test('the configuration survives the page\'s storage of the subscription', () => {
    const stored = JSON.parse(JSON.stringify(sub));
    check(S.buildConfig(stored.servers, { mode: 'tun', ruDirect: true, selected: 'USA' }), 'from-storage');
  });
}
