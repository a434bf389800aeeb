'use strict';
// The differential checker of the page's model: runs ui/sub.js of a git
// revision and of the working copy side by side over one corpus and prints how
// many results differ, with the first few. A result is the whole value, deep:
// every key in its order, every value (NaN, -0 and undefined included), which
// objects it shares, whether they are frozen; a thrown error counts as a result
// too (its name and text). The working copy's parseSubscription runs also in
// its stepped form (createSubscriptionParser) with budgets of 1 and 7 lines,
// each against the revision's parseSubscription. Each side runs three times:
// with the host's TextDecoder and atob, as in the webview, with TextDecoder
// only (the model's tests), and with neither (the script's own decoders).
//   node bench/model-diff.js <git-rev> [--quick]
// The corpus: the arguments the model's tests pass (recorded by running
// tests/model/*.test.js with bench/model-record.js preloaded), seeded hostile
// links of every scheme, random bodies in every encoding the model reads, and
// the two 10 MiB bodies of bench/model-bench.js. --quick leaves out the test
// recording and the 10 MiB bodies. Exits 1 when anything differs.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vm = require('node:vm');
const v8 = require('node:v8');
const { execFileSync, spawnSync } = require('node:child_process');
const { rng, b64, b64url } = require('../tests/model/load.js');
const { benchBodies } = require('./model-bodies.js');

const ROOT = path.join(__dirname, '..');
const SUB = 'ui/sub.js';
const args = process.argv.slice(2);
const quick = args.includes('--quick');
const rev = args.find((a) => !a.startsWith('--'));
if (!rev) {
  console.error('usage: node bench/model-diff.js <git-rev> [--quick]');
  process.exit(2);
}

function load(source, filename, globals) {
  const context = vm.createContext({ ...globals });
  vm.runInContext(source, context, { filename });
  return context.BolkSub;
}

const oldSource = execFileSync('git', ['show', rev + ':' + SUB], { cwd: ROOT, encoding: 'utf8', maxBuffer: 1 << 26 });
const newSource = fs.readFileSync(path.join(ROOT, SUB), 'utf8');
// The host's decoders as the webview has them, and none (the script's own).
const DECODERS = [
  ['TextDecoder and atob', { TextDecoder, atob }],
  ['TextDecoder', { TextDecoder }],
  ['own decoders', {}],
];
const SIDES = DECODERS.map(([label, globals]) => ({
  label,
  old: load(oldSource, rev + ':' + SUB, globals),
  new: load(newSource, SUB, globals),
}));

// ---------------------------------------------------------------- corpus

const cases = [];
const counts = {};
function add(group, fn, argv) {
  cases.push({ group, fn, args: argv });
  counts[group] = (counts[group] || 0) + 1;
}

// The arguments the tests pass, recorded file by file.
function recordTests() {
  const dir = path.join(ROOT, 'tests', 'model');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'model-diff-'));
  let unserializable = 0;
  try {
    for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.test.js')).sort()) {
      const out = path.join(tmp, file + '.bin');
      const run = spawnSync(process.execPath, ['--require', path.join(__dirname, 'model-record.js'), path.join(dir, file)], {
        cwd: ROOT,
        env: { ...process.env, BOLK_MODEL_RECORD: out },
        encoding: 'utf8',
        maxBuffer: 1 << 26,
      });
      if (run.status !== 0) console.error('warning: ' + file + ' exited with ' + run.status + ' while recording');
      if (!fs.existsSync(out)) continue;
      const rec = v8.deserialize(fs.readFileSync(out));
      unserializable += rec.unserializable;
      for (const bytes of rec.cases) {
        const c = v8.deserialize(bytes);
        add('tests', c.fn, c.args);
      }
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  return unserializable;
}

const next = rng(7);
const pick = (list) => list[Math.floor(next() * list.length)];
const chance = (p) => next() < p;
const int = (n) => Math.floor(next() * n);
const hex = (n) => Array.from({ length: n }, () => int(16).toString(16)).join('');
const uuid = () => [hex(8), hex(4), '4' + hex(3), '8' + hex(3), hex(12)].join('-');

const SCHEMES = [
  'vless', 'vless', 'trojan', 'trojan', 'ss', 'ss', 'hysteria2', 'hy2', 'tuic', 'VLESS', 'Trojan', 'SS', 'Hy2',
  'TUIC', 'socks', 'http', 'wireguard', 'x+y', '1a', 'vle ss', '', 'vmess',
];
const ODD_TEXT = [
  '', '%', '%2', '%zz', '%41', '%E2%82', '%E2%82%AC', '%F0%9F%87%B7%F0%9F%87%BA', '%ED%A0%80', '%C0%AF', '+', 'a+b',
  '%2B', ' ', '\t', 'Ж', 'ü', '🇩🇪', '\ud83c', '\udde9', '\ufeff', '\u2028', '\u00a0', '\u0000', '"', '<b>', '\\',
  ',', ';', '=', '&', '@', ':', '/', '?', '[', ']', '-', '_', 'auto', 'proxy', 'direct', 'сервер',
];
const odd = () => {
  let s = '';
  for (let k = 1 + int(3); k > 0; k--) s += chance(0.5) ? pick(ODD_TEXT) : hex(1 + int(6));
  return s;
};
const HOSTS = [
  () => 'h' + int(1000) + '.example.com', () => '10.0.0.' + int(256), () => '[2001:db8::' + int(99) + ']', () => '[::1',
  () => '[]', () => '', () => 'пример.рф', () => 'a:b:c', () => '[::1]x', () => odd(), () => 'H.EXAMPLE',
];
const PORTS = [
  '', ':', ':0', ':443', ':8443', ':65535', ':65536', ':-1', ':0x1bb', ':0o7', ':1e3', ':  ', ': 1', ':Infinity',
  ':-Infinity', ':1.5', ':abc', ':00443', ':+5', ':1_0', ':NaN', ':-0',
];
const KEYS = [
  'type', 'net', 'security', 'sni', 'peer', 'host', 'alpn', 'fp', 'pbk', 'sid', 'flow', 'path', 'serviceName',
  'headerType', 'obfs', 'obfs-password', 'mport', 'ports', 'upmbps', 'downmbps', 'insecure', 'allowInsecure',
  'congestion_control', 'encryption', 'mode', 'Type', 'SNI', 'ty%70e', 'se+curity', '',
];
const VALUES = {
  type: ['tcp', 'raw', 'ws', 'grpc', 'http', 'h2', 'httpupgrade', 'xhttp', 'quic', 'kcp', 'WS', 'TCP', '', 'w%73'],
  net: ['ws', 'tcp', 'grpc', 'splithttp', ''],
  security: ['tls', 'reality', 'xtls', 'none', '', 'TLS', 'Reality', 'ssl'],
  alpn: ['h2', 'h2,http/1.1', 'h2%2Chttp%2F1.1', ' , ,', ',h3,', 'h3+h2', ''],
  headerType: ['http', 'none', 'HTTP', ''],
  insecure: ['1', '0', 'true', 'yes', 'TRUE', ''],
  allowInsecure: ['1', '0', 'true', 'yes', ''],
  mport: ['20000-30000', '443,8443', '1-2-3', ' , ', '5', '-', 'a-b,c'],
  ports: ['100-200', '7', ''],
  upmbps: ['100', '0', '-5', '1e2', 'x', '0x10', 'Infinity', ''],
  downmbps: ['50', 'NaN', '', ' 7 '],
  obfs: ['salamander', 'none', '', 'x'],
  fp: ['chrome', 'firefox', '', 'random'],
  congestion_control: ['bbr', 'cubic', ''],
};
function query() {
  const pairs = [];
  for (let k = int(10); k > 0; k--) {
    const key = pick(KEYS);
    const roll = next();
    if (roll < 0.05) pairs.push(key);
    else if (roll < 0.08) pairs.push('');
    else if (roll < 0.1) pairs.push(key + '=' + odd() + '=' + odd());
    else pairs.push(key + '=' + (VALUES[key] && chance(0.75) ? pick(VALUES[key]) : odd()));
  }
  return pairs.join(chance(0.9) ? '&' : '&&');
}

const NAMES = ['', 'a', 'a 2', 'a 3', ' a ', 'auto', 'proxy', 'direct', 'сервер', 'сервер 2', '🇩🇪 Germany', 'x'];
function fragment() {
  const roll = next();
  if (roll < 0.1) return '';
  if (roll < 0.15) return '#';
  if (roll < 0.5) return '#' + encodeURIComponent(pick(NAMES));
  if (roll < 0.6) return '#' + pick(NAMES);
  return '#' + odd();
}

function vmessPayload() {
  const FIELDS = ['v', 'ps', 'add', 'port', 'id', 'aid', 'scy', 'net', 'type', 'host', 'path', 'tls', 'sni', 'alpn', 'fp'];
  const VAL = [
    () => odd(), () => '', () => 0, () => 1, () => -0, () => 443, () => 1.5, () => false, () => true, () => null,
    () => ['h2', 'http/1.1'], () => ({}), () => '443', () => 'tls', () => 'none', () => 'ws', () => 'grpc', () => 'http',
    () => 'xhttp', () => 'h' + int(99) + '.example', () => uuid(), () => pick(NAMES), () => 1e400, () => '0x10',
  ];
  const j = {};
  for (const f of FIELDS) if (chance(0.7)) j[f] = pick(VAL)();
  let text = JSON.stringify(j);
  if (chance(0.05)) text = pick(['null', '[]', '1', '"s"', '{', '{"ps":"\\ud800"}', '{"add":"a","add":"b"}']);
  if (text.includes('1e+400')) text = text.replace('1e+400', '1e400');
  const roll = next();
  if (roll < 0.6) return b64(text);
  if (roll < 0.8) return b64url(text);
  if (roll < 0.9) return b64(text).replace(/=+$/, '');
  return b64(text).slice(0, int(b64(text).length));
}

function ssUser() {
  const roll = next();
  if (roll < 0.4) return b64('chacha20-ietf-poly1305:' + odd());
  if (roll < 0.5) return b64url('aes-128-gcm:' + hex(8)).replace(/=+$/, '');
  if (roll < 0.7) return 'aes-256-gcm:' + odd();
  if (roll < 0.8) return b64('nocolon');
  return odd();
}

function ssWhole() {
  const inner = pick(['aes-128-gcm', '', 'm']) + ':' + odd() + '@' + pick(HOSTS)() + pick(PORTS);
  const enc = chance(0.7) ? b64(inner) : b64url(inner);
  return 'ss://' + enc + fragment();
}

function link() {
  const scheme = pick(SCHEMES);
  if (scheme === 'vmess') return pick(['vmess', 'VMess', 'VMESS']) + '://' + vmessPayload();
  if (scheme === 'ss' && chance(0.3)) return ssWhole();
  let user = '';
  if (scheme === 'ss') user = ssUser();
  else if (scheme === 'tuic') user = uuid() + (chance(0.7) ? ':' + odd() : '');
  else if (chance(0.9)) user = chance(0.6) ? uuid() : odd();
  let s = scheme + '://' + (user || chance(0.5) ? user + '@' : '') + pick(HOSTS)() + pick(PORTS);
  if (chance(0.2)) s += pick(['/', '/x', '/a/b', '/?']);
  if (chance(0.85)) s += '?' + query();
  return s + fragment();
}

// A few edits of special characters anywhere in a link.
const SPECIAL = ['%', '@', ':', '/', '?', '#', '&', '=', '[', ']', '+', ' ', '\r', '\n', '\u2028', '\ud800', 'Ж', '\t'];
function mutate(s) {
  for (let k = 1 + int(3); k > 0; k--) {
    const at = int(s.length + 1);
    const roll = next();
    if (roll < 0.4) s = s.slice(0, at) + pick(SPECIAL) + s.slice(at);
    else if (roll < 0.7) s = s.slice(0, at) + s.slice(at + 1 + int(4));
    else s = s.slice(0, at) + pick(SPECIAL) + s.slice(at + 1);
  }
  return s;
}

function hostileLink() {
  let s = link();
  const roll = next();
  if (roll < 0.25) s = mutate(s);
  else if (roll < 0.3) s = pick([' ', '\t', '\ufeff', '\u3000', '\r']) + s + pick(['', ' ', '\r', '\u2029']);
  return s;
}

function hugeLinks() {
  const big = (unit) => unit.repeat(Math.ceil(200000 / unit.length));
  const out = [];
  for (const unit of ['%', '@', ':', '[', '=', '&', '#', '%41', 'a=b&', '%E2%82', '+', 'Ж', '\ud800']) {
    out.push('vless://' + big(unit) + '@h:1?type=ws#n');
    out.push('vless://u@' + big(unit) + '?security=tls');
    out.push('trojan://p@h:1?' + big(unit) + '#x');
    out.push('trojan://p@h:1?sni=' + big(unit));
    out.push('hy2://p@h:1#' + big(unit));
    out.push('ss://' + b64('m:' + big(unit) + '@h:1'));
    out.push('vmess://' + b64(JSON.stringify({ ps: big(unit), add: 'h' })));
  }
  return out;
}

const USERINFO = ['upload=1; download=2; total=3; expire=4', 'upload=; total=x', '=5;;total=1e3', 'expire=-1;expire=7', '', 'total'];
function headers() {
  const roll = next();
  if (roll < 0.05) return pick([null, undefined, 'x', 5, []]);
  const h = {};
  if (chance(0.5)) h[pick(['subscription-userinfo', 'Subscription-Userinfo', 'SUBSCRIPTION-USERINFO'])] = pick(USERINFO);
  if (chance(0.4)) h[pick(['profile-title', 'Profile-Title'])] = pick(['base64:' + b64(pick(NAMES) + 'Ж'), 'base64:%%', 'Title', 'base64:', '']);
  if (chance(0.3)) h['profile-update-interval'] = pick(['24', '0', '-1', 'x', '', ' 6 ', 1.5, 0]);
  if (chance(0.2)) h['support-url'] = pick(['https://t.me/x', 7, null, true]);
  if (chance(0.2)) h.announce = pick(['base64:' + b64('Новости'), 'hello']);
  return h;
}

function encodeBody(lines) {
  const nl = pick(['\n', '\r\n', '\r', '\n\n', '\r\n \r\n']);
  let body = lines.join(nl);
  if (chance(0.1)) body = '\ufeff' + body;
  if (chance(0.1)) body = '  \n' + body + '\n\t';
  const roll = next();
  if (roll < 0.4) return body;
  let enc = chance(0.6) ? b64(body) : b64url(body);
  if (chance(0.3)) enc = enc.replace(/=+$/, '');
  if (chance(0.3)) enc = enc.replace(/.{76}/g, (m) => m + pick(['\r\n', '\n', ' ']));
  if (chance(0.05)) enc = mutate(enc);
  return enc;
}

function generate() {
  const links = [];
  for (let i = 0; i < 40000; i++) links.push(hostileLink());
  for (const s of links) add('links', 'parseUri', [s]);
  for (const s of hugeLinks()) add('huge links', 'parseUri', [s]);
  for (let i = 0; i < 3000; i++) {
    const lines = [];
    for (let k = int(20); k > 0; k--) lines.push(chance(0.7) ? pick(links) : link().replace(/#.*/, '') + '#' + encodeURIComponent(pick(NAMES)));
    if (chance(0.1)) lines.push(JSON.stringify({ outbounds: [] }));
    const response = chance(0.95) ? { body: encodeBody(lines), headers: headers() } : pick([null, 'x', 7, { body: 5 }, { body: [lines[0]] }]);
    add('bodies', 'parseSubscription', [response]);
  }
  // Repeated names, and names that look like the numbered ones.
  const TAG_NAMES = ['a', 'a 2', 'a 3', 'a 2 2', 'a 02', 'a 1', 'a 0', 'a 10', '2', 'auto', 'auto 2', 'proxy', 'сервер', 'сервер 2', 'b 999999999999999', 'b 9999999999999999', 'Ж 4'];
  for (let i = 0; i < 1000; i++) {
    const lines = [];
    for (let k = int(80); k > 0; k--) lines.push('trojan://p@h' + int(9) + ':' + int(3) + (chance(0.9) ? '#' + encodeURIComponent(pick(TAG_NAMES)) : ''));
    add('repeated names', 'parseSubscription', [{ body: lines.join('\n') }]);
  }
  // Long Base64 texts, which may go through the host's decoder: every
  // alphabet, padding and wrapping, stray "=", odd lengths, text that is not
  // ASCII and bytes that are not UTF-8.
  for (let i = 0; i < 400; i++) {
    const lines = [];
    for (let size = 0, goal = 5000 + int(6000); size < goal; ) {
      const line = chance(0.85) ? pick(links) : 'trojan://p@h:1#' + pick(['Ж', '🇩🇪', '\ufeff', 'a', '\ud800']);
      lines.push(line);
      size += line.length + 1;
    }
    let bytes = Buffer.from((chance(0.1) ? '\ufeff' : '') + lines.join(pick(['\n', '\r\n'])), 'utf8');
    if (chance(0.15)) bytes[int(bytes.length)] = 0x80 + int(128);
    let enc = bytes.toString(chance(0.8) ? 'base64' : 'base64url');
    if (chance(0.3)) enc = enc.replace(/=+$/, '');
    if (chance(0.3)) enc = enc.replace(/.{76}/g, (m) => m + pick(['\n', '\r\n', ' ', '\t', '\v', '\f', '\u00a0']));
    const roll = next();
    if (roll < 0.05) enc = enc.slice(0, enc.length - 1 - int(3));
    else if (roll < 0.1) enc += pick(['=', '==', '===', ' =', '= =']);
    else if (roll < 0.15) {
      const at = int(enc.length);
      enc = enc.slice(0, at) + pick(['=', '-', '_', '*', '\u00e9']) + enc.slice(at);
    }
    add('long Base64', 'parseSubscription', [{ body: enc }]);
    add('long Base64', 'b64decode', [enc]);
  }
  for (let i = 0; i < 2000; i++) {
    const s = pick(links);
    add('b64decode', 'b64decode', [pick([b64, b64url])(s).slice(0, chance(0.9) ? undefined : int(40))]);
  }
}

// ---------------------------------------------------------------- comparing

// The stepped form of parseSubscription: a parser made, stepped `budget` lines
// at a time until it is done, then asked for its result.
const STEP_BUDGETS = [1, 7];
function stepped(S, budget) {
  return {
    parseSubscription(res) {
      const parser = S.createSubscriptionParser(res);
      while (!parser.step(budget));
      return parser.result();
    },
  };
}

function run(S, c) {
  try {
    return { value: S[c.fn](...c.args) };
  } catch (e) {
    return { thrown: { name: e && e.name, message: String(e && e.message) } };
  }
}

// The first place where two values differ, or null. Objects are numbered in
// the order they are met, so a shared object on one side only is a difference.
function difference(a, b) {
  const idsA = new Map();
  const idsB = new Map();
  const walk = (x, y, at) => {
    if (typeof x !== typeof y) return at + ': ' + typeof x + ' / ' + typeof y;
    if (x === null || (typeof x !== 'object' && typeof x !== 'function')) {
      return Object.is(x, y) ? null : at;
    }
    const ix = idsA.get(x);
    const iy = idsB.get(y);
    if (ix !== undefined || iy !== undefined) return ix === iy ? null : at + ': shared differently';
    idsA.set(x, idsA.size);
    idsB.set(y, idsB.size);
    if (typeof x === 'function') return at + ': a function';
    if (Array.isArray(x) !== Array.isArray(y)) return at + ': array / not';
    const px = Object.getPrototypeOf(x);
    const py = Object.getPrototypeOf(y);
    if ((px === null) !== (py === null) || (px && px.constructor.name) !== (py && py.constructor.name)) return at + ': prototype';
    if (Object.isFrozen(x) !== Object.isFrozen(y) || Object.isExtensible(x) !== Object.isExtensible(y)) return at + ': frozen';
    const kx = Reflect.ownKeys(x);
    const ky = Reflect.ownKeys(y);
    if (kx.length !== ky.length || kx.some((k, i) => String(k) !== String(ky[i]))) return at + ': keys ' + kx.join(',') + ' / ' + ky.join(',');
    for (const k of kx) {
      const dx = Object.getOwnPropertyDescriptor(x, k);
      const dy = Object.getOwnPropertyDescriptor(y, k);
      if ('value' in dx !== 'value' in dy || dx.enumerable !== dy.enumerable || dx.writable !== dy.writable || dx.configurable !== dy.configurable) {
        return at + '.' + String(k) + ': descriptor';
      }
      const d = 'value' in dx ? walk(dx.value, dy.value, at + '.' + String(k)) : null;
      if (d) return d;
    }
    return null;
  };
  return walk(a, b, '$');
}

function preview(v, max = 160) {
  let s;
  try {
    s = JSON.stringify(v, (k, x) => (x === undefined ? '<undefined>' : typeof x === 'bigint' ? x + 'n' : x));
  } catch {
    s = String(v);
  }
  if (s === undefined) s = String(v);
  return s.length > max ? s.slice(0, max) + '... (' + s.length + ' chars)' : s;
}

function valueAt(r, at) {
  let v = r;
  for (const k of at.split(':')[0].split('.').slice(1)) v = v == null ? v : v[k];
  return v;
}

const t0 = Date.now();
let unserializable = 0;
if (!quick) unserializable = recordTests();
generate();
if (!quick) {
  const { plain, encoded } = benchBodies();
  add('bench bodies', 'parseSubscription', [{ body: plain.body, headers: { 'subscription-userinfo': 'upload=1; download=2' } }]);
  add('bench bodies', 'parseSubscription', [{ body: encoded.body }]);
}

let differences = 0;
const examples = [];
let steppedRuns = 0;
for (const c of cases) {
  for (const side of SIDES) {
    const a = run(side.old, c);
    const forms = [['', side.new]];
    if (c.fn === 'parseSubscription') {
      for (const budget of STEP_BUDGETS) forms.push([', stepped ' + budget + ' lines at a time', stepped(side.new, budget)]);
      steppedRuns += STEP_BUDGETS.length;
    }
    for (const [form, S] of forms) {
      const b = run(S, c);
      const d = difference(a, b);
      if (!d) continue;
      differences++;
      if (examples.length < 5) {
        examples.push(
          `  ${c.group}, ${c.fn}${form}, ${side.label}: differs at ${d}\n    input: ${preview(c.args)}\n` +
            `    ${rev}: ${preview(valueAt(a, d))}\n    working copy: ${preview(valueAt(b, d))}`
        );
      }
    }
  }
}

const groups = Object.entries(counts).map(([g, n]) => g + ' ' + n).join(', ');
console.log(`corpus: ${cases.length} cases (${groups}), each run by both sides with three sets of host decoders` +
  (quick ? '' : `; ${unserializable} test calls with unserializable arguments left out`) +
  `; the working copy's parseSubscription also stepped ${STEP_BUDGETS.join(' and ')} lines at a time (${steppedRuns} runs)`);
console.log(`${rev} against the working copy: ${differences} difference${differences === 1 ? '' : 's'} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
for (const e of examples) console.log(e);
process.exit(differences ? 1 : 0);
