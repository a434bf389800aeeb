'use strict';
// Prints, one per line, the core configurations the page builds (ui/sub.js, BolkSub.buildConfig)
// from a subscription with every scheme, in both modes, with and without direct routing of
// Russian sites, exactly as the page hands them to `connect` (JSON.stringify).
const { loadBolkSub, b64 } = require('../model/load.js');

const S = loadBolkSub();
const vmess = (payload) => 'vmess://' + b64(JSON.stringify(payload));
const REALITY_KEY = Buffer.alloc(32, 7).toString('base64url');

const SUBSCRIPTION = [
  'vless://0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f1@fi.example.com:443?security=reality&pbk=' + REALITY_KEY +
    '&sid=0123456789abcdef&flow=xtls-rprx-vision&type=tcp&sni=www.example.com&fp=chrome#🇫🇮 Хельсинки',
  'vless://0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f2@nl.example.com:8443?security=tls&type=ws&host=cdn.example.com' +
    '&path=%2Fws%3Fed%3D2048#🇳🇱 Amsterdam',
  'trojan://secret@[2001:db8::1]:443#auto',
  vmess({ v: '2', ps: 'VMess gRPC', add: 'vm.example.com', port: '443', id: '0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fa', net: 'grpc', path: 'grpc-svc', tls: 'tls' }),
  'hy2://pass:word@hy.example.com:443?obfs=salamander&obfs-password=ob&mport=20000-30000,443&sni=hy.example.com#USA',
  'ss://' + b64('chacha20-ietf-poly1305:pa:ss@word') + '@ss.example.com:8388#🇷🇺 Москва',
  'tuic://0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fb:tuic-pass@tu.example.com:443?alpn=h3&sni=tu.example.com#Turkey',
].join('\n');

const sub = S.parseSubscription({ status: 200, body: SUBSCRIPTION });
if (sub.servers.length !== 7) throw new Error('expected 7 servers, got ' + sub.servers.length);
for (const mode of ['proxy', 'tun']) {
  for (const ruDirect of [false, true]) {
    process.stdout.write(JSON.stringify(S.buildConfig(sub.servers, { mode, ruDirect, selected: 'USA' })) + '\n');
  }
}
