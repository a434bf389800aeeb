'use strict';
// Figures for the page's model (ui/sub.js), loaded the way the tests load it.
// Not a test: it prints times and asserts nothing.
//   node bench/model-bench.js
// Goals: parseSubscription of a 10 MiB body of about 40,000 mixed links within
// 2x the floor measured beside it (JSON.parse of a 10 MiB JSON array of 120,000
// small records, the cheapest way this process can turn 10 MiB of text into
// objects); buildConfig for 5,000 servers under 20 ms. The machine is shared,
// so the rounds alternate floor and model and the ratio is the figure to read.
// The model gets the host's TextDecoder and atob, as it does in the webview;
// the figure without them (the script's own decoders) is printed on its own
// line for the Base64 body.
const os = require('node:os');
const { loadBolkSub } = require('../tests/model/load.js');
const { MIB, bodyMaker, benchBodies } = require('./model-bodies.js');

const S = loadBolkSub({ TextDecoder, atob });
const maker = bodyMaker();
const { hex, makeBody } = maker;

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

const { plain, encoded } = benchBodies(maker);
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
    label: `parseSubscription, Base64 body, the script's own decoders`,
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
