'use strict';
// Loads ui/sub.js the way the page does: as a plain script into a fresh global
// object (a vm context), which then holds BolkSub. Values that come back belong
// to that context's realm, so `plain` copies them into this realm before they
// are compared; `assertSame` also checks the key order, which the page keeps
// when it writes the configuration.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const assert = require('node:assert/strict');

const SOURCE_PATH = path.join(__dirname, '..', '..', 'ui', 'sub.js');

// The page's host, the webview, has TextDecoder and atob, so the default
// context gets them too; `loadBolkSub({})` gives a context without them, where
// the script falls back to its own decoders.
function loadBolkSub(globals = { TextDecoder, atob }) {
  const context = vm.createContext({ ...globals });
  vm.runInContext(fs.readFileSync(SOURCE_PATH, 'utf8'), context, { filename: SOURCE_PATH });
  return context.BolkSub;
}

// A structural copy in this realm that keeps undefined values and NaN, so a
// key written without a value still shows up in a comparison.
function plain(v) {
  if (Array.isArray(v)) return Array.from(v, plain);
  if (v !== null && typeof v === 'object') {
    const o = {};
    for (const k of Object.keys(v)) o[k] = plain(v[k]);
    return o;
  }
  return v;
}

function assertSame(actual, expected, message) {
  assert.deepStrictEqual(plain(actual), expected, message);
  assert.equal(JSON.stringify(actual), JSON.stringify(expected), message && message + ' (key order)');
}

// Deterministic pseudo-random numbers for the fuzz tests (mulberry32).
function rng(seed) {
  let a = seed >>> 0;
  return function next() {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');
const b64url = (s) => Buffer.from(s, 'utf8').toString('base64url');

module.exports = { loadBolkSub, plain, assertSame, rng, b64, b64url };
