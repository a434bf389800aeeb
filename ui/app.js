'use strict';

// ---------------------------------------------------------------------------
// Outside addresses and names. Every link the page opens and every outside
// name it shows is set here and nowhere else.
// ---------------------------------------------------------------------------
const BOT = 'https://t.me/bolk_bot'; // sales bot: plans are bought and renewed there
const SUPPORT = 'https://t.me/bolk_support'; // support account
const CHANNEL = 'https://t.me/bolk_news'; // news channel
const SUPPORT_HANDLE = '@bolk_support'; // the support account as users type it
const MOBILE_APP = 'bolk mobile'; // the phone client that takes the same subscription link
const CORE_SOURCE = 'github.com/SagerNet/sing-box'; // where the core's source lives, shown without a scheme

// Filled into the markup's [data-text] slots at load.
const TEXTS = { handle: SUPPORT_HANDLE, mobileApp: MOBILE_APP, coreSource: CORE_SOURCE };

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

// ---------------------------------------------------------------------------
// Pure helpers (no page access).
// ---------------------------------------------------------------------------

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
    until: 'до ' + dateText(at * 1000),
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

// ---------------------------------------------------------------------------
// The page. Everything below needs the window, its document and the bridge.
// ---------------------------------------------------------------------------
const Sub = window.BolkSub;
const $ = (id) => document.getElementById(id);

// --- bridge to the native side ----------------------------------------------

function invoke(cmd, args) {
  try {
    return args === undefined ? window.__BOLK__.invoke(cmd) : window.__BOLK__.invoke(cmd, args);
  } catch (e) {
    return Promise.reject(errText(e));
  }
}

// Fire and forget: the opener reports nothing the page could act on.
function openUrl(url) {
  try {
    Promise.resolve(window.__BOLK__.opener.openUrl(url)).catch(() => {});
  } catch {
    /* no opener: nothing to do */
  }
}

function listen(name, handler) {
  try {
    return Promise.resolve(window.__BOLK__.event.listen(name, handler));
  } catch (e) {
    return Promise.reject(errText(e));
  }
}

// --- stored settings -----------------------------------------------------------

const store = {
  get(name, fallback) {
    try {
      const text = localStorage.getItem('bolk.' + name);
      return text === null ? fallback : JSON.parse(text);
    } catch {
      return fallback;
    }
  },
  set(name, value) {
    try {
      localStorage.setItem('bolk.' + name, JSON.stringify(value));
    } catch {
      /* full or unreachable storage: the page goes on with the value in st */
    }
  },
  del(name) {
    try {
      localStorage.removeItem('bolk.' + name);
    } catch {
      /* ignored like a failed write */
    }
  },
};

// A stored value of the wrong kind counts as unreadable and takes the default.
function stored(name, fallback, ok) {
  const v = store.get(name, fallback);
  return ok(v) ? v : fallback;
}
const isText = (v) => typeof v === 'string';
const isBool = (v) => typeof v === 'boolean';
const isSub = (v) => v !== null && typeof v === 'object' && Array.isArray(v.servers);

const st = {
  url: stored('url', '', isText),
  sub: stored('sub', null, isSub),
  updated: stored('updated', 0, (v) => typeof v === 'number' && Number.isFinite(v)),
  selected: stored('selected', 'auto', isText),
  mode: stored('mode', 'proxy', isText),
  ruDirect: stored('ruDirect', false, isBool),
  autoConnect: stored('autoConnect', false, isBool),
  conn: 'off',
  since: 0,
  pings: new Map(), // tag -> delay; a Map, since tags are outside text ("__proto__" included)
  autoNow: '',
};

let toastTimer = 0;
let platform = '';

// --- small page helpers ----------------------------------------------------------

function toast(message, isError) {
  const box = $('toast');
  box.textContent = String(message);
  box.className = isError ? 'show err' : 'show';
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    box.className = '';
  }, isError ? 6000 : 2400);
}

const VIEWS = ['welcome', 'home', 'servers', 'plans', 'help', 'settings'];

function go(view) {
  for (const v of VIEWS) $('v-' + v).hidden = v !== view;
  const welcome = view === 'welcome';
  document.body.classList.toggle('welcome', welcome);
  $('nav').hidden = welcome;
  $('brand').hidden = !welcome;
  for (const b of $('nav').querySelectorAll('.navb')) b.classList.toggle('on', b.dataset.v === view);
  $('main').scrollTop = 0;
  if (view === 'home' || view === 'servers') renderServers();
  else if (view === 'settings') renderSettings();
}

// flagOf, cleanName and isRussian are pure and run over every tag of a list
// that may hold a thousand servers: their results are kept per tag.
const names = new Map();
function nameOf(tag) {
  let n = names.get(tag);
  if (!n) {
    if (names.size > 20000) names.clear();
    n = { flag: Sub.flagOf(tag), clean: Sub.cleanName(tag), ru: Sub.isRussian(tag) };
    names.set(tag, n);
  }
  return n;
}

function servers() {
  return st.sub && Array.isArray(st.sub.servers) ? st.sub.servers : NO_SERVERS;
}

function serverCount(n) {
  return n + ' ' + plural(n, 'сервер', 'сервера', 'серверов');
}

// ---------------------------------------------------------------------------
// Connection control and polling
// ---------------------------------------------------------------------------

const CONN_LOOK = {
  off: { text: 'ОТКЛЮЧЕНО', title: 'Подключить' },
  busy: { text: 'ПОДКЛЮЧЕНИЕ…', title: 'Подключить' },
  on: { text: 'ЗАЩИЩЕНО', title: 'Отключить' },
};

function setConn(state) {
  st.conn = state;
  const look = CONN_LOOK[state];
  const power = $('power');
  power.className = 'power ' + state;
  power.title = look.title;
  $('state').textContent = look.text;
  $('state').classList.toggle('on', state === 'on');
  $('live').classList.toggle('on', state === 'on');
  if (state !== 'on') {
    $('timer').textContent = '00:00:00';
    $('traffic').textContent = trafficText(0, 0);
    st.autoNow = '';
  }
  renderCurrent();
}

function config() {
  return Sub.buildConfig(st.sub.servers, { mode: st.mode, selected: st.selected, ruDirect: st.ruDirect });
}

async function connect() {
  if (!servers().length) {
    toast('Сначала добавьте подписку', true);
    return;
  }
  setConn('busy');
  try {
    const text = JSON.stringify(config());
    await invoke('connect', { config: text, tun: st.mode === 'tun' });
  } catch (e) {
    setConn('off');
    toast('Не удалось подключиться.\n' + errText(e), true);
    return;
  }
  st.since = Date.now();
  setConn('on');
  sendChoice();
  setTimeout(refreshAutoNow, 2500);
  setTimeout(() => {
    const b = $('ping-all');
    if (!b.disabled) b.click();
  }, 3000);
}

// The core keeps the last live switch in its cache file, and at its next start
// that kept choice beats the configuration's default: a server picked while
// disconnected would be ignored. So every new core is told the choice once.
// A failure changes nothing the user could act on.
function sendChoice() {
  invoke('clash', { method: 'PUT', path: '/proxies/proxy', body: JSON.stringify({ name: st.selected }) }).catch(() => {});
}

async function disconnect() {
  setConn('busy');
  try {
    await invoke('disconnect');
  } catch {
    /* the status poll finds a core that still runs */
  }
  setConn('off');
}

function toggle() {
  if (st.conn === 'busy') return;
  if (st.conn === 'on') disconnect();
  else connect();
}

async function reconnect() {
  if (st.conn !== 'on') return;
  await connect();
}

function renderMode() {
  for (const b of $('mode').querySelectorAll('[data-m]')) b.classList.toggle('on', b.dataset.m === st.mode);
  $('mode-hint').textContent =
    st.mode === 'tun'
      ? 'Через VPN идёт всё. Нужен запуск от имени администратора.'
      : 'Браузер, Telegram и большинство программ. Пароль не нужен.';
}

function pickMode(e) {
  const b = e.target.closest('[data-m]');
  if (!b || b.dataset.m === st.mode) return;
  st.mode = b.dataset.m;
  store.set('mode', st.mode);
  renderMode();
  reconnect();
}

function tickClock() {
  if (st.conn !== 'on') return;
  $('timer').textContent = clockText((Date.now() - st.since) / 1000);
}

async function pollStatus() {
  if (st.conn === 'busy') return;
  let status;
  try {
    status = await invoke('status');
  } catch {
    return;
  }
  const running = !!(status && status.running === true);
  if (st.conn === 'on' && !running) {
    setConn('off');
    toast('VPN отключился. Подробности в журнале (Настройки).', true);
  } else if (st.conn === 'off' && running) {
    st.since = Date.now();
    setConn('on');
  }
  if (st.conn !== 'on') return;
  const since = st.since;
  let totals;
  try {
    totals = JSON.parse(await invoke('clash', { method: 'GET', path: '/connections' }));
  } catch {
    return;
  }
  // Totals that arrive after the connection ended or was restarted belong to
  // a core that is gone: they would overwrite the reset figures.
  if (st.conn !== 'on' || st.since !== since) return;
  const t = totals || {};
  $('traffic').textContent = trafficText(t.downloadTotal, t.uploadTotal);
}

async function refreshAutoNow() {
  if (st.conn !== 'on' || st.selected !== 'auto') return;
  let group;
  try {
    group = JSON.parse(await invoke('clash', { method: 'GET', path: '/proxies/auto' }));
  } catch {
    return;
  }
  st.autoNow = group && typeof group.now === 'string' ? group.now : '';
  renderCurrent();
}

// ---------------------------------------------------------------------------
// Subscription management
// ---------------------------------------------------------------------------

async function loadSub(url, quiet) {
  const fail = (message) => {
    if (!quiet) toast(message, true);
    return false;
  };
  let res;
  try {
    res = await invoke('fetch_sub', { url });
  } catch (e) {
    return fail('Не удалось загрузить подписку: ' + errText(e));
  }
  const status = res && res.status;
  if (status >= 400) return fail('Сервер подписки ответил ошибкой ' + status + '. Проверьте ссылку.');
  const sub = Sub.parseSubscription(res || {});
  if (!sub || !Array.isArray(sub.servers) || !sub.servers.length) {
    return fail('В подписке нет серверов, которые поддерживает bolk.');
  }
  st.sub = sub;
  st.updated = Date.now();
  store.set('sub', sub);
  store.set('updated', st.updated);
  if (st.selected !== 'auto' && !sub.servers.some((s) => s.tag === st.selected)) {
    st.selected = 'auto';
    store.set('selected', 'auto');
  }
  renderHome();
  return true;
}

// The periodic refresh. After leaving the subscription there is no address to
// download until a new one is set.
function refreshQuietly() {
  if (!st.url) return Promise.resolve(false);
  return loadSub(st.url, true);
}

function setUrl(url) {
  st.url = String(url).trim();
  store.set('url', st.url);
}

function renderHome() {
  renderCurrent();
  renderMode();
  if (!st.sub) return;
  const x = expiryView(st.sub.expire, Date.now());
  $('renew').hidden = !x.renew;
  $('mini-renew').hidden = !x.renew;
  for (const p of ['sub', 'mini']) {
    const days = $(p + '-days');
    days.textContent = x.days;
    days.style.color = x.color;
    $(p + '-until').textContent = x.until;
    $(p + '-bar').style.width = x.width + '%';
  }
  $('sub-traffic').textContent = usageText(st.sub);
  syncSwitches();
}

function renderSettings() {
  $('s-url').value = st.url;
  syncSwitches();
  $('s-updated').textContent = st.updated ? 'Обновлено ' + dateTimeText(st.updated) : '';
}

async function welcomeGo() {
  const url = $('w-url').value.trim();
  if (!addressOk(url)) {
    toast('Ссылка должна начинаться с https://', true);
    return;
  }
  const b = $('w-go');
  b.disabled = true;
  b.textContent = 'Загружаю…';
  let ok = false;
  try {
    ok = await loadSub(url, false);
  } finally {
    b.disabled = false;
    b.textContent = 'Продолжить';
  }
  if (!ok) return;
  setUrl(url);
  go('home');
  toast('Готово: ' + serverCount(st.sub.servers.length));
}

async function saveUrl() {
  const url = $('s-url').value.trim();
  if (!addressOk(url)) {
    toast('Ссылка должна начинаться с https://', true);
    return;
  }
  if (!(await loadSub(url, false))) return;
  setUrl(url);
  renderSettings();
  toast('Подписка сохранена');
  await reconnect();
}

async function refreshSub() {
  if (!(await loadSub(st.url, false))) return;
  renderSettings();
  toast('Обновлено: ' + serverCount(st.sub.servers.length));
}

async function leaveSub() {
  await disconnect();
  for (const k of ['url', 'sub', 'updated', 'selected']) store.del(k);
  st.url = '';
  st.sub = null;
  st.updated = 0;
  st.selected = 'auto';
  $('w-url').value = '';
  go('welcome');
}

// ---------------------------------------------------------------------------
// Server lists, facts, live switching and the delay test
// ---------------------------------------------------------------------------

let pingRunning = false;

// The rows of both lists are markup made from st. They are made anew only
// when the server list itself changes (a new subscription); every other
// redraw (state, choice, delays, the automatic server) patches the rows in
// place to exactly what a rebuild would give, so a delay test touches only
// the cells that changed. A rebuild adds its rows a slice per frame.
const NO_SERVERS = [];
const lists = { servers: null, home: [], table: [], build: 0 };

function autoLine() {
  return st.autoNow ? 'сейчас: ' + nameOf(st.autoNow).clean : 'самый быстрый за рубежом';
}

function rowClass(tag) {
  return tag === st.selected ? 'item on' : 'item';
}

function pingCellClass(d) {
  const c = pingClass(d);
  return c ? 'ping ' + c : 'ping';
}

function pingCell(tag) {
  const d = st.pings.get(tag);
  return '<span class="' + pingCellClass(d) + '">' + pingTxt(d) + '</span>';
}

function homeRow(s) {
  const n = nameOf(s.tag);
  return (
    '<button class="' + rowClass(s.tag) + '" data-tag="' + esc(s.tag) + '">' +
    '<span class="flag">' + n.flag + '</span>' +
    '<span class="nm"><b>' + esc(n.clean) + '</b><span>' + (n.ru ? 'для российских сайтов' : 'за рубежом') + '</span></span>' +
    pingCell(s.tag) + '<span class="dot"></span></button>'
  );
}

function tableRow(s) {
  const n = nameOf(s.tag);
  return (
    '<button class="' + rowClass(s.tag) + '" data-tag="' + esc(s.tag) + '">' +
    '<span class="flag">' + n.flag + '</span>' +
    '<span class="nm"><b>' + esc(n.clean) + '</b></span>' +
    '<span class="proto">' + esc(String(s.type == null ? '' : s.type).toUpperCase()) + '</span>' +
    '<span class="host">' + esc(s.host) + '</span>' +
    pingCell(s.tag) + '<span class="dot"></span></button>'
  );
}

function homeHead() {
  return (
    '<div class="lh"><span class="cap">Сервер</span>' +
    '<button class="btn s" data-act="ping"' + (st.conn === 'on' ? '' : ' disabled') + '>Пинг</button></div>' +
    '<button class="' + rowClass('auto') + '" data-tag="auto">' +
    '<span class="flag">' + (st.autoNow ? nameOf(st.autoNow).flag : '⚡') + '</span>' +
    '<span class="nm"><b>Авто</b><span>' + esc(autoLine()) + '</span></span>' +
    '<span class="ping"></span><span class="dot"></span></button>'
  );
}

function tableHead() {
  return (
    '<div class="th"><span></span><span>Сервер</span><span>Протокол</span>' +
    '<span class="hh">Адрес</span><span class="r">Пинг</span><span></span></div>' +
    '<button class="' + rowClass('auto') + '" data-tag="auto"><span class="flag">⚡</span>' +
    '<span class="nm"><b>Авто</b></span><span class="proto">ЛУЧШИЙ</span>' +
    '<span class="host">' + esc(autoLine()) + '</span><span class="ping"></span><span class="dot"></span></button>'
  );
}

// What a rebuilt row shows for the parts that change without a rebuild.
function patchRow(ref) {
  const cls = rowClass(ref.tag);
  if (ref.cls !== cls) ref.el.className = ref.cls = cls;
  const d = st.pings.get(ref.tag);
  const txt = pingTxt(d);
  const pc = pingCellClass(d);
  if (ref.txt !== txt) ref.ping.textContent = ref.txt = txt;
  if (ref.pc !== pc) ref.ping.className = ref.pc = pc;
}

function rowRef(el, tag, pingIndex) {
  const ping = el.children[pingIndex];
  return { el, tag, ping, cls: el.className, txt: ping.textContent, pc: ping.className };
}

// Rows go into chunks of CHUNK_ROWS. A chunk away from the visible part of
// the work area is "far": its rows stay in the document (and are patched like
// the others) but are not rendered, and the chunk keeps their exact height,
// since rows and group titles have fixed heights. So showing a view or a new
// list costs the webview a few dozen rendered rows whatever the list's length.
const CHUNK_ROWS = 25;
const CHUNKS_PER_SLICE = 4;
let chunkWatch = null;

function watchChunks() {
  if (!chunkWatch) {
    chunkWatch = new IntersectionObserver(
      (entries) => {
        for (const e of entries) e.target.classList.toggle('far', !e.isIntersecting);
      },
      { root: $('main'), rootMargin: '800px 0px' },
    );
  }
  return chunkWatch;
}

// Appends one chunk of rows and titles made from st; the first chunk of a
// list is always rendered, so the top of a freshly shown view never flashes.
function appendChunk(box, refs, items, first, rowHtml, pingIndex) {
  let html = '<div class="chunk' + (first ? '' : ' far') + '">';
  const tags = [];
  let grps = 0;
  for (const x of items) {
    if (typeof x === 'string') {
      html += '<div class="grp">' + x + '</div>';
      grps++;
    } else {
      html += rowHtml(x);
      tags.push(x.tag);
    }
  }
  box.insertAdjacentHTML('beforeend', html + '</div>');
  const chunk = box.lastElementChild;
  chunk.style.setProperty('--rows', String(tags.length));
  chunk.style.setProperty('--grps', String(grps));
  let k = 0;
  for (const el of chunk.children) if (el.classList.contains('item')) refs.push(rowRef(el, tags[k++], pingIndex));
  if (!first) watchChunks().observe(chunk);
}

function buildLists(list) {
  if (lists.build) cancelFrame(lists.build);
  lists.build = 0;
  if (chunkWatch) chunkWatch.disconnect();
  lists.servers = list;
  lists.home = [];
  lists.table = [];
  $('home-list').innerHTML = homeHead();
  $('srv-list').innerHTML = tableHead();

  // The table groups foreign servers before Russian ones, each group under
  // its title and in the order of the subscription.
  const foreign = [];
  const russian = [];
  for (const s of list) (nameOf(s.tag).ru ? russian : foreign).push(s);
  const tableItems = [];
  if (foreign.length) tableItems.push('За рубежом', ...foreign);
  if (russian.length) tableItems.push('Россия', ...russian);

  let h = 0;
  let t = 0;
  const slice = () => {
    lists.build = 0;
    for (let i = 0; i < CHUNKS_PER_SLICE && h < list.length; i++, h += CHUNK_ROWS) {
      appendChunk($('home-list'), lists.home, list.slice(h, h + CHUNK_ROWS), h === 0, homeRow, 2);
    }
    for (let i = 0; i < CHUNKS_PER_SLICE && t < tableItems.length; i++, t += CHUNK_ROWS) {
      appendChunk($('srv-list'), lists.table, tableItems.slice(t, t + CHUNK_ROWS), t === 0, tableRow, 4);
    }
    if (h < list.length || t < tableItems.length) lists.build = nextFrame(slice);
  };
  slice();
}

function patchLists() {
  const on = st.conn === 'on';
  const home = $('home-list');
  const pingBtn = home.querySelector('[data-act="ping"]');
  if (pingBtn) pingBtn.disabled = !on;
  const line = autoLine();
  const homeAuto = home.querySelector('.item[data-tag="auto"]');
  if (homeAuto) {
    homeAuto.className = rowClass('auto');
    homeAuto.children[0].textContent = st.autoNow ? nameOf(st.autoNow).flag : '⚡';
    homeAuto.children[1].children[1].textContent = line;
  }
  const tableAuto = $('srv-list').querySelector('.item[data-tag="auto"]');
  if (tableAuto) {
    tableAuto.className = rowClass('auto');
    tableAuto.children[3].textContent = line;
  }
  for (const ref of lists.home) patchRow(ref);
  for (const ref of lists.table) patchRow(ref);
}

function renderServers() {
  cancelQueuedRender();
  const list = servers();
  if (lists.servers !== list) buildLists(list);
  else patchLists();

  const on = st.conn === 'on';
  $('ping-note').hidden = on;
  renderFacts();
  $('ping-all').disabled = !on || pingRunning;
  const skipped = st.sub && Array.isArray(st.sub.skipped) ? st.sub.skipped : [];
  $('skipped').hidden = !skipped.length;
  $('skipped').textContent = skipped.length ? 'Не поддерживаются этим приложением: ' + skipped.join(', ') : '';
}
const renderCurrent = renderServers;

// Runs fn at the next frame, or after 100 ms when frames do not run (the
// window hidden in the tray). Returns a handle for cancelFrame.
function nextFrame(fn) {
  const h = { raf: 0, timer: 0 };
  const run = () => {
    cancelFrame(h);
    fn();
  };
  h.raf = requestAnimationFrame(run);
  h.timer = setTimeout(run, 100);
  return h;
}

function cancelFrame(h) {
  if (!h) return;
  cancelAnimationFrame(h.raf);
  clearTimeout(h.timer);
}

// Delay answers arrive one by one, up to a thousand within a few seconds:
// they are drawn together, once per frame.
let renderQueued = 0;
function queueRender() {
  if (!renderQueued) renderQueued = nextFrame(renderServers);
}

function cancelQueuedRender() {
  cancelFrame(renderQueued);
  renderQueued = 0;
}

function renderFacts() {
  const tag = st.selected === 'auto' ? st.autoNow : st.selected;
  const found = tag ? servers().find((s) => s.tag === tag) : undefined;
  const n = found ? nameOf(found.tag) : null;
  $('f-srv').textContent = found ? n.flag + ' ' + n.clean : st.selected === 'auto' ? '⚡ Авто' : '—';
  $('f-proto').textContent = found ? PROTO[found.type] || String(found.type) : '—';
  const d = found && st.conn === 'on' ? st.pings.get(found.tag) : undefined;
  const ping = $('f-ping');
  ping.textContent = found && st.conn === 'on' ? pingTxt(d) : '—';
  ping.className = pingClass(d);
}

async function pickServer(e) {
  if (e.target.closest('[data-act="ping"]')) {
    $('ping-all').click();
    return;
  }
  const row = e.target.closest('.item[data-tag]');
  if (!row || !e.currentTarget.contains(row)) return;
  st.selected = row.dataset.tag;
  store.set('selected', st.selected);
  renderCurrent();
  if (st.conn !== 'on') return;
  try {
    await invoke('clash', { method: 'PUT', path: '/proxies/proxy', body: JSON.stringify({ name: st.selected }) });
  } catch (err) {
    toast('Не удалось переключить: ' + errText(err), true);
    return;
  }
  toast('Сервер переключён');
  setTimeout(refreshAutoNow, 1500);
}

const PING_SLICE = 200;

async function pingAll() {
  if (st.conn !== 'on' || !st.sub) return;
  const list = servers();
  const testUrl = Sub.TEST_URL;
  pingRunning = true;
  $('ping-all').disabled = true;
  const measure = async (s) => {
    let delay = -1;
    try {
      delay = delayOf(await invoke('clash', { method: 'GET', path: delayPath(s.tag, testUrl) }));
    } catch {
      /* no answer */
    }
    st.pings.set(s.tag, delay);
    queueRender();
  };
  // Handing a thousand calls to the bridge in one go blocks the page for most of 100 ms; a few
  // slices a task apart still start every test at practically the same moment.
  const tests = [];
  for (let i = 0; i < list.length; i += PING_SLICE) {
    if (i > 0) await new Promise((resolve) => setTimeout(resolve, 0));
    for (const s of list.slice(i, i + PING_SLICE)) tests.push(measure(s));
  }
  await Promise.all(tests);
  pingRunning = false;
  $('ping-all').disabled = false;
  renderServers();
}

// ---------------------------------------------------------------------------
// Plans, help and settings: links, switches, core log
// ---------------------------------------------------------------------------

function syncSwitches() {
  for (const sw of document.querySelectorAll('.sw[data-k]')) {
    const on = st[sw.dataset.k] === true;
    sw.classList.toggle('on', on);
    sw.setAttribute('aria-checked', on ? 'true' : 'false');
  }
}

function flipSwitch(e) {
  const k = e.currentTarget.dataset.k;
  if (k !== 'ruDirect' && k !== 'autoConnect') return;
  st[k] = !st[k];
  store.set(k, st[k]);
  syncSwitches();
  if (k === 'ruDirect') {
    toast(st.ruDirect ? 'Российские сайты пойдут напрямую' : 'Весь трафик снова через VPN');
    reconnect();
  }
}

async function toggleLog() {
  const box = $('log');
  if (!box.hidden) {
    box.hidden = true;
    return;
  }
  let text;
  try {
    text = String(await invoke('core_log')).trim() || 'Журнал пуст';
  } catch (e) {
    text = errText(e);
  }
  box.textContent = text;
  box.hidden = false;
}

function channelUrl() {
  return st.sub && typeof st.sub.support === 'string' && st.sub.support ? st.sub.support : CHANNEL;
}

// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------

function bind() {
  for (const el of document.querySelectorAll('[data-text]')) el.textContent = TEXTS[el.dataset.text] || '';

  for (const b of $('nav').querySelectorAll('.navb')) b.addEventListener('click', () => go(b.dataset.v));

  $('power').addEventListener('click', toggle);
  $('mode').addEventListener('click', pickMode);

  $('w-go').addEventListener('click', welcomeGo);
  $('w-url').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') $('w-go').click();
  });
  $('s-save').addEventListener('click', saveUrl);
  $('s-refresh').addEventListener('click', refreshSub);
  $('q-refresh').addEventListener('click', () => $('s-refresh').click());
  $('s-reset').addEventListener('click', leaveSub);

  $('home-list').addEventListener('click', pickServer);
  $('srv-list').addEventListener('click', pickServer);
  $('ping-all').addEventListener('click', pingAll);

  for (const id of ['w-buy', 'renew', 'mini-renew']) $(id).addEventListener('click', () => openUrl(BOT));
  for (const b of document.querySelectorAll('.plan')) b.addEventListener('click', () => openUrl(BOT));
  for (const id of ['pay-other', 'support', 'q-support']) $(id).addEventListener('click', () => openUrl(SUPPORT));
  $('channel').addEventListener('click', () => openUrl(channelUrl()));
  for (const sw of document.querySelectorAll('.sw[data-k]')) sw.addEventListener('click', flipSwitch);
  $('s-log').addEventListener('click', toggleLog);
}

async function init() {
  try {
    platform = String(await invoke('platform'));
  } catch {
    platform = '';
  }
  renderMode();
  try {
    await listen('tray-toggle', toggle);
  } catch {
    /* without the tray event the power button still works */
  }
  setConn('off');
  if (!st.url || !st.sub) {
    go('welcome');
    return;
  }
  go('home');
  renderHome();
  try {
    const status = await invoke('status');
    if (status && status.running === true) {
      st.since = Date.now();
      setConn('on');
    }
  } catch {
    /* the status poll asks again */
  }
  if (isStale(st.updated, st.sub.updateHours, Date.now())) await loadSub(st.url, true);
  setInterval(refreshQuietly, refreshHours(st.sub && st.sub.updateHours) * HOUR_MS);
  if (st.autoConnect && st.conn === 'off') connect();
}

bind();
setInterval(tickClock, 1000);
setInterval(pollStatus, 2000);
setInterval(refreshAutoNow, 30000);
init();
