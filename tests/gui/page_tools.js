'use strict';
// Tools for the page's end-to-end tests: a loopback subscription server, share links the
// stand-in core accepts, the program started with the stand-in core beside it (harness.js), and
// readers for what the user sees (views, state, lists, messages) and for what reached the core
// (config.json in the work folder, the control-API requests the stand-in records).
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const h = require('./harness.js');

const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');

// Share links of three kinds, with the country in the name as subscriptions write it.
const link = {
  trojan: (name, host = 'fi.example.com') => `trojan://secret@${host}:443?sni=${host}#${encodeURIComponent(name)}`,
  vless: (name, host = 'nl.example.com') =>
    `vless://0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f1@${host}:443?security=tls&type=ws&path=%2Fws&sni=${host}#${encodeURIComponent(name)}`,
  ss: (name, host = 'ru.example.com') =>
    `ss://${b64('chacha20-ietf-poly1305:pass')}@${host}:8388#${encodeURIComponent(name)}`,
};

// The usual subscription: two foreign servers and a Russian one.
const FI = '🇫🇮 Финляндия';
const NL = '🇳🇱 Нидерланды';
const RU = '🇷🇺 Россия';
const THREE = [link.trojan(FI, 'fi.example.com'), link.vless(NL, 'nl.example.com'), link.ss(RU, 'ru.example.com')];

const GB = 1024 ** 3;

// The headers a subscription panel sends: traffic and expiry, a title, a refresh period.
function panelHeaders({
  upload = 0,
  download = 0,
  total = 0,
  expire = 0,
  title = 'bolk',
  hours = 12,
  extra = {},
} = {}) {
  return {
    'subscription-userinfo': `upload=${upload}; download=${download}; total=${total}; expire=${expire}`,
    'profile-title': 'base64:' + b64(title),
    'profile-update-interval': String(hours),
    ...extra,
  };
}

// A loopback HTTP server that serves subscriptions: set(path, {status, body, headers}); every
// request is kept in `requests`.
class SubServer {
  constructor() {
    this.routes = new Map();
    this.requests = [];
  }

  async start() {
    this.server = http.createServer((req, res) => {
      this.requests.push({ method: req.method, url: req.url });
      const r = this.routes.get(req.url);
      if (!r) {
        res.writeHead(404, { 'content-type': 'text/plain' });
        res.end('not found');
        return;
      }
      setTimeout(() => {
        res.writeHead(r.status || 200, { 'content-type': 'text/plain; charset=utf-8', ...(r.headers || {}) });
        res.end(r.body || '');
      }, r.delay || 0);
    });
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    return this;
  }

  // `lines` (an array of links) or `body`; the body goes out in Base64 as panels send it.
  set(p, { lines, body, status = 200, headers = panelHeaders(), delay = 0 } = {}) {
    const text = body !== undefined ? body : b64(lines.join('\n'));
    this.routes.set(p, { status, body: text, headers, delay });
    return this.url(p);
  }

  url(p = '/sub') {
    return `http://127.0.0.1:${this.port}${p}`;
  }

  hits(p) {
    return this.requests.filter((r) => r.url === p).length;
  }

  close() {
    return new Promise((resolve) => {
      this.server.closeAllConnections();
      this.server.close(() => resolve());
    });
  }
}

// ---------------------------------------------------------------------------------------------
// The program
// ---------------------------------------------------------------------------------------------

function portFree(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
}

// The core's ports are fixed; a core of another test run may hold them for a while.
async function portsFree() {
  await h.waitFor(async () => (await portFree(17890)) && (await portFree(17891)), {
    timeout: 60000,
    interval: 200,
    what: 'ports 17890 and 17891 to be free',
  });
}

// Starts the program (or `binary`) on a fresh profile (or `profile`) with the stand-in core
// recording its control-API requests. GSettings goes to a key file in the profile, so that the
// core's system proxy stays in the test's folder.
async function openPage({ profile, env = {}, binary } = {}) {
  const own = !profile;
  profile = profile || h.makeProfile('bolk-page-');
  const recordFile = path.join(profile.dir, 'api-requests.jsonl');
  const app = await h.launch({
    profile,
    ...(binary ? { binary } : {}),
    env: {
      GSETTINGS_BACKEND: 'keyfile',
      NO_AT_BRIDGE: '1',
      BOLK_STANDIN_RECORD: recordFile,
      ...env,
    },
  });
  await app.waitForPage();
  await installLogs(app);
  const page = new Page(app, profile, recordFile);
  page.ownProfile = own;
  return page;
}

// Kept in the page, since the message box hides its messages and states pass quickly: every
// message shown, with its kind, and every state the power button took.
async function installLogs(app) {
  await app.execute(`
    if (window.__toasts) return;
    window.__toasts = [];
    window.__states = [document.getElementById('power').className.replace('power ', '')];
    const box = document.getElementById('toast');
    new MutationObserver(() => {
      if (box.classList.contains('show')) {
        const last = window.__toasts[window.__toasts.length - 1];
        const t = { text: box.textContent, err: box.classList.contains('err'), at: Date.now() };
        if (!last || last.text !== t.text || last.err !== t.err || t.at - last.at > 50) window.__toasts.push(t);
      }
    }).observe(box, { childList: true, characterData: true, subtree: true, attributes: true });
    const power = document.getElementById('power');
    new MutationObserver(() => {
      const s = power.className.replace('power ', '');
      if (window.__states[window.__states.length - 1] !== s) window.__states.push(s);
    }).observe(power, { attributes: true, attributeFilter: ['class'] });`);
}

// Whether process `pid` is a core that still runs (not ended, not a zombie left unreaped).
function coreAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.includes('(sing-box)') && !/\) Z /.test(stat);
  } catch {
    return false;
  }
}

function gsettings(profile, ...args) {
  return execFileSync('gsettings', args, {
    env: { ...process.env, ...profile.env, GSETTINGS_BACKEND: 'keyfile' },
    encoding: 'utf8',
  }).trim();
}

class Page {
  constructor(app, profile, recordFile) {
    this.app = app;
    this.profile = profile;
    this.recordFile = recordFile;
  }

  async close() {
    await this.app.quit();
    if (this.ownProfile) this.profile.remove();
  }

  exec(script, args) {
    return this.app.execute(script, args);
  }

  // The element is brought to the middle of every box that scrolls it first: the driver's own
  // scrolling leaves a row of the connection view's list, which scrolls inside the work area,
  // out of reach.
  async click(css) {
    const el = await this.app.find(css);
    await this.exec(`document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })`, [css]);
    await this.app.click(el);
  }

  // ---- what the user sees ----

  // The one shown view ("welcome", "home", …) and the frame around it.
  view() {
    return this.exec(`
      // A view laid out ahead of its showing is there but out of sight.
      const shown = [...document.querySelectorAll('main > section')].filter((s) => {
        const css = !s.hidden && getComputedStyle(s);
        return css && css.display !== 'none' && css.visibility !== 'hidden';
      });
      return {
        views: shown.map((s) => s.id.slice(2)),
        welcome: document.body.classList.contains('welcome'),
        nav: getComputedStyle(document.getElementById('nav')).display !== 'none',
        brand: !document.getElementById('brand').hidden,
        marked: [...document.querySelectorAll('#nav .navb.on')].map((b) => b.dataset.v),
      };`);
  }

  async waitView(name, timeout = 10000) {
    return h.waitFor(
      async () => {
        const v = await this.view();
        return v.views.length === 1 && v.views[0] === name && v;
      },
      { timeout, what: `the view ${name}` },
    );
  }

  // The connection state as shown: the power button, the state line, the clock, the traffic (the
  // last two are painted; their texts are the boxes' labels).
  conn() {
    return this.exec(`
      const $ = (id) => document.getElementById(id);
      return {
        power: $('power').className, title: $('power').title,
        state: $('state').textContent, stateOn: $('state').classList.contains('on'),
        live: $('live').classList.contains('on'),
        timer: $('timer').getAttribute('aria-label'), traffic: $('traffic').getAttribute('aria-label'),
      };`);
  }

  // Waits for `state`. Waiting for "on", a fall back to "off" after "busy" ends the wait at once
  // with what the page said.
  async waitConn(state, timeout = 15000) {
    let failed = false;
    try {
      return await h
        .waitFor(
          async () => {
            const c = await this.conn();
            if (state === 'on' && c.power === 'power off') {
              const seen = await this.states();
              if (seen.includes('busy') && seen.at(-1) === 'off') {
                failed = true;
                return true;
              }
            }
            return c.power === `power ${state}` && c;
          },
          { timeout, what: `the state ${state}` },
        )
        .then((c) => {
          if (failed) throw new Error(`the connect failed`);
          return c;
        });
    } catch (e) {
      const said = await this.toasts().catch(() => []);
      e.message += `; states ${JSON.stringify(await this.states().catch(() => null))}; messages ${JSON.stringify(said)}`;
      throw e;
    }
  }

  toasts() {
    return this.exec('return window.__toasts');
  }

  clearToasts() {
    return this.exec('window.__toasts.length = 0');
  }

  // The states the power button went through since the page loaded or since clearStates().
  states() {
    return this.exec('return window.__states');
  }

  clearStates() {
    return this.exec('window.__states = [window.__states[window.__states.length - 1]]');
  }

  // Loads the page again in the same program (the core and the native state stay).
  async reload() {
    await this.app.navigate();
    await this.app.waitForPage();
    await installLogs(this.app);
  }

  // Resizes the window towards `width` × `height` (the window keeps its minimum size) and
  // returns the page's size once it has followed.
  async resize(width, height) {
    const rect = await this.app.setWindowRect({ width, height });
    return h.waitFor(
      async () => {
        const size = await this.exec('return [innerWidth, innerHeight]');
        return size[0] === rect.width && size[1] === rect.height && size;
      },
      { what: `the page to follow the window's ${rect.width} × ${rect.height}` },
    );
  }

  // A picture of the window once every fade and transition has ended (the power button's
  // endless water aside): tests/gui/out/page-<name>.png.
  async screenshot(name) {
    await h.waitFor(
      () =>
        this.exec(`return document.getAnimations().every((a) =>
        a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity)`),
      { what: 'fades and transitions to end' },
    );
    return this.app.screenshot(`page-${name}`);
  }

  // Waits for a message equal to `text` (or matching a RegExp); returns it.
  async waitToast(text, { timeout = 10000 } = {}) {
    const ok = (t) => (text instanceof RegExp ? text.test(t.text) : t.text === text);
    return h.waitFor(async () => (await this.toasts()).find(ok), { timeout, what: `the message ${text}` });
  }

  // The rows of a list ("home-list" or "srv-list") as shown, in order; group titles as
  // {group: text}.
  rows(list) {
    return this.exec(
      `
      const box = document.getElementById(arguments[0]);
      const out = [];
      for (const el of box.querySelectorAll('.item, .grp')) {
        if (el.classList.contains('grp')) { out.push({ group: el.textContent }); continue; }
        const r = { tag: el.dataset.tag, on: el.classList.contains('on'),
          flag: el.querySelector('.flag').textContent, name: el.querySelector('.nm b').textContent };
        const second = el.querySelector('.nm span'); if (second) r.second = second.textContent;
        const proto = el.querySelector('.proto'); if (proto) r.proto = proto.textContent;
        const host = el.querySelector('.host'); if (host) r.host = host.textContent;
        const ping = el.querySelector('.ping'); r.ping = ping.textContent; r.pingClass = ping.className;
        out.push(r);
      }
      return out;`,
      [list],
    );
  }

  facts() {
    return this.exec(`
      const $ = (id) => document.getElementById(id);
      return { srv: $('f-srv').textContent, proto: $('f-proto').textContent, ping: $('f-ping').textContent, pingClass: $('f-ping').className };`);
  }

  // Both subscription cards: the home page's and the side menu's.
  cards() {
    return this.exec(`
      const $ = (id) => document.getElementById(id);
      const card = (p) => ({ days: $(p + '-days').textContent, color: $(p + '-days').style.color,
        until: $(p + '-until').textContent, bar: $(p + '-bar').style.width });
      return { sub: card('sub'), mini: card('mini'), traffic: $('sub-traffic').textContent,
        renew: !$('renew').hidden, miniRenew: !$('mini-renew').hidden };`);
  }

  storage() {
    return this.exec(`
      const out = {};
      for (let i = 0; i < localStorage.length; i++) { const k = localStorage.key(i); out[k] = localStorage.getItem(k); }
      return out;`);
  }

  // ---- actions ----

  async typeInto(css, text) {
    await this.exec('const el = document.querySelector(arguments[0]); el.value = ""; el.focus();', [css]);
    if (text) await this.app.type(await this.app.find(css), text);
  }

  // The first-run page: paste the address and press "Продолжить".
  async addSubscription(url, { expectOk = true } = {}) {
    await this.typeInto('#w-url', url);
    await this.click('#w-go');
    if (expectOk) await this.waitView('home');
  }

  // Emits the tray's event from the page side, as the tray's menu item does.
  async trayToggle() {
    const r = await this.app.invoke('plugin:event|emit', { event: 'tray-toggle' });
    assert.equal(r.ok, true, JSON.stringify(r));
  }

  // Presses the power button and waits for the state that follows. Other test runs on this
  // machine may take the core's fixed ports between the check and the core's start: such a
  // start is tried again.
  async power(expect) {
    if (!(await this.view()).views.includes('home')) await this.go('home');
    for (let attempt = 1; ; attempt++) {
      if (expect === 'on') await portsFree();
      await this.clearStates();
      await this.click('#power');
      try {
        return await this.waitConn(expect);
      } catch (e) {
        if (expect !== 'on' || attempt === 3 || !/address already in use/.test(e.message)) throw e;
      }
    }
  }

  async go(view) {
    await this.click(`#nav .navb[data-v="${view}"]`);
    return this.waitView(view);
  }

  // ---- what reached the core ----

  corePids() {
    const pid = this.app.pid;
    return pid ? h.descendants(pid).filter((p) => h.commOf(p) === 'sing-box') : [];
  }

  corePid() {
    return this.corePids()[0];
  }

  // The configuration the core was started with, from the work folder of the mode.
  coreConfig(tun = false) {
    const file = path.join(this.profile.dataDir, ...(tun ? ['tun'] : []), 'config.json');
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  }

  // Control-API requests the stand-in recorded: [{method, path, headers, body}].
  requests() {
    if (!fs.existsSync(this.recordFile)) return [];
    return fs
      .readFileSync(this.recordFile, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  }

  // The system proxy mode as the desktop's settings hold it ("'none'", "'manual'").
  proxyMode() {
    return gsettings(this.profile, 'get', 'org.gnome.system.proxy', 'mode');
  }

  // The selector's choice as the running core reports it.
  async coreChoice() {
    const r = await this.app.invoke('clash', { method: 'GET', path: '/proxies/proxy' });
    assert.equal(r.ok, true, JSON.stringify(r));
    return JSON.parse(r.value).now;
  }
}

module.exports = { coreAlive, FI, NL, RU, THREE, GB, b64, link, panelHeaders, SubServer, openPage, portsFree, Page };
