'use strict';
// Server names: the flag shown beside a server, whether it stands in Russia,
// and the name without its flags.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadBolkSub } = require('./load.js');

const S = loadBolkSub();

const FI = '🇫🇮';
const NL = '🇳🇱';
const RU = '🇷🇺';
const DE = '🇩🇪';
const FR = '🇫🇷';
const SE = '🇸🇪';
const PL = '🇵🇱';
const LV = '🇱🇻';
const EE = '🇪🇪';
const US = '🇺🇸';
const GB = '🇬🇧';
const KZ = '🇰🇿';
const TR = '🇹🇷';
const GLOBE = '🌐';

describe('flagOf and isRussian', () => {
  test('table', () => {
    const rows = [
      // A flag in the name wins over words, the first pair from the left.
      [DE + ' Russia', DE],
      ['Moscow ' + RU + ' ' + DE, RU],
      [US + RU, US],
      [RU.slice(2) + FI + ' x', RU.slice(2) + FI.slice(0, 2)], // a stray symbol pairs with the next one
      // Stems anywhere, rows in order.
      ['Finland / Russia', FI],
      ['Финляндия', FI],
      ['ФИНЛЯНДИЯ-2', FI],
      ['Российский сервер', RU],
      ['myrussianode', RU],
      ['Holland', NL],
      ['Нидерланды', NL],
      ['Germany 2', DE], // a numbered tag keeps its flag
      ['Франция', FR],
      ['Sweden', SE], // "de" inside a word is no code
      ['Польша', PL],
      ['Latvia', LV],
      ['Эстония', EE],
      ['США', US],
      ['United States', US],
      ['unitedstates', GLOBE],
      ['Великобритания', GB],
      ['United Kingdom', GB],
      ['Kazakhstan', KZ],
      ['Turkey', TR],
      ['Türkiye', GLOBE],
      ['Ottoman turkish bath', TR],
      // Codes only as whole words; Cyrillic letters and punctuation are boundaries.
      ['Server-RU', RU],
      ['МоскваRU', RU],
      ['ru', RU],
      ['[RU]', RU],
      ['RU1', GLOBE],
      ['RU_1', GLOBE],
      ['xRU', GLOBE],
      ['Peru', GLOBE],
      ['UK London', GB],
      ['gb-2', GB],
      ['de.node', DE],
      ['node.nl', NL],
      ['Tokyo', GLOBE],
      ['', GLOBE],
      [undefined, GLOBE],
    ];
    for (const [name, flag] of rows) {
      assert.equal(S.flagOf(name), flag, String(name));
      assert.equal(S.isRussian(name), flag === RU, String(name));
    }
  });

  test('codes compare ASCII letters only, without Unicode case folding', () => {
    // U+212A KELVIN SIGN folds to "k" under Unicode rules; it is no ASCII
    // letter, so "kz" does not match and it is a word boundary for "tr".
    assert.equal(S.flagOf('\u212Az'), GLOBE);
    assert.equal(S.flagOf('\u212Atr'), TR);
  });
});

describe('cleanName', () => {
  test('table', () => {
    const rows = [
      [DE + '  Berlin \t 1', 'Berlin 1'],
      [FI + NL, FI + NL], // only flags: the name unchanged
      [' ' + DE + ' ', ' ' + DE + ' '],
      ['🔥 Fast ' + US + ' ⚡', '🔥 Fast ⚡'], // other emoji stay
      [RU + FI.slice(0, 2) + ' Helsinki', FI.slice(0, 2) + ' Helsinki'], // a single symbol stays
      [FI.slice(0, 2) + NL + 'x', NL.slice(2) + 'x'], // pairs taken from the left
      ['Amsterdam\u3000\u00a0\u2028NL', 'Amsterdam NL'],
      ['<b>Name</b>', '<b>Name</b>'],
    ];
    for (const [name, clean] of rows) assert.equal(S.cleanName(name), clean, name);
  });

  test('bidi controls that reorder the text are dropped', () => {
    const rows = [
      ['\u202Eur.ecnarF', 'ur.ecnarF'], // shown as "France.ru" with the override
      ['\u202Eur.ecnarF\u202C', 'ur.ecnarF'],
      ['\u2067ur.ecnarF\u2069', 'ur.ecnarF'],
      [DE + ' \u202DBerlin\u202C \u202A1\u202B2\u2066', 'Berlin 12'],
      ['a \u202E \u2068 b', 'a b'], // no white-space run is left behind
      ['\u202E' + RU, RU], // only a flag left: the flag, without the control
      ['\u202E\u2066', ''],
      ['\u200FАмстердам\u200E NL', '\u200FАмстердам\u200E NL'], // direction marks reorder nothing
    ];
    for (const [name, clean] of rows) assert.equal(S.cleanName(name), clean, JSON.stringify(name));
  });
});
