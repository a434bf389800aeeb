'use strict';
// The 10 MiB subscription bodies the model's benchmark times and its
// differential checker compares: about 40,000 realistic links of every scheme
// the model reads, from a fixed seed, so every run sees the same text.
const { rng, b64 } = require('../tests/model/load.js');

const MIB = 1024 * 1024;

function bodyMaker(seed = 2024) {
  const next = rng(seed);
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

  // Lines joined by CRLF up to `limit` characters.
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
  return { makeBody, hex };
}

// The two bodies the benchmark times: 10 MiB of links, and links whose Base64
// form is 10 MiB.
function benchBodies(maker = bodyMaker()) {
  const plain = maker.makeBody(10 * MIB);
  const encoded = maker.makeBody(Math.floor((10 * MIB * 3) / 4) - 4);
  encoded.body = b64(encoded.body);
  return { plain, encoded };
}

module.exports = { MIB, bodyMaker, benchBodies };
