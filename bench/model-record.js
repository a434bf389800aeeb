'use strict';
// Preloaded into a run of a model test file by bench/model-diff.js
// (node --require): every BolkSub the tests load records the arguments of its
// parseSubscription, parseUri and b64decode calls, and at exit the distinct
// ones go to the file named by BOLK_MODEL_RECORD (v8 serialization, so
// undefined, NaN, -0 and lone surrogates survive). Arguments that cannot be
// serialized (symbols, functions) are counted and left out.
const fs = require('node:fs');
const path = require('node:path');
const v8 = require('node:v8');
const crypto = require('node:crypto');

const OUT = process.env.BOLK_MODEL_RECORD;
const load = require(path.join(__dirname, '..', 'tests', 'model', 'load.js'));
const RECORDED = ['parseSubscription', 'parseUri', 'b64decode'];

const cases = [];
const seen = new Set();
let unserializable = 0;

function record(fn, args) {
  let bytes;
  try {
    bytes = v8.serialize({ fn, args });
  } catch {
    unserializable++;
    return;
  }
  const key = crypto.createHash('sha1').update(bytes).digest('hex');
  if (seen.has(key)) return;
  seen.add(key);
  cases.push(bytes);
}

const original = load.loadBolkSub;
load.loadBolkSub = function (...a) {
  const S = original.apply(this, a);
  const wrapped = { ...S };
  for (const fn of RECORDED) {
    wrapped[fn] = function (...args) {
      record(fn, args);
      return S[fn].apply(this, args);
    };
  }
  return Object.freeze(wrapped);
};

process.on('exit', () => {
  if (OUT) fs.writeFileSync(OUT, v8.serialize({ cases, unserializable }));
});
