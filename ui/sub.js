// The page's subscription and configuration model: share links become core
// outbounds, a subscription answer becomes servers and details, server names
// give flags, and the servers become the core's configuration document.
//
// Plain browser script, loaded before app.js; it publishes one global,
// BolkSub, and keeps everything else private. Every function is pure and never
// throws: bad input gives no result, an unsupported link is reported, missing
// headers take defaults. Every regular expression below is linear in its input
// (no nested or overlapping quantifiers, no trailing-anchor scans), because a
// subscription body is outside input of up to 10 MiB.
//
// The built-ins come in as parameters: a name the script does not define is
// looked up on the global object at every use, and where that object is not a
// plain one (a vm context under Node, which the tests and benchmarks use) each
// lookup goes through a host callback; some 400,000 per 10 MiB body.
var BolkSub = (function (JSON, Map, Set, Number, String, Math, Array, Object, RegExp, Uint8Array, Int8Array, decodeURIComponent, isFinite, TextDecoder, atob) {
  'use strict';

  const PROXY_PORT = 17890;
  const CLASH_PORT = 17891;
  // The automatic group's probe and the page's delay test must hit the same
  // page, so both read it from here.
  const TEST_URL = 'https://www.gstatic.com/generate_204';
  const DNS_URL = 'https://1.1.1.1/dns-query';
  const GEOIP_RU_URL = 'https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set/geoip-ru.srs';

  // Name for a link or server that carries none.
  const UNNAMED = 'сервер';
  // Tags of the fixed outbounds of the configuration; the core refuses two
  // outbounds with one tag, so servers never get these.
  const RESERVED_TAGS = ['auto', 'proxy', 'direct'];

  // ---------------------------------------------------------------- text rules
  //
  // White space is the set that String.prototype.trim and \s use: tab, vertical
  // tab, form feed, space separators, U+FEFF and the four line terminators.

  const hasOwn = Object.prototype.hasOwnProperty;

  // Any value as text; values that have no sensible text form count as empty.
  function text(v) {
    if (typeof v === 'string') return v;
    if (typeof v === 'number' || typeof v === 'boolean' || typeof v === 'bigint') return String(v);
    return '';
  }

  // Percent-decoding that keeps its input when it cannot decode: a lone "%" or
  // bytes that are not UTF-8 leave the whole text as it was. "+" is untouched.
  function dec(s) {
    s = text(s);
    if (s.indexOf('%') < 0) return s;
    try {
      return decodeURIComponent(s);
    } catch (e) {
      return s;
    }
  }

  // The number of a text: Number() reads exactly decimal numbers, Infinity,
  // 0x/0o/0b integers and an empty (or white) text as 0; anything else is NaN.
  function num(v) {
    if (typeof v === 'number') return v;
    if (typeof v === 'string') return Number(v);
    return NaN;
  }

  const isZeroOrNaN = (n) => n === 0 || n !== n;

  function truthy(v) {
    return v === '1' || v === 'true' || v === 'yes';
  }

  // A comma-separated value (or a list of texts) as a list of trimmed,
  // non-empty texts.
  function list(v) {
    const s = Array.isArray(v) ? v.map(text).join(',') : text(v);
    const out = [];
    for (let i = 0; i <= s.length; ) {
      let comma = s.indexOf(',', i);
      if (comma < 0) comma = s.length;
      const t = s.slice(i, comma).trim();
      if (t) out.push(t);
      i = comma + 1;
    }
    return out;
  }

  // ---------------------------------------------------------------- Base64

  // Base64 digits by character code, the URL-safe "-" and "_" reading as "+"
  // and "/"; PAD for "=", WHITE for ASCII white space, -1 for anything else.
  const PAD = -2;
  const WHITE = -3;
  const B64_DIGITS = (function () {
    const t = new Int8Array(128).fill(-1);
    const a = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
    for (let i = 0; i < a.length; i++) t[a.charCodeAt(i)] = i;
    t[45] = 62; // "-"
    t[95] = 63; // "_"
    t[61] = PAD;
    for (const c of [9, 10, 11, 12, 13, 32]) t[c] = WHITE;
    return t;
  })();

  // The white space above U+007F (see the text rules): space separators,
  // the line terminators U+2028 and U+2029, and U+FEFF.
  function isWideWhite(c) {
    return (
      c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 ||
      c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff
    );
  }

  // The bytes of short payloads (vmess and ss links, header values): one
  // buffer for all of them instead of a fresh one per link, which costs about
  // as much as decoding a 300-byte payload. Nothing is left in it between
  // calls: the decoded text is a copy.
  const SCRATCH = new Uint8Array(4096);

  // Text that the host's Base64 decoder may read: standard digits, "=" and
  // the white space it skips (see hostB64).
  const STANDARD_B64 = /^[A-Za-z0-9+/=\t\n\f\r ]*$/;
  const NOT_ASCII = /[\u0080-\uffff]/;

  // A long Base64 text through the host's decoder (atob; the webview has it),
  // which takes half the time of the loop below for a 10 MiB body; undefined
  // where it cannot be used. atob reads standard Base64 only, and only
  // padded to four digits when "=" is there; within that it skips the same
  // white space and fails, keeps and drops exactly what b64decode does, so
  // whatever it gives is b64decode's answer and a text it refuses goes
  // through the loop. Its answer has one character per byte; pure ASCII is
  // already the text, anything else is read as UTF-8 as always.
  function hostB64(s) {
    if (!atob || !STANDARD_B64.test(s)) return undefined;
    let binary;
    try {
      binary = atob(s);
    } catch (e) {
      return undefined;
    }
    if (!NOT_ASCII.test(binary)) return binary;
    const n = binary.length;
    const bytes = new Uint8Array(n);
    for (let i = 0; i < n; i++) bytes[i] = binary.charCodeAt(i);
    return utf8(bytes, n);
  }

  // Base64 (standard or URL-safe, padded or not, white space anywhere) to
  // text; null when it does not decode. The bytes are read as UTF-8 with a
  // leading byte-order mark dropped and bad sequences replaced.
  //
  // One pass over the text (bodies reach 10 MiB). The rule it implements:
  // remove white space, pad with "=" to a multiple of four, drop at most two
  // trailing "=", then fail on any "=" left, on any other character, or on a
  // lone last digit; leftover bits of a last incomplete group are dropped.
  function b64decode(input) {
    const s = text(input);
    const n = s.length;
    const size = Math.ceil((n * 3) / 4);
    if (size > SCRATCH.length) {
      const viaHost = hostB64(s);
      if (viaHost !== undefined) return viaHost;
    }
    const bytes = size <= SCRATCH.length ? SCRATCH : new Uint8Array(size);
    let o = 0;
    let acc = 0;
    let have = 0; // digits in the current group of four
    let digits = 0;
    let pads = 0;
    for (let i = 0; i < n; i++) {
      if (have === 0 && pads === 0 && i + 3 < n) {
        // Four digits in a row make three bytes at once: nearly all of a
        // body is such runs, and this takes a third off decoding it.
        const c0 = s.charCodeAt(i);
        const c1 = s.charCodeAt(i + 1);
        const c2 = s.charCodeAt(i + 2);
        const c3 = s.charCodeAt(i + 3);
        if ((c0 | c1 | c2 | c3) < 128) {
          const d0 = B64_DIGITS[c0];
          const d1 = B64_DIGITS[c1];
          const d2 = B64_DIGITS[c2];
          const d3 = B64_DIGITS[c3];
          if ((d0 | d1 | d2 | d3) >= 0) {
            const v = (d0 << 18) | (d1 << 12) | (d2 << 6) | d3;
            bytes[o++] = v >> 16;
            bytes[o++] = (v >> 8) & 0xff;
            bytes[o++] = v & 0xff;
            digits += 4;
            i += 3;
            continue;
          }
        }
      }
      const c = s.charCodeAt(i);
      const d = c < 128 ? B64_DIGITS[c] : isWideWhite(c) ? WHITE : -1;
      if (d >= 0) {
        if (pads) return null; // an "=" before a digit is never a trailing one
        acc = (acc << 6) | d;
        digits++;
        if (++have === 4) {
          bytes[o++] = acc >> 16;
          bytes[o++] = (acc >> 8) & 0xff;
          bytes[o++] = acc & 0xff;
          acc = 0;
          have = 0;
        }
      } else if (d === PAD) {
        pads++;
      } else if (d !== WHITE) {
        return null;
      }
    }
    const padding = (4 - ((digits + pads) % 4)) % 4;
    if (pads + padding > 2 || have === 1) return null;
    if (have === 2) {
      bytes[o++] = acc >> 4;
    } else if (have === 3) {
      bytes[o++] = acc >> 10;
      bytes[o++] = (acc >> 2) & 0xff;
    }
    return utf8(bytes, o);
  }

  // Code units per String.fromCharCode call: well below any engine's limit on
  // the number of arguments.
  const CHUNK = 8192;

  // The host's UTF-8 decoder where there is one (the webview has it): for a
  // 10 MiB Base64 body it is several times faster than the loop below. Its
  // defaults are the rules below: a leading byte-order mark dropped, each
  // maximal invalid subsequence replaced by one U+FFFD.
  const DECODER = TextDecoder ? new TextDecoder('utf-8') : null;

  // The first n UTF-8 bytes to text the way browsers decode UTF-8: a leading
  // byte-order mark is dropped and each maximal invalid subsequence becomes
  // one U+FFFD. Written out too because TextDecoder is not there in every
  // context that loads this script. Code units go out in chunks, so a 10 MiB body
  // needs no second buffer of its size. A chunk is sized up front and filled
  // by index: for a 256-byte vmess payload that takes half the time of
  // growing it by push (2.2 against 4.5 us).
  function utf8(bytes, n) {
    if (DECODER) return DECODER.decode(n === bytes.length ? bytes : bytes.subarray(0, n));
    let i = n >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf ? 3 : 0;
    let s = '';
    // Each byte gives at most one code unit, except a 4-byte sequence (two
    // for four), so n - i + 1 units always fit, the last U+FFFD included.
    const size = Math.min(n - i + 1, CHUNK);
    let chunk = new Array(size);
    let k = 0;
    let need = 0;
    let cp = 0;
    let lower = 0x80;
    let upper = 0xbf;
    while (i < n) {
      if (k >= size - 1) {
        chunk.length = k;
        s += String.fromCharCode.apply(null, chunk);
        chunk = new Array(size);
        k = 0;
      }
      const b = bytes[i];
      if (need === 0) {
        i++;
        if (b < 0x80) {
          chunk[k++] = b;
        } else if (b >= 0xc2 && b <= 0xdf) {
          need = 1;
          cp = b & 0x1f;
        } else if (b >= 0xe0 && b <= 0xef) {
          if (b === 0xe0) lower = 0xa0; // no overlong forms
          if (b === 0xed) upper = 0x9f; // no surrogates
          need = 2;
          cp = b & 0x0f;
        } else if (b >= 0xf0 && b <= 0xf4) {
          if (b === 0xf0) lower = 0x90; // no overlong forms
          if (b === 0xf4) upper = 0x8f; // nothing above U+10FFFF
          need = 3;
          cp = b & 0x07;
        } else {
          chunk[k++] = 0xfffd;
        }
        continue;
      }
      if (b < lower || b > upper) {
        // The broken sequence ends here; this byte starts afresh.
        need = 0;
        lower = 0x80;
        upper = 0xbf;
        chunk[k++] = 0xfffd;
        continue;
      }
      i++;
      lower = 0x80;
      upper = 0xbf;
      cp = (cp << 6) | (b & 0x3f);
      if (--need === 0) {
        if (cp > 0xffff) {
          cp -= 0x10000;
          chunk[k++] = 0xd800 + (cp >> 10);
          chunk[k++] = 0xdc00 + (cp & 0x3ff);
        } else {
          chunk[k++] = cp;
        }
      }
    }
    if (need !== 0) chunk[k++] = 0xfffd;
    chunk.length = k;
    return s + String.fromCharCode.apply(null, chunk);
  }

  // ---------------------------------------------------------------- share links
  //
  // Records that outlive the parse (outbounds and their parts, the servers'
  // entries) are built from an empty record key by key, not written as
  // literals with values. The engine watches where each literal with values
  // is made, and once nearly all of them outlive a collection it makes them
  // in the old generation, where every text they point to must be remembered
  // and is copied all the same: a 10 MiB body then parses in about 1.75
  // instead of 1.5 times the time JSON.parse takes for 10 MiB.

  // The query of the link being read. Keys are case-sensitive and
  // percent-decoded, a value is percent-decoded with "+" reading as a space,
  // and a later key replaces an earlier one (qget reads from the end).
  //
  // A link is read where it stands: for each pair only the positions of its
  // key and value are noted, and a value is cut and decoded when asked for.
  // A 10 MiB body holds some 400,000 pairs and the model asks for about a
  // third of them, so this saves a list and two texts per pair. The notes
  // are kept between calls, which is safe because reading a link calls
  // nothing that reads another one.
  let qText = '';
  let qCount = 0;
  // Five numbers per pair: key start, key end, value start, value end, and 1
  // when the value holds "%" or "+" (and so needs decoding), else 0. A key
  // with "%" in it has -1 as its start and its decoded text in qOddKeys.
  let qPos = [];
  let qOddKeys = [];
  // A stand-in for "the query of the link being read" wherever a query is
  // passed; a vmess payload passes a flat list of keys and values instead.
  const LINK_QUERY = {};

  function parseQuery(link, start, end) {
    // A megabyte of pairs must not stay behind for the rest of the session.
    if (qPos.length > 5120) qPos = [];
    if (qOddKeys.length > 1024) qOddKeys = [];
    qText = link;
    qCount = 0;
    // The first "=", "%" and "+" at or after i, or end: kept from piece to
    // piece, so that no piece searches the rest of the link again.
    let nextEq = start - 1;
    let nextPct = start - 1;
    let nextPlus = start - 1;
    let i = start;
    while (i < end) {
      let amp = link.indexOf('&', i);
      if (amp < 0 || amp > end) amp = end;
      if (amp > i) {
        if (nextEq < i) {
          nextEq = link.indexOf('=', i);
          if (nextEq < 0 || nextEq > end) nextEq = end;
        }
        if (nextPct < i) {
          nextPct = link.indexOf('%', i);
          if (nextPct < 0 || nextPct > end) nextPct = end;
        }
        const eq = nextEq < amp ? nextEq : amp;
        const at = qCount * 5;
        if (nextPct < eq) {
          qPos[at] = -1;
          qOddKeys[qCount] = dec(link.slice(i, eq));
          nextPct = link.indexOf('%', eq);
          if (nextPct < 0 || nextPct > end) nextPct = end;
        } else {
          qPos[at] = i;
        }
        if (nextPlus < eq) {
          nextPlus = link.indexOf('+', eq);
          if (nextPlus < 0 || nextPlus > end) nextPlus = end;
        }
        qPos[at + 1] = eq;
        qPos[at + 2] = eq < amp ? eq + 1 : amp;
        qPos[at + 3] = amp;
        qPos[at + 4] = nextPct < amp || nextPlus < amp ? 1 : 0;
        qCount++;
      }
      i = amp + 1;
    }
    return LINK_QUERY;
  }

  // The value of the last pair with this key; undefined when there is none.
  function qget(q, key) {
    if (q !== LINK_QUERY) {
      for (let i = q.length - 2; i >= 0; i -= 2) {
        if (q[i] === key) return q[i + 1];
      }
      return undefined;
    }
    for (let p = qCount - 1; p >= 0; p--) {
      const at = p * 5;
      const ks = qPos[at];
      if (ks < 0 ? qOddKeys[p] === key : qPos[at + 1] - ks === key.length && qText.startsWith(key, ks)) {
        const v = qText.slice(qPos[at + 2], qPos[at + 3]);
        if (qPos[at + 4] === 0) return v;
        return dec(v.indexOf('+') < 0 ? v : v.replace(/\+/g, '%20'));
      }
    }
    return undefined;
  }

  // A query value as text; the empty text when the key is missing.
  function qv(q, key) {
    const v = qget(q, key);
    return v === undefined ? '' : v;
  }

  const LINE_TERMINATOR = /[\n\r\u2028\u2029]/;

  // A scheme is made of ASCII letters, digits and "+".
  function isSchemeChar(c) {
    return (c >= 97 && c <= 122) || (c >= 65 && c <= 90) || (c >= 48 && c <= 57) || c === 43;
  }

  // scheme "://" [userinfo "@"] host [":" port] ["/" path] ["?" query] ["#" name]
  //
  // Parts are cut straight from the link by position, never from copies of
  // it: this runs once for every line of the body. The parts go to the u*
  // variables below and the query to parseQuery's notes, rather than into a
  // record per line; false when the link is unreadable.
  let uScheme = '';
  let uUser = '';
  let uHost = '';
  let uPort = 0;
  let uName = '';

  // The scheme in lower case. The ones the model reads come as a constant when
  // written in lower case, as they nearly always are, instead of a new text
  // per line.
  const SCHEMES = ['ss', 'hy2', 'tuic', 'vless', 'trojan', 'hysteria2'];

  function schemeOf(link, sep) {
    for (const scheme of SCHEMES) {
      if (scheme.length === sep && link.startsWith(scheme)) return scheme;
    }
    return link.slice(0, sep).toLowerCase();
  }

  function splitUri(link) {
    const sep = link.indexOf('://');
    if (sep < 1) return false;
    for (let i = 0; i < sep; i++) {
      if (!isSchemeChar(link.charCodeAt(i))) return false;
    }
    const start = sep + 3;
    let end = link.indexOf('#', start);
    let name = '';
    if (end >= 0) {
      const rawName = link.slice(end + 1);
      if (LINE_TERMINATOR.test(rawName)) return false;
      name = dec(rawName);
    } else {
      end = link.length;
    }
    let addressEnd = link.indexOf('?', start);
    if (addressEnd < 0 || addressEnd > end) addressEnd = end;
    parseQuery(link, addressEnd + 1, end);
    const at = link.lastIndexOf('@', addressEnd - 1);
    const hostStart = at < start ? start : at + 1;
    const user = at < start ? '' : dec(link.slice(start, at));
    let hostEnd = link.indexOf('/', hostStart);
    if (hostEnd < 0 || hostEnd > addressEnd) hostEnd = addressEnd;
    let host;
    let portText;
    const close = link.charCodeAt(hostStart) === 91 ? link.indexOf(']', hostStart) : -1;
    if (close > hostStart + 1 && close < hostEnd && /^(?::[0-9]*)?$/.test(link.slice(close + 1, hostEnd))) {
      // A bracketed IPv6 address; the server takes it without brackets.
      host = link.slice(hostStart + 1, close);
      portText = link.slice(close + 2, hostEnd);
    } else {
      const colon = link.lastIndexOf(':', hostEnd - 1);
      host = link.slice(hostStart, colon < hostStart ? hostEnd : colon);
      portText = colon < hostStart ? '' : link.slice(colon + 1, hostEnd);
    }
    let port = num(portText);
    if (isZeroOrNaN(port)) port = 443;
    uScheme = schemeOf(link, sep);
    uUser = user;
    uHost = host;
    uPort = port;
    uName = name;
    return true;
  }

  // The TLS record, or undefined when the link asks for none. `force` makes
  // one whatever the security value says (trojan, hysteria2, tuic).
  function tlsFrom(q, host, force) {
    const security = text(qget(q, 'security')).toLowerCase();
    if (!force && security !== 'tls' && security !== 'reality' && security !== 'xtls') return undefined;
    const serverName = qv(q, 'sni') || qv(q, 'peer') || qv(q, 'host') || host;
    const tls = {};
    tls.enabled = true;
    if (serverName !== undefined) tls.server_name = serverName;
    if (truthy(qget(q, 'allowInsecure')) || truthy(qget(q, 'insecure'))) tls.insecure = true;
    const alpn = qget(q, 'alpn');
    if (Array.isArray(alpn) || (alpn !== undefined && alpn !== '')) tls.alpn = list(alpn);
    const fingerprint = qv(q, 'fp') || (security === 'reality' ? 'chrome' : '');
    if (fingerprint) {
      const utls = {};
      utls.enabled = true;
      utls.fingerprint = fingerprint;
      tls.utls = utls;
    }
    if (security === 'reality') {
      const reality = {};
      reality.enabled = true;
      reality.public_key = qv(q, 'pbk');
      reality.short_id = qv(q, 'sid');
      tls.reality = reality;
    }
    return tls;
  }

  function httpTransport(q) {
    const http = {};
    http.type = 'http';
    http.host = list(qget(q, 'host'));
    http.path = qv(q, 'path') || '/';
    return http;
  }

  // Three outcomes: a transport record; undefined for plain TCP; null for a
  // transport the core does not have (the link is then listed as unsupported).
  function transportFrom(q) {
    const type = (qv(q, 'type') || qv(q, 'net') || 'tcp').toLowerCase();
    switch (type) {
      case 'tcp':
      case 'raw':
        return qget(q, 'headerType') === 'http' ? httpTransport(q) : undefined;
      case 'ws': {
        const ws = {};
        ws.type = 'ws';
        ws.path = qv(q, 'path') || '/';
        const host = qv(q, 'host');
        if (host) {
          const headers = {};
          headers.Host = host;
          ws.headers = headers;
        }
        return ws;
      }
      case 'grpc':
        const grpc = {};
        grpc.type = 'grpc';
        grpc.service_name = qv(q, 'serviceName') || qv(q, 'path');
        return grpc;
      case 'httpupgrade':
        const upgrade = {};
        upgrade.type = 'httpupgrade';
        upgrade.path = qv(q, 'path') || '/';
        upgrade.host = qv(q, 'host');
        return upgrade;
      case 'http':
      case 'h2':
        return httpTransport(q);
      default:
        return null;
    }
  }

  // vmess payload fields. In this format false, 0 and null mean "not given"
  // just as a missing field or the empty text do.
  function vmessEmpty(v) {
    return v === undefined || v === null || v === false || v === 0 || v === '';
  }

  // The value of a field as text: texts as written, numbers in decimal;
  // undefined when the field is missing or holds no text (a list, an object).
  function vmessValue(j, key) {
    if (!hasOwn.call(j, key)) return undefined;
    const v = j[key];
    if (typeof v === 'string') return v;
    if (typeof v === 'number' && isFinite(v)) return String(v);
    return undefined;
  }

  // The text of a field that counts as given; the empty text otherwise.
  function vmessText(j, key) {
    if (!hasOwn.call(j, key)) return '';
    const v = j[key];
    if (typeof v === 'string') return v;
    return typeof v === 'number' && v !== 0 && isFinite(v) ? String(v) : '';
  }

  function vmessNumber(j, key) {
    if (!hasOwn.call(j, key) || vmessEmpty(j[key])) return 0;
    return num(j[key]);
  }

  // A given field of a vmess payload into a query list, under the key a link
  // would use for it.
  function take(q, j, key, field) {
    const v = vmessText(j, field);
    if (v) q.push(key, v);
  }

  function parseVmess(link) {
    const decoded = b64decode(link.slice(8));
    if (!decoded) return null;
    let j;
    try {
      j = JSON.parse(decoded);
    } catch (e) {
      return null;
    }
    // Only a JSON object describes a server; null, numbers, texts and lists
    // are unreadable lines.
    if (j === null || typeof j !== 'object' || Array.isArray(j)) return null;

    const q = [];
    take(q, j, 'type', 'net');
    take(q, j, 'host', 'host');
    take(q, j, 'path', 'path');
    // "none" is how this format says "no TLS"; any other given value means TLS.
    const tlsField = hasOwn.call(j, 'tls') ? j.tls : undefined;
    q.push('security', !vmessEmpty(tlsField) && tlsField !== 'none' ? 'tls' : '');
    take(q, j, 'sni', 'sni');
    const alpn = hasOwn.call(j, 'alpn') ? j.alpn : undefined;
    if (Array.isArray(alpn)) q.push('alpn', alpn);
    else take(q, j, 'alpn', 'alpn');
    take(q, j, 'fp', 'fp');
    take(q, j, 'headerType', 'type');
    take(q, j, 'serviceName', 'path');

    linkName = vmessText(j, 'ps') || vmessText(j, 'add') || undefined;
    const transport = transportFrom(q);
    if (transport === null) {
      linkUnsupported = vmessValue(j, 'net');
      return UNSUPPORTED;
    }

    const server = vmessValue(j, 'add');
    let port = vmessNumber(j, 'port');
    if (isZeroOrNaN(port)) port = 443;
    let alterId = vmessNumber(j, 'aid');
    if (alterId !== alterId) alterId = 0;
    const uuid = vmessValue(j, 'id');
    const security = vmessText(j, 'scy') || 'auto';
    const out = {};
    out.type = 'vmess';
    if (server !== undefined) out.server = server;
    out.server_port = port;
    if (uuid !== undefined) out.uuid = uuid;
    out.alter_id = alterId;
    out.security = security;
    const tls = tlsFrom(q, server, false);
    if (tls) out.tls = tls;
    if (transport) out.transport = transport;
    return out;
  }

  // "ss://" + Base64("method:password@host:port"): the password may hold ":"
  // and "@", so the host starts after the last "@" and the port after the last ":".
  function ssWholeLink(line) {
    const hash = line.indexOf('#');
    const decoded = b64decode(hash < 0 ? line.slice(5) : line.slice(5, hash));
    if (!decoded) return null;
    const colon = decoded.indexOf(':');
    if (colon < 1) return null;
    const rest = decoded.slice(colon + 1);
    const at = rest.lastIndexOf('@');
    if (at < 0) return null;
    const password = rest.slice(0, at);
    if (LINE_TERMINATOR.test(password)) return null;
    const hostPort = rest.slice(at + 1);
    const portAt = hostPort.lastIndexOf(':');
    if (portAt < 1 || !/^[0-9]+$/.test(hostPort.slice(portAt + 1))) return null;
    let host = hostPort.slice(0, portAt);
    // An IPv6 host comes in brackets; the core wants the bare address.
    if (host.length > 2 && host[0] === '[' && host[host.length - 1] === ']') host = host.slice(1, -1);
    return {
      method: decoded.slice(0, colon),
      password: password,
      host: host,
      port: Number(hostPort.slice(portAt + 1)),
    };
  }

  // Whether a link starts with "vmess://", the scheme in any letter case.
  function isVmess(line) {
    return (
      line.length >= 8 &&
      (line.charCodeAt(0) | 0x20) === 118 && // v
      (line.charCodeAt(1) | 0x20) === 109 && // m
      (line.charCodeAt(2) | 0x20) === 101 && // e
      (line.charCodeAt(3) | 0x20) === 115 && // s
      (line.charCodeAt(4) | 0x20) === 115 && // s
      line.charCodeAt(5) === 58 &&
      line.charCodeAt(6) === 47 &&
      line.charCodeAt(7) === 47
    );
  }

  // What readLink found besides the outbound: the link's name (undefined for
  // a vmess payload without one), and for UNSUPPORTED what the core lacks.
  // parseSubscription reads them directly; parseUri wraps them in a record.
  let linkName;
  let linkUnsupported;
  const UNSUPPORTED = {};

  // A share link to the core's outbound; null when the line is no readable
  // link, UNSUPPORTED for a link the core cannot use.
  function readLink(line) {
    line = text(line).trim();
    if (!line) return null;
    if (isVmess(line)) return parseVmess(line);
    if (!splitUri(line)) return null;
    const q = LINK_QUERY;
    linkName = uName || uHost + ':' + uPort;
    let out;
    switch (uScheme) {
      case 'hysteria2':
      case 'hy2': {
        out = {};
        out.type = 'hysteria2';
        out.server = uHost;
        out.server_port = uPort;
        out.password = uUser;
        out.tls = tlsFrom(q, uHost, true);
        const obfs = qv(q, 'obfs');
        if (obfs && obfs !== 'none') {
          const o = {};
          o.type = obfs;
          o.password = qv(q, 'obfs-password');
          out.obfs = o;
        }
        const hop = qv(q, 'mport') || qv(q, 'ports');
        if (hop) {
          out.server_ports = list(hop).map((item) => {
            const range = item.replace('-', ':');
            return range.indexOf(':') >= 0 ? range : range + ':' + range;
          });
          out.hop_interval = '30s';
        }
        if (qv(q, 'upmbps')) out.up_mbps = num(qv(q, 'upmbps'));
        if (qv(q, 'downmbps')) out.down_mbps = num(qv(q, 'downmbps'));
        break;
      }
      case 'vless':
      case 'trojan': {
        const transport = transportFrom(q);
        if (transport === null) {
          linkUnsupported = qv(q, 'type') || qv(q, 'net');
          return UNSUPPORTED;
        }
        let tls;
        if (uScheme === 'vless') {
          out = {};
          out.type = 'vless';
          out.server = uHost;
          out.server_port = uPort;
          out.uuid = uUser;
          if (qv(q, 'flow')) out.flow = qv(q, 'flow');
          tls = tlsFrom(q, uHost, false);
        } else {
          out = {};
          out.type = 'trojan';
          out.server = uHost;
          out.server_port = uPort;
          out.password = uUser;
          if (qget(q, 'security') !== 'none') tls = tlsFrom(q, uHost, true);
        }
        if (tls) out.tls = tls;
        if (transport) out.transport = transport;
        break;
      }
      case 'ss': {
        let method;
        let password;
        let host = uHost;
        let port = uPort;
        if (uUser) {
          const cred = uUser.indexOf(':') >= 0 ? uUser : b64decode(uUser);
          const colon = cred ? cred.indexOf(':') : -1;
          if (colon < 0) return null; // undecodable, or no method:password inside
          method = cred.slice(0, colon);
          password = cred.slice(colon + 1);
        } else {
          const whole = ssWholeLink(line);
          if (!whole) return null;
          ({ method, password, host, port } = whole);
          linkName = uName || host + ':' + port;
        }
        out = {};
        out.type = 'shadowsocks';
        out.server = host;
        out.server_port = port;
        out.method = method;
        out.password = password;
        break;
      }
      case 'tuic': {
        const parts = uUser.split(':');
        out = {};
        out.type = 'tuic';
        out.server = uHost;
        out.server_port = uPort;
        out.uuid = parts[0];
        if (parts.length > 1) out.password = parts[1];
        out.congestion_control = qv(q, 'congestion_control') || 'bbr';
        out.tls = tlsFrom(q, uHost, true);
        break;
      }
      default:
        linkUnsupported = uScheme;
        return UNSUPPORTED;
    }
    return out;
  }

  function parseUri(line) {
    const out = readLink(line);
    if (out === null) return null;
    if (out === UNSUPPORTED) {
      return linkName === undefined
        ? { unsupported: linkUnsupported }
        : { unsupported: linkUnsupported, name: linkName };
    }
    return linkName === undefined ? { out: out } : { name: linkName, out: out };
  }

  // ---------------------------------------------------------------- subscription

  // The value of the first header whose name, in lower case, is `name`.
  function header(headers, name) {
    if (!headers || typeof headers !== 'object') return '';
    for (const key of Object.keys(headers)) {
      if (key.toLowerCase() === name) return text(headers[key]);
    }
    return '';
  }

  // Subscription panels send titles as "base64:" + Base64 of the UTF-8 text.
  function maybeB64(value) {
    if (value && value.slice(0, 7) === 'base64:') {
      const decoded = b64decode(value.slice(7));
      if (decoded) return decoded;
    }
    return value;
  }

  // "upload=1; download=2; total=3; expire=4" to a map from key to number.
  function parseUserinfo(value) {
    const rec = new Map();
    for (const piece of text(value).split(';')) {
      const parts = piece.split('=');
      const key = parts[0].trim();
      if (!key) continue;
      const n = parts.length > 1 ? num(parts[1].trim()) : NaN;
      rec.set(key, n === n ? n : 0);
    }
    return rec;
  }

  // A number of an outbound as it comes back from JSON text.
  function stored(v) {
    return typeof v === 'number' ? (isFinite(v) ? v + 0 : null) : v;
  }

  // The tags given out so far, the reserved ones included. A repeated name
  // gets the first free number from 2 ("name 2", "name 3"); numbers only ever
  // get taken, so the search for a name goes on where it stopped (keeps many
  // equal names linear).
  //
  // One record per name P: whether P itself is taken, and which tags
  // P + " " + N are, N a number of 2 or more written the way String(N)
  // writes it. Those are all N below `next` (every number the search passed
  // was taken, and the search gives out the one it stops at) and the N in
  // `numbers`, which names read from links take. A repeated name then costs
  // one look-up, instead of a text built and hashed for every try and a
  // set that grows by every tag: a 10 MiB body repeats its names tens of
  // thousands of times.
  class Tags {
    constructor() {
      this.names = new Map();
      for (const tag of RESERVED_TAGS) this.claim(tag);
    }

    record(name) {
      let r = this.names.get(name);
      if (r === undefined) this.names.set(name, (r = { whole: false, next: 2, numbers: null }));
      return r;
    }

    // The tag for a server named `base`, taken from now on.
    claim(base) {
      const space = numberedAt(base);
      if (space < 0) {
        const r = this.record(base);
        if (!r.whole) {
          r.whole = true;
          return base;
        }
        return this.numbered(base, r);
      }
      const n = Number(base.slice(space + 1));
      const owner = this.names.get(base.slice(0, space));
      if (owner === undefined || (n >= owner.next && (owner.numbers === null || !owner.numbers.has(n)))) {
        const r = owner === undefined ? this.record(base.slice(0, space)) : owner;
        if (r.numbers === null) r.numbers = new Set();
        r.numbers.add(n);
        return base;
      }
      return this.numbered(base, this.record(base));
    }

    // base + " " + the first free number of base's record `r`.
    numbered(base, r) {
      let n = r.next;
      while (r.numbers !== null && r.numbers.has(n)) n++;
      r.next = n + 1;
      return base + (' ' + n);
    }
  }

  // Where the " " of a tag of the form P + " " + N is (see Tags), or -1. At
  // most 15 digits, so that every such N is exact as a number.
  function numberedAt(tag) {
    let i = tag.length - 1;
    const last = i;
    while (i >= 0 && last - i < 16) {
      const c = tag.charCodeAt(i);
      if (c < 48 || c > 57) break;
      i--;
    }
    const digits = last - i;
    if (digits === 0 || digits > 15 || i < 0 || tag.charCodeAt(i) !== 32) return -1;
    const first = tag.charCodeAt(i + 1);
    if (first === 48 || (digits === 1 && first === 49)) return -1; // a leading 0, or 0 or 1
    return i;
  }

  // A subscription answer parsed a slice of lines at a time, so that a page
  // can let clicks and frames pass between slices: a 20,000-server body takes
  // 100 to 200 ms in one piece. step(lines) does about that many lines' work
  // and tells whether the parse is done: the first call takes the body's
  // white space off the ends, a Base64 body is then decoded `lines` times
  // LINE_DIGITS digits a call, and the lines are read `lines` a call.
  // result() finishes the parse if need be and gives the value, the same
  // object on every call. The body is read when the parser is made, the
  // headers when the result is.
  //
  // A Base64 body is decoded in pieces only where b64decode would hand it
  // whole to the host's decoders (atob, then TextDecoder) and it has the
  // form panels send, digits with at most two "=" at the end and nothing
  // else: then the pieces, four digits to a group, decode to its bytes, and
  // a decoder that streams reads a character split between two pieces as
  // one. Any other body is decoded whole, as before: 3.5 MiB of Base64 take
  // some 45 ms that way in the webview.
  const EVERY_LINE = Number.POSITIVE_INFINITY;
  // About one line of a subscription: 190 characters make 256 digits.
  const LINE_DIGITS = 256;
  const B64_RUN = /^[A-Za-z0-9+/]*$/;
  const B64_END = /^[A-Za-z0-9+/]*={0,2}$/;

  function createSubscriptionParser(response) {
    const res = response && typeof response === 'object' ? response : {};
    let body = text(res.body);
    let trimmed = false;
    let ready = false;
    let n = 0;
    let start = 0;
    const servers = [];
    const skipped = [];
    const tags = new Tags();
    let value = null;
    // The piecewise decoding: the next digit, the text so far, and the
    // decoder that holds the bytes of a character not yet complete.
    let digitAt = -1;
    let pieces = null;
    let stream = null;

    function readLines(decoded) {
      if (decoded && decoded.indexOf('://') >= 0) body = decoded;
      digitAt = -1;
      pieces = null;
      stream = null;
      n = body.length;
      ready = true;
    }

    function prepare(left) {
      if (!trimmed) {
        trimmed = true;
        body = body.trim();
        // No link in sight: the body may be the whole list in Base64.
        if (body.indexOf('://') >= 0) return readLines(null);
        const len = body.length;
        if (!atob || !TextDecoder || len % 4 !== 0 || Math.ceil((len * 3) / 4) <= SCRATCH.length || left * LINE_DIGITS >= len) {
          return readLines(b64decode(body));
        }
        digitAt = 0;
        pieces = [];
        stream = new TextDecoder('utf-8');
        return undefined;
      }
      const end = Math.min(digitAt + left * LINE_DIGITS, body.length);
      const digits = body.slice(digitAt, end);
      const last = end === body.length;
      let binary;
      if ((last ? B64_END : B64_RUN).test(digits)) {
        try {
          binary = atob(digits);
        } catch (e) {
          binary = undefined;
        }
      }
      // Not the form above after all: decoded whole, the way it always was.
      if (binary === undefined) return readLines(b64decode(body));
      const count = binary.length;
      const bytes = new Uint8Array(count);
      for (let i = 0; i < count; i++) bytes[i] = binary.charCodeAt(i);
      pieces.push(stream.decode(bytes, { stream: true }));
      digitAt = end;
      if (!last) return undefined;
      pieces.push(stream.decode());
      return readLines(pieces.join(''));
    }

    function step(budget) {
      // A budget that is not a number of at least one still does a line's
      // work, so that stepping always ends.
      let left = budget >= 1 ? budget : 1;
      if (!ready) {
        prepare(left);
        return false;
      }
      // Lines end at LF; a CR before it is white space that readLink trims,
      // so no list of 40,000 lines is ever made. The CR is left out of the
      // slice already: trimming it there would copy every line once more.
      while (start <= n && left-- > 0) {
        let end = body.indexOf('\n', start);
        if (end < 0) end = n;
        const out = readLink(body.slice(start, end > start && body.charCodeAt(end - 1) === 13 ? end - 1 : end));
        start = end + 1;
        if (out === null) continue;
        if (out === UNSUPPORTED) {
          skipped.push((linkName || UNNAMED) + ' (' + linkUnsupported + ')');
          continue;
        }
        const tag = tags.claim(text(linkName).trim() || UNNAMED);
        // The outbound as the page's storage gives it back from JSON text: a
        // number that is not finite becomes null (and -0 is 0). parseUri
        // builds a fresh record for every line, writes no key without a
        // value, and puts every number at the record's top level, so this is
        // all a copy through JSON would change. Its only numbers are these four.
        out.server_port = stored(out.server_port);
        if (out.alter_id !== undefined) out.alter_id = stored(out.alter_id);
        if (out.up_mbps !== undefined) out.up_mbps = stored(out.up_mbps);
        if (out.down_mbps !== undefined) out.down_mbps = stored(out.down_mbps);
        out.tag = tag;
        // Written whole: a key added later would put the record's keys in a
        // second block of memory, one more for every server.
        const entry = {};
        entry.tag = tag;
        entry.type = out.type;
        if (out.server !== undefined) entry.host = out.server;
        entry.out = out;
        servers.push(entry);
      }
      return start > n;
    }

    function result() {
      if (value !== null) return value;
      while (!step(EVERY_LINE));
      // The body is not needed any more, and may be 10 MiB.
      body = '';
      const h = res.headers;
      const info = parseUserinfo(header(h, 'subscription-userinfo'));
      let updateHours = num(header(h, 'profile-update-interval'));
      if (isZeroOrNaN(updateHours)) updateHours = 12;
      value = {
        servers: servers,
        skipped: skipped,
        title: maybeB64(header(h, 'profile-title')),
        support: header(h, 'support-url'),
        announce: maybeB64(header(h, 'announce')),
        updateHours: updateHours,
        upload: info.get('upload') || 0,
        download: info.get('download') || 0,
        total: info.get('total') || 0,
        expire: info.get('expire') || 0,
      };
      return value;
    }

    return { step: step, result: result };
  }

  function parseSubscription(response) {
    const parser = createSubscriptionParser(response);
    while (!parser.step(EVERY_LINE));
    return parser.result();
  }

  // ---------------------------------------------------------------- names and flags

  // The flag of a two-letter country code: two regional-indicator symbols.
  function flag(code) {
    return String.fromCodePoint(0x1f1e6 + code.charCodeAt(0) - 65, 0x1f1e6 + code.charCodeAt(1) - 65);
  }

  const GLOBE = '\u{1F310}';
  const FLAG_PAIR = /[\u{1F1E6}-\u{1F1FF}]{2}/u;
  const FLAG_PAIRS = /[\u{1F1E6}-\u{1F1FF}]{2}/gu;

  // Searched in order. Stems match anywhere; codes only as whole words, where
  // anything but an ASCII letter, digit or "_" is a boundary (the \b of a
  // regular expression without the u flag, so Cyrillic letters are boundaries
  // too). The i flag without u folds Cyrillic case but never maps a non-ASCII
  // letter onto an ASCII one.
  const COUNTRIES = [
    [['фин', 'finland'], ['fi'], 'FI'],
    [['нидерл', 'netherl', 'holland'], ['nl'], 'NL'],
    [['росси', 'russia'], ['ru'], 'RU'],
    [['герм', 'german'], ['de'], 'DE'],
    [['франц', 'france'], ['fr'], 'FR'],
    [['швец', 'sweden'], ['se'], 'SE'],
    [['польш', 'poland'], ['pl'], 'PL'],
    [['латв', 'latvia'], ['lv'], 'LV'],
    [['эстон', 'estonia'], ['ee'], 'EE'],
    [['сша', 'usa', 'united states'], ['us'], 'US'],
    [['брит', 'kingdom'], ['uk', 'gb'], 'GB'],
    [['казах', 'kazakh'], ['kz'], 'KZ'],
    [['турц', 'turk'], ['tr'], 'TR'],
  ].map(([stems, codes, country]) => ({
    re: new RegExp(stems.join('|') + '|\\b(?:' + codes.join('|') + ')\\b', 'i'),
    flag: flag(country),
  }));
  const RU_FLAG = flag('RU');

  function flagOf(name) {
    const s = text(name);
    const pair = FLAG_PAIR.exec(s);
    if (pair) return pair[0];
    for (const row of COUNTRIES) {
      if (row.re.test(s)) return row.flag;
    }
    return GLOBE;
  }

  function isRussian(name) {
    return flagOf(name) === RU_FLAG;
  }

  // The embedding, override and isolate controls: a name that holds them can
  // show its text in another order ("\u202Eur.ecnarF" shows as "France.ru").
  // U+200E and U+200F only mark a direction and reorder nothing, so they stay.
  const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

  // A name for display: without bidi controls and flags, white space runs as
  // one space. A name that holds only flags keeps them.
  function cleanName(name) {
    const shown = typeof name === 'string' ? name.replace(BIDI_CONTROLS, '') : name;
    const clean = text(shown).replace(FLAG_PAIRS, '').replace(/\s+/g, ' ').trim();
    return clean || shown;
  }

  // ---------------------------------------------------------------- core configuration

  function buildConfig(servers, options) {
    const entries = Array.isArray(servers) ? servers.filter((s) => s && typeof s === 'object') : [];
    const opts = options && typeof options === 'object' ? options : {};
    const tags = entries.map((s) => s.tag);
    // The automatic choice prefers foreign servers; only when every server is
    // Russian does it choose among all of them.
    const foreign = tags.filter((t) => !isRussian(t));
    const members = foreign.length ? foreign : tags;
    const selected = opts.selected;
    const chosen =
      typeof selected === 'string' && selected && (selected === 'auto' || tags.indexOf(selected) >= 0)
        ? selected
        : 'auto';
    const ruDirect = opts.ruDirect === true;

    const inbound =
      opts.mode === 'tun'
        ? {
            type: 'tun',
            tag: 'tun-in',
            address: ['172.19.0.1/30'],
            mtu: 9000,
            auto_route: true,
            strict_route: true,
            stack: 'system',
          }
        : {
            type: 'mixed',
            tag: 'mixed-in',
            listen: '127.0.0.1',
            listen_port: PROXY_PORT,
            set_system_proxy: true,
          };

    const rules = [
      { action: 'sniff' },
      { protocol: 'dns', action: 'hijack-dns' },
      { ip_is_private: true, outbound: 'direct' },
    ];
    const route = { rules: rules, final: 'proxy', auto_detect_interface: true };
    if (ruDirect) {
      // "xn--p1ai" and "xn--80adxhks" are the domains рф and москва.
      rules.push({ domain_suffix: ['ru', 'xn--p1ai', 'su', 'moscow', 'xn--80adxhks'], outbound: 'direct' });
      rules.push({ rule_set: ['geoip-ru'], outbound: 'direct' });
      route.rule_set = [
        {
          tag: 'geoip-ru',
          type: 'remote',
          format: 'binary',
          url: GEOIP_RU_URL,
          download_detour: 'proxy',
          update_interval: '7d',
        },
      ];
    }

    return {
      log: { level: 'info', timestamp: true },
      dns: {
        servers: [
          { tag: 'remote', address: DNS_URL, detour: 'proxy' },
          { tag: 'local', address: 'local', detour: 'direct' },
        ],
        rules: [{ outbound: 'any', server: 'local' }],
        final: 'remote',
        strategy: 'ipv4_only',
      },
      inbounds: [inbound],
      outbounds: [
        {
          type: 'selector',
          tag: 'proxy',
          outbounds: ['auto'].concat(tags),
          default: chosen,
          interrupt_exist_connections: true,
        },
        { type: 'urltest', tag: 'auto', outbounds: members, url: TEST_URL, interval: '3m', tolerance: 80 },
      ]
        .concat(entries.map((s) => s.out))
        .concat([{ type: 'direct', tag: 'direct' }]),
      route: route,
      experimental: {
        clash_api: { external_controller: '127.0.0.1:' + CLASH_PORT },
        cache_file: { enabled: true },
      },
    };
  }

  return Object.freeze({
    parseSubscription: parseSubscription,
    createSubscriptionParser: createSubscriptionParser,
    parseUri: parseUri,
    buildConfig: buildConfig,
    flagOf: flagOf,
    cleanName: cleanName,
    isRussian: isRussian,
    b64decode: b64decode,
    PROXY_PORT: PROXY_PORT,
    CLASH_PORT: CLASH_PORT,
    TEST_URL: TEST_URL,
  });
})(
  JSON, Map, Set, Number, String, Math, Array, Object, RegExp, Uint8Array, Int8Array, decodeURIComponent, isFinite,
  typeof TextDecoder === 'function' ? TextDecoder : undefined,
  typeof atob === 'function' ? atob : undefined
);
