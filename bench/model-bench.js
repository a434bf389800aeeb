'use strict';
// Figures for the page's model (ui/sub.js), loaded the way the tests load it.
// Not a test: it prints times and asserts nothing.
//   node bench/model-bench.js
// Goals: parseSubscription of a 10 MiB body of about 40,000 mixed links under
// 0.5 s; buildConfig for 5,000 servers under 20 ms.
const { loadBolkSub, rng, b64 } = require('../tests/model/load.js');

const S = loadBolkSub();
const MIB = 1024 * 1024;
const next = rng(2024);

const pick = (list) => list[Math.floor(next() * list.length)];
const hex = (n) => Array.from({ length: n }, () => Math.floor(next() * 16).toString(16)).join('');
const uuid = () => [hex(8), hex(4), '4' + hex(3), '8' + hex(3), hex(12)].join('-');
const NAMES = ['🇫🇮 Финляндия', '🇳🇱 Нидерланды', '🇷🇺 Москва', '🇩🇪 Germany', 'USA West', 'Kazakhstan Алматы', 'Турция'];
const name = (i) => encodeURIComponent(pick(NAMES) + ' ' + (i % 50) + ' | ' + 'premium'.repeat(1 + (i % 3)));

// Realistic link shapes of about 260 bytes on average.
const MAKERS = [
  (i) =>
    'vless://' + uuid() + '@fi' + i + '.example.com:443?encryption=none&flow=xtls-rprx-vision&security=reality' +
    '&sni=www.microsoft.com&fp=chrome&pbk=' + hex(43) + '&sid=' + hex(8) + '&type=tcp&headerType=none#' + name(i),
  (i) =>
    'vless://' + uuid() + '@cdn' + i + '.example.net:8443?security=tls&type=ws&host=cdn.example.net' +
    '&path=%2F' + hex(24) + '%3Fed%3D2048&alpn=h2%2Chttp%2F1.1#' + name(i),
  (i) => 'trojan://' + hex(32) + '@tr' + i + '.example.org:443?security=tls&type=grpc&serviceName=' + hex(16) + '&sni=tr.example.org#' + name(i),
  (i) =>
    'vmess://' +
    b64(JSON.stringify({ v: '2', ps: decodeURIComponent(name(i)), add: 'vm' + i + '.example.com', port: '443', id: uuid(), aid: '0', scy: 'auto', net: 'ws', type: 'none', host: 'vm.example.com', path: '/' + hex(16), tls: 'tls', sni: 'vm.example.com' })),
  (i) => 'ss://' + b64('chacha20-ietf-poly1305:' + hex(24)) + '@ss' + i + '.example.com:8388#' + name(i),
  (i) => 'hy2://' + hex(24) + '@hy' + i + '.example.com:443?obfs=salamander&obfs-password=' + hex(16) + '&sni=hy.example.com&mport=20000-30000&insecure=0#' + name(i),
  (i) => 'tuic://' + uuid() + ':' + hex(16) + '@tu' + i + '.example.com:443?congestion_control=bbr&alpn=h3&sni=tu.example.com#' + name(i),
  (i) => 'vless://' + uuid() + '@x' + i + '.example.com:443?type=xhttp&security=tls#' + name(i),
];

function makeBody(limit) {
  const lines = [];
  let size = 0;
  for (let i = 0; ; i++) {
    const line = MAKERS[i % MAKERS.length](i);
    if (size + line.length + 2 > limit) break;
    lines.push(line);
    size += line.length + 2;
  }
  return { body: lines.join('\r\n'), links: lines.length };
}

function measure(label, runs, fn) {
  for (let i = 0; i < 2; i++) fn(); // warm-up
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t = process.hrtime.bigint();
    fn();
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  times.sort((a, b) => a - b);
  const ms = (v) => v.toFixed(v < 10 ? 2 : 1) + ' ms';
  console.log(label.padEnd(62) + ' min ' + ms(times[0]).padStart(10) + '   median ' + ms(times[times.length >> 1]).padStart(10));
}

const plain = makeBody(10 * MIB);
const encoded = makeBody(Math.floor((10 * MIB * 3) / 4) - 4);
encoded.body = b64(encoded.body);
console.log('node ' + process.version + ', ' + process.arch);
for (const [what, { body, links }] of [['plain', plain], ['Base64', encoded]]) {
  const servers = S.parseSubscription({ body }).servers.length;
  const mib = (Buffer.byteLength(body) / MIB).toFixed(2);
  measure(`parseSubscription, ${what} body ${mib} MiB, ${links} links (${servers} servers)`, 7, () =>
    S.parseSubscription({ body, headers: { 'subscription-userinfo': 'upload=1; download=2; total=3; expire=4' } }),
  );
}

const five = S.parseSubscription({ body: makeBody(10 * MIB).body }).servers.slice(0, 5000);
measure(`buildConfig, ${five.length} servers, proxy mode`, 25, () => S.buildConfig(five, { selected: five[100].tag }));
measure(`buildConfig, ${five.length} servers, TUN mode + ruDirect`, 25, () => S.buildConfig(five, { mode: 'tun', ruDirect: true }));
measure(`buildConfig + JSON.stringify, ${five.length} servers`, 25, () => JSON.stringify(S.buildConfig(five)));
