// The page's pure helpers: byte counts, dates, plurals, delays and addresses as
// the page shows them, and the rules it checks input with.
//
// Plain browser script, loaded after sub.js and before every other page
// script; it publishes one global, BolkFormat, and touches no page, so that it
// also runs on its own under Node (tests/page).
var BolkFormat = (function () {
  'use strict';

  // Protocol names as the connection view's facts show them.
  const PROTO = {
    hysteria2: 'Hysteria2',
    vless: 'VLESS',
    vmess: 'VMess',
    trojan: 'Trojan',
    shadowsocks: 'Shadowsocks',
    tuic: 'TUIC',
  };

  const HOUR_MS = 3600000;
  const DAY_MS = 86400000;
  const DEFAULT_REFRESH_HOURS = 12;
  // A repeating timer holds at most 2^31-1 ms (about 24.8 days); a longer period
  // overflows and fires at once, and a period near zero fires without pause.
  // Either would hammer the subscription server, so the refresh period is kept
  // between one hour and 24 days.
  const MIN_REFRESH_HOURS = 1;
  const MAX_REFRESH_HOURS = 24 * 24;

  // A byte count as text with a unit: one decimal below 10, whole numbers above.
  function bytes(value) {
    let n = typeof value === 'number' && Number.isFinite(value) ? value : 0;
    const units = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      i++;
    }
    const text = i === 0 ? String(n) : n.toFixed(n < 10 ? 1 : 0);
    return text + ' ' + units[i];
  }

  function pad(n) {
    const s = String(n);
    return s.length === 1 ? '0' + s : s;
  }

  // Russian plural form of a whole number: 1 сервер, 2 сервера, 5 серверов.
  function plural(n, one, few, many) {
    const r10 = n % 10;
    const r100 = n % 100;
    if (r10 === 1 && r100 !== 11) return one;
    if (r10 >= 2 && r10 <= 4 && (r100 < 12 || r100 > 14)) return few;
    return many;
  }

  // Text safe to place between tags or inside a double-quoted attribute.
  function esc(value) {
    return String(value == null ? '' : value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  }

  // The text of a rejected call: the bridge rejects with the error text itself.
  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // The refresh period in hours for a subscription's updateHours, always one a
  // timer can hold: missing, zero, negative or unreadable values take 12 hours,
  // and the rest is kept within [1 h, 24 days].
  function refreshHours(updateHours) {
    const h = Number(updateHours);
    if (typeof updateHours !== 'number' || !Number.isFinite(h) || h <= 0) return DEFAULT_REFRESH_HOURS;
    return Math.min(MAX_REFRESH_HOURS, Math.max(MIN_REFRESH_HOURS, h));
  }

  // A subscription is stale when it is strictly older than its refresh period.
  function isStale(updated, updateHours, now) {
    return now - (Number(updated) || 0) > refreshHours(updateHours) * HOUR_MS;
  }

  // An address the user may enter: http:// or https://, letters in any case.
  function addressOk(url) {
    return /^https?:\/\//i.test(url);
  }

  // Whole seconds as h:mm:ss with at least two digits per part; hours unbounded.
  function clockText(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    return pad(Math.floor(s / 3600)) + ':' + pad(Math.floor(s / 60) % 60) + ':' + pad(s % 60);
  }

  function serverCount(n) {
    return n + ' ' + plural(n, 'сервер', 'сервера', 'серверов');
  }

  function trafficText(down, up) {
    return '↓ ' + bytes(down) + ' · ↑ ' + bytes(up);
  }

  function num(v) {
    return typeof v === 'number' && Number.isFinite(v) ? v : 0;
  }

  // "1.5 ГБ из 100 ГБ", or the unlimited text when the plan has no quota.
  function usageText(sub) {
    const used = num(sub.upload) + num(sub.download);
    return num(sub.total) > 0 ? bytes(used) + ' из ' + bytes(sub.total) : 'трафик без ограничений';
  }

  function dateText(ms) {
    return new Date(ms).toLocaleDateString('ru-RU', { day: '2-digit', month: '2-digit', year: 'numeric' });
  }

  function dateTimeText(ms) {
    return new Date(ms).toLocaleString('ru-RU', {
      day: '2-digit',
      month: '2-digit',
      year: 'numeric',
      hour: '2-digit',
      minute: '2-digit',
      second: '2-digit',
      hour12: false,
    });
  }

  // What both subscription cards show for an expiry (Unix seconds, 0 = none).
  function expiryView(expire, now) {
    const at = num(expire);
    if (!at) return { days: 'Бессрочно', color: '', until: '', width: 100, renew: false };
    const ms = at * 1000 - now;
    const days = Math.max(0, Math.ceil(ms / DAY_MS));
    return {
      days: ms <= 0 ? 'Закончилась' : days + ' ' + plural(days, 'день', 'дня', 'дней'),
      color: ms <= 0 ? 'var(--bad)' : days <= 3 ? 'var(--warn)' : '',
      until: (ms <= 0 ? 'была до ' : 'до ') + dateText(at * 1000),
      width: Math.min(100, (days / 30) * 100),
      renew: true,
    };
  }

  // A measured delay: ms above 0, -1 for no answer, undefined or 0 never measured.
  function pingTxt(d) {
    if (d === -1) return 'нет ответа';
    if (typeof d === 'number' && d > 0) return d + ' мс';
    return '—';
  }

  function pingClass(d) {
    if (typeof d !== 'number' || d <= 0) return '';
    if (d < 150) return 'g';
    if (d < 400) return 'y';
    return 'r';
  }

  // The control-API path of one server's delay test. encodeURIComponent keeps
  // exactly A-Z a-z 0-9 - _ . ! ~ * ' ( ) and writes UTF-8 bytes as %XX.
  function delayPath(tag, testUrl) {
    return '/proxies/' + encodeURIComponent(tag) + '/delay?timeout=4000&url=' + encodeURIComponent(testUrl);
  }

  // The delay an answer of the delay test gives: its delay when usable, else -1.
  function delayOf(answerText) {
    try {
      const j = JSON.parse(answerText);
      const d = j && j.delay;
      return typeof d === 'number' && Number.isFinite(d) && d > 0 ? d : -1;
    } catch {
      return -1;
    }
  }

  // JSON.stringify(obj), for an object whose list obj[key] was made text a
  // slice at a time: `pieces` are JSON.stringify of its consecutive slices, in
  // order. So a list of 20,000 servers never becomes text in one task (some
  // 130 ms). Null when the text cannot be told apart from the rest: the list's
  // place is found by a random mark that the object's own text never holds.
  function jsonWithList(obj, key, pieces) {
    const mark = '\u0001' + key + '\u0001' + String(Math.random()).slice(2);
    const shell = {};
    for (const k of Object.keys(obj)) shell[k] = k === key ? mark : obj[k];
    const text = JSON.stringify(shell);
    const token = JSON.stringify(mark);
    const at = text.indexOf(token);
    if (at < 0 || text.indexOf(token, at + 1) >= 0) return null;
    const items = [];
    for (const p of pieces) if (p.length > 2) items.push(p.slice(1, -1));
    return text.slice(0, at) + '[' + items.join(',') + ']' + text.slice(at + token.length);
  }

  return Object.freeze({
    PROTO: PROTO,
    HOUR_MS: HOUR_MS,
    bytes: bytes,
    pad: pad,
    plural: plural,
    esc: esc,
    errText: errText,
    refreshHours: refreshHours,
    isStale: isStale,
    addressOk: addressOk,
    clockText: clockText,
    serverCount: serverCount,
    trafficText: trafficText,
    num: num,
    usageText: usageText,
    dateText: dateText,
    dateTimeText: dateTimeText,
    expiryView: expiryView,
    pingTxt: pingTxt,
    pingClass: pingClass,
    delayPath: delayPath,
    delayOf: delayOf,
    jsonWithList: jsonWithList,
  });
})();
