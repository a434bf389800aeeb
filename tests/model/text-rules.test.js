'use strict';
// The model's text rules: which characters are white space, percent-decoding
// that keeps its input when it cannot decode, the number of a text, and the
// forgiving Base64 + UTF-8 decoding of b64decode.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadBolkSub, rng, b64 } = require('./load.js');

const S = loadBolkSub();

// The white space of the model: tab, LF, VT, FF, CR, the space separators, the
// byte-order mark and the two Unicode line terminators.
const WHITE = [
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
  0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff,
];
// Look-alikes that are not white space here.
const NOT_WHITE = [0x00, 0x1c, 0x1f, 0x85, 0x180e, 0x200b, 0x200c, 0x200d, 0x2060, 0xfffe, 0xfffd];

describe('white space', () => {
  test('every code point of the BMP collapses in cleanName exactly when it is white space', () => {
    const white = new Set(WHITE);
    const wrong = [];
    for (let cp = 0; cp <= 0xffff; cp++) {
      if (cp >= 0xd800 && cp <= 0xdfff) continue;
      const c = String.fromCharCode(cp);
      const collapsed = S.cleanName('a' + c + c + 'b') === 'a b';
      if (collapsed !== white.has(cp)) wrong.push(cp.toString(16));
    }
    assert.deepEqual(wrong, []);
  });

  test('b64decode drops white space anywhere, and only white space', () => {
    for (const cp of WHITE) {
      const c = String.fromCharCode(cp);
      assert.equal(S.b64decode(c + 'aGVs' + c + c + 'bG8' + c), 'hello', 'U+' + cp.toString(16));
    }
    for (const cp of NOT_WHITE) {
      assert.equal(S.b64decode('aGVs' + String.fromCharCode(cp) + 'bG8='), null, 'U+' + cp.toString(16));
    }
  });

  test('a link is trimmed of white space at both ends, other characters spoil it', () => {
    const pad = WHITE.map((cp) => String.fromCharCode(cp)).join('');
    assert.equal(S.parseUri(pad + 'trojan://pw@h:1#n' + pad).name, 'n');
    assert.equal(S.parseUri('\u200btrojan://pw@h:1#n'), null);
    assert.equal(S.parseUri(pad), null);
  });
});

// Percent-decoding as the model defines it: %XX is a byte, the bytes are
// UTF-8, and any fault leaves the whole text as it was. Written from that
// definition with Node's strict decoder, to compare against.
function referenceDecode(s) {
  if (/%(?![0-9A-Fa-f]{2})/.test(s)) return s;
  const bytes = [];
  for (let i = 0; i < s.length; ) {
    if (s[i] === '%') {
      bytes.push(parseInt(s.slice(i + 1, i + 3), 16));
      i += 3;
    } else {
      const cp = s.codePointAt(i);
      const ch = String.fromCodePoint(cp);
      bytes.push(...Buffer.from(ch, 'utf8'));
      i += ch.length;
    }
  }
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(Uint8Array.from(bytes));
  } catch {
    return s;
  }
}

// A link's name (its fragment) is percent-decoded and nothing else.
const nameOf = (fragment) => S.parseUri('trojan://pw@h:1#' + fragment).name;

describe('percent-decoding', () => {
  test('cases', () => {
    const cases = [
      ['%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0', 'Москва'],
      ['%F0%9F%87%A9%F0%9F%87%AA%20DE', '🇩🇪 DE'],
      ['a+b%2Bc', 'a+b+c'], // "+" stays "+" outside query values
      ['%23%25%26', '#%&'],
      ['100%', '100%'], // a lone "%" keeps the whole text undecoded
      ['%41%', '%41%'],
      ['%zz%41', '%zz%41'],
      ['%E2%82', '%E2%82'], // cut-off sequence
      ['%C0%80', '%C0%80'], // overlong form
      ['%ED%A0%80', '%ED%A0%80'], // surrogate
      ['%F4%90%80%80', '%F4%90%80%80'], // above U+10FFFF
      ['%EF%BB%BFx', '\ufeffx'], // a decoded byte-order mark is kept
      ['Москва%20%', 'Москва%20%'],
    ];
    for (const [input, expected] of cases) assert.equal(nameOf(input), expected, input);
  });

  test('agrees with the byte-wise definition on random texts', () => {
    const next = rng(7);
    // The bytes at the edges of the UTF-8 ranges come up as often as the rest.
    const parts = ['%', '%2', '%20', '%C3', '%A9', '%c3%a9', '%E2', '%82', '%AC', '%F0', '%9F', '%ED', '%FF', '+', 'a', 'é', '€', '#', '%%',
      '%C1', '%C2', '%80', '%BF', '%E0', '%A0', '%EF', '%BD', '%F4', '%8F', '%90', '%F5', '%7F', '%00'];
    for (let n = 0; n < 3000; n++) {
      let s = '';
      const len = 1 + Math.floor(next() * 8);
      for (let i = 0; i < len; i++) s += parts[Math.floor(next() * parts.length)];
      assert.equal(nameOf(s), referenceDecode(s), JSON.stringify(s));
    }
  });
});

describe('the number of a text', () => {
  // Read through a link's port: 0 and "not a number" fall back to 443.
  const portOf = (text) => S.parseUri('trojan://pw@h:' + text).out.server_port;

  test('cases', () => {
    const cases = [
      ['80', 80],
      ['+80', 80],
      ['080', 80],
      ['80.0', 80],
      ['8e1', 80],
      ['0x50', 80],
      ['0X50', 80],
      ['0o120', 80],
      ['0b1010000', 80],
      ['-1', -1], // no range check
      ['1.5', 1.5],
      ['Infinity', Infinity],
      ['0', 443],
      ['-0', 443],
      ['', 443],
      ['80abc', 443],
      ['8,0', 443],
      ['-0x50', 443],
      ['infinity', 443],
      ['1_000', 443],
    ];
    for (const [text, expected] of cases) assert.equal(portOf(text), expected, JSON.stringify(text));
  });

  test('white space around the text is ignored, an all-white text is 0', () => {
    const sub = (interval) => S.parseSubscription({ body: '', headers: { 'profile-update-interval': interval } });
    assert.equal(sub('\u00a0 24\t\u3000').updateHours, 24);
    assert.equal(sub(' \t ').updateHours, 12);
  });
});

describe('b64decode', () => {
  test('cases', () => {
    const cases = [
      [b64('hello world'), 'hello world'],
      ['aGVsbG8gd29ybGQ', 'hello world'], // unpadded
      ['aGVsbG8gd29ybGQ=', 'hello world'],
      ['aGVs\nbG8g\r\nd29y bGQ=', 'hello world'],
      [b64('Привет, мир'), 'Привет, мир'],
      ['-_8', b64Text('fb', 'ff')], // URL-safe alphabet
      ['+/8', b64Text('fb', 'ff')],
      ['77u/YQ==', 'a'], // leading byte-order mark dropped
      ['YQ==77u/', null], // "=" in the middle
      ['YQ=', 'a'], // padded up to four, then read
      ['YWJj==', null], // too many "="
      ['a', null], // one character left over
      ['abcde', null], // length 5: remainder one
      ['====', null],
      ['aGk!', null],
      ['aGk\u00e9', null],
      ['', ''],
      [undefined, ''],
      [null, ''],
      ['/w==', '\ufffd'], // invalid UTF-8 replaced
      ['YR', 'a'], // leftover bits dropped
    ];
    for (const [input, expected] of cases) assert.equal(S.b64decode(input), expected, JSON.stringify(input));
  });

  test('URL-safe text without padding gives what the padded standard form gives', () => {
    const next = rng(11);
    for (let n = 0; n < 500; n++) {
      const bytes = Buffer.from(Array.from({ length: Math.floor(next() * 40) }, () => Math.floor(next() * 256)));
      assert.equal(S.b64decode(bytes.toString('base64url')), S.b64decode(bytes.toString('base64')));
    }
  });

  // The script decodes UTF-8 with the host's TextDecoder where it has one and
  // with its own decoder elsewhere; both must give the same text.
  for (const [how, own] of [
    ['with the host decoder', S],
    ['with the script\'s own decoder', loadBolkSub({})],
  ]) {
    test('bytes decode as UTF-8 exactly as a browser decodes them, ' + how, () => {
      // Biased towards the bytes where UTF-8 decoders differ: lead bytes with
      // narrowed ranges, continuation bytes, invalid bytes, byte-order marks.
      const special = [0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0xbb];
      const next = rng(23);
      const decoder = new TextDecoder('utf-8');
      for (let n = 0; n < 5000; n++) {
        const len = Math.floor(next() * 12);
        const bytes = new Uint8Array(len + (next() < 0.2 ? 3 : 0));
        let i = 0;
        if (bytes.length > len) {
          bytes.set([0xef, 0xbb, 0xbf]);
          i = 3;
        }
        for (; i < bytes.length; i++) {
          const r = next();
          bytes[i] = r < 0.5 ? special[Math.floor(next() * special.length)] : r < 0.7 ? 0x41 : Math.floor(next() * 256);
        }
        const encoded = Buffer.from(bytes).toString('base64');
        assert.equal(own.b64decode(encoded), decoder.decode(bytes), Buffer.from(bytes).toString('hex'));
      }
    });

    test('long texts decode as a browser decodes them, across every piece they are built in, ' + how, () => {
      // Tens of thousands of bytes, so the decoded text is put together from
      // several pieces; four-byte sequences (two code units each) and broken
      // ones fall on every offset, the boundaries between pieces included.
      const decoder = new TextDecoder('utf-8');
      const next = rng(31);
      const units = ['a', 'é', '€', '😀', '\ufeff'].map((c) => Buffer.from(c));
      const broken = [[0xf0, 0x9f], [0xe2, 0x82], [0xc3], [0x80], [0xff], [0xed, 0xa0, 0x80]].map((b) => Buffer.from(b));
      for (const size of [8191, 8192, 8193, 30000]) {
        for (const mix of [0, 0.05]) {
          const parts = [];
          for (let n = 0; n < size; ) {
            const part = next() < mix ? broken[Math.floor(next() * broken.length)] : units[Math.floor(next() * units.length)];
            parts.push(part);
            n += part.length;
          }
          const bytes = Buffer.concat(parts);
          assert.equal(own.b64decode(bytes.toString('base64')), decoder.decode(bytes), size + ' bytes, ' + mix);
        }
      }
    });
  }

  test('agrees with forgiving-base64 on random texts', () => {
    // After white space is removed, "-_" mapped and "=" padded, the rest is
    // the forgiving-base64 decode that atob implements.
    const reference = (s) => {
      let t = s.replace(/[\t\n\v\f\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]/g, '');
      t = t.replace(/-/g, '+').replace(/_/g, '/');
      while (t.length % 4) t += '=';
      try {
        return new TextDecoder().decode(Buffer.from(atob(t), 'latin1'));
      } catch {
        return null;
      }
    };
    const alphabet = 'AQgw+/-_=====  \n\u2028\u00a0!é';
    const next = rng(5);
    for (let n = 0; n < 5000; n++) {
      let s = '';
      const len = Math.floor(next() * 12);
      for (let i = 0; i < len; i++) s += alphabet[Math.floor(next() * alphabet.length)];
      assert.equal(S.b64decode(s), reference(s), JSON.stringify(s));
    }
  });
});

function b64Text(...hexBytes) {
  return new TextDecoder().decode(Buffer.from(hexBytes.join(''), 'hex'));
}
