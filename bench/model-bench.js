'use strict';
// Figures for the page's model (ui/sub.js), loaded the way the tests load it.
// Not a test: it prints times and asserts nothing.
//   node bench/model-bench.js
// Goals: parseSubscription of a 10 MiB body of about 40,000 mixed links within
// 2x the floor measured beside it (JSON.parse of a 10 MiB JSON array of 120,000
// small records, the cheapest way this process can turn 10 MiB of text into
// objects); buildConfig for 5,000 servers under 20 ms. The machine is shared,
// so the rounds alternate floor and model and the ratio is the figure to read.
// The model gets the host's TextDecoder, as it does in the webview; the
// fallback decoder's figure is printed on its own line for the Base64 body.
const os = require('node:os');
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

const ms = (v) => v.toFixed(v < 10 ? 2 : 1) + ' ms';
const load = () => os.loadavg().map((v) => v.toFixed(2)).join(' ');

function summary(times) {
  const t = times.slice().sort((a, b) => a - b);
  return { min: t[0], median: t[t.length >> 1] };
}

function timed(fn) {
  const t = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - t) / 1e6;
}

function row(label, { min, median }, extra) {
  console.log(label.padEnd(62) + ' min ' + ms(min).padStart(10) + '   median ' + ms(median).padStart(10) + (extra || ''));
}

function measure(label, runs, fn) {
  for (let i = 0; i < 2; i++) fn(); // warm-up
  const times = [];
  for (let i = 0; i < runs; i++) times.push(timed(fn));
  row(label, summary(times));
}

// The floor: a JSON array of 120,000 small records, their notes padded so the
// text is 10 MiB (about 87 bytes a record).
function floorText() {
  const records = [];
  for (let i = 0; i < 120000; i++) {
    records.push({ id: i, name: 's' + i, host: 'h' + i + '.example', port: 443 + (i % 7), note: '' });
  }
  const pad = Math.floor((10 * MIB - JSON.stringify(records).length) / records.length);
  for (const r of records) r.note = hex(Math.max(pad, 0));
  return JSON.stringify(records);
}

const plain = makeBody(10 * MIB);
const encoded = makeBody(Math.floor((10 * MIB * 3) / 4) - 4);
encoded.body = b64(encoded.body);
const floor = floorText();
const headers = { 'subscription-userinfo': 'upload=1; download=2; total=3; expire=4' };
console.log('node ' + process.version + ', ' + process.arch + ', ' + os.cpus().length + ' CPUs, load average ' + load());

const ROUNDS = 9;
const cases = [
  { label: `JSON.parse (floor), ${(floor.length / MIB).toFixed(2)} MiB, 120000 records`, fn: () => JSON.parse(floor) },
];
for (const [what, { body, links }] of [['plain', plain], ['Base64', encoded]]) {
  const servers = S.parseSubscription({ body }).servers.length;
  const mib = (Buffer.byteLength(body) / MIB).toFixed(2);
  cases.push({
    label: `parseSubscription, ${what} body ${mib} MiB, ${links} links (${servers} servers)`,
    fn: () => S.parseSubscription({ body, headers }),
  });
}
{
  const own = loadBolkSub({});
  const { body } = encoded;
  cases.push({
    label: `parseSubscription, Base64 body, the script's own UTF-8 decoder`,
    fn: () => own.parseSubscription({ body, headers }),
  });
}
for (const c of cases) {
  c.times = [];
  for (let i = 0; i < 2; i++) c.fn(); // warm-up
}
for (let r = 0; r < ROUNDS; r++) for (const c of cases) c.times.push(timed(c.fn));
const base = summary(cases[0].times);
for (const c of cases) {
  const s = summary(c.times);
  const ratio = c === cases[0] ? '' : `   ${(s.min / base.min).toFixed(2)}x / ${(s.median / base.median).toFixed(2)}x floor`;
  row(c.label, s, ratio);
}
console.log('load average after ' + ROUNDS + ' rounds: ' + load());

const five = S.parseSubscription({ body: makeBody(10 * MIB).body }).servers.slice(0, 5000);
measure(`buildConfig, ${five.length} servers, proxy mode`, 25, () => S.buildConfig(five, { selected: five[100].tag }));
measure(`buildConfig, ${five.length} servers, TUN mode + ruDirect`, 25, () => S.buildConfig(five, { mode: 'tun', ruDirect: true }));
measure(`buildConfig + JSON.stringify, ${five.length} servers`, 25, () => JSON.stringify(S.buildConfig(five)));
