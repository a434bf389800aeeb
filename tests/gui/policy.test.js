'use strict';
// The content-security policy that the program's own origin serves with the page: the style
// element applies through its fresh nonce; style attributes, inline scripts and every request to
// another origin (or even to the page's own files) are refused.
// Run under an X server: xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node --test tests/gui/policy.test.js
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const h = require('./harness.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';

describe('the page\'s policy', { skip }, () => {
  let profile;
  let app;
  let server;
  let requests;
  let origin;

  before(async () => {
    requests = [];
    server = http.createServer((req, res) => {
      requests.push(req.url);
      res.writeHead(200, { 'content-type': 'text/javascript', 'access-control-allow-origin': '*' });
      res.end('window.__remote = true;');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    origin = `http://127.0.0.1:${server.address().port}`;
    profile = h.makeProfile();
    app = await h.launch({ profile });
    await app.waitForPage();
    // Every refusal the page sees, as the policy reports it.
    await app.execute(`
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__violations.push(e.effectiveDirective + ' ' + (e.blockedURI || '')));`);
  });

  after(async () => {
    if (app) await app.quit();
    profile.remove();
    server.close();
  });

  const violations = () => app.execute('const v = window.__violations; window.__violations = []; return v;');

  it('applies the page\'s style element through a fresh nonce per load', async () => {
    const first = await app.execute(`
      const s = document.querySelector('style');
      return { nonce: s.nonce, rules: s.sheet ? s.sheet.cssRules.length : 0,
               bg: getComputedStyle(document.body).backgroundColor };`);
    assert.match(first.nonce, /^[A-Za-z0-9+/]{22}==$/);
    assert.ok(first.rules > 0, 'the style element\'s rules are in force');
    assert.equal(first.bg, 'rgb(46, 52, 64)');

    await app.navigate();
    await app.waitForPage();
    await app.execute(`window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__violations.push(e.effectiveDirective + ' ' + (e.blockedURI || '')));`);
    const second = await app.execute(`return document.querySelector('style').nonce`);
    assert.match(second, /^[A-Za-z0-9+/]{22}==$/);
    assert.notEqual(second, first.nonce);
    assert.deepEqual(await violations(), []);
  });

  it('applies a style element only with the page\'s nonce, and never a style attribute', async () => {
    const r = await app.execute(`
      const nonce = document.querySelector('style').nonce;
      const add = (html) => { const d = document.createElement('div'); d.innerHTML = html; document.body.appendChild(d); return d; };
      const withNonce = document.createElement('style');
      withNonce.nonce = nonce;
      withNonce.textContent = '#p1 { color: rgb(1, 2, 3); }';
      document.head.appendChild(withNonce);
      const without = document.createElement('style');
      without.textContent = '#p2 { color: rgb(1, 2, 3); }';
      document.head.appendChild(without);
      add('<p id="p1">a</p><p id="p2">b</p><p id="p3" style="color: rgb(1, 2, 3)">c</p><p id="p4">d</p><p id="p5">e</p>');
      document.getElementById('p4').setAttribute('style', 'color: rgb(1, 2, 3)');
      document.getElementById('p5').style.color = 'rgb(1, 2, 3)';
      const color = (id) => getComputedStyle(document.getElementById(id)).color;
      return ['p1', 'p2', 'p3', 'p4', 'p5'].map(color);`);
    const set = 'rgb(1, 2, 3)';
    assert.equal(r[0], set, 'style element with the nonce');
    assert.notEqual(r[1], set, 'style element without the nonce');
    assert.notEqual(r[2], set, 'style attribute in markup');
    assert.notEqual(r[3], set, 'style attribute set by script');
    assert.equal(r[4], set, 'style property set by script');
    assert.ok((await violations()).every((v) => v.startsWith('style-src')));
  });

  it('runs no inline script, inline handler or eval', async () => {
    const r = await app.executeAsync(`
      const done = arguments[0];
      window.__inline = 0;
      const s = document.createElement('script');
      s.textContent = 'window.__inline += 1';
      document.body.appendChild(s);
      const d = document.createElement('div');
      d.innerHTML = '<img src="data:," onerror="window.__inline += 10" onload="window.__inline += 10">';
      document.body.appendChild(d);
      let evaluated = 'no';
      try { evaluated = eval('"yes"'); } catch (e) { evaluated = e.name; }
      setTimeout(() => done({ inline: window.__inline, evaluated }), 300);`);
    assert.deepEqual(r, { inline: 0, evaluated: 'EvalError' });
    const v = await violations();
    assert.ok(v.length >= 3 && v.every((x) => x.startsWith('script-src')), v.join(', '));
  });

  it('loads no script from another origin and sends no request anywhere, not even to its own files', async () => {
    const r = await app.executeAsync(`
      const [origin, done] = arguments;
      const outcome = (p) => p.then(() => 'loaded', (e) => 'refused');
      const script = new Promise((ok, no) => {
        const s = document.createElement('script');
        s.src = origin + '/remote.js';
        s.onload = ok; s.onerror = no;
        document.head.appendChild(s);
      });
      const xhr = new Promise((ok, no) => {
        const x = new XMLHttpRequest();
        try { x.open('GET', origin + '/xhr'); x.onload = ok; x.onerror = no; x.send(); } catch (e) { no(e); }
      });
      const socket = new Promise((ok, no) => {
        try { const w = new WebSocket(origin.replace('http', 'ws') + '/ws'); w.onopen = ok; w.onerror = no; } catch (e) { no(e); }
      });
      const image = new Promise((ok, no) => { const i = new Image(); i.onload = ok; i.onerror = no; i.src = origin + '/img.png'; });
      Promise.all([
        outcome(script), outcome(fetch(origin + '/fetch')), outcome(xhr), outcome(socket), outcome(image),
        outcome(fetch('bolk://localhost/app.js')),
      ]).then((all) => done({ all, remote: !!window.__remote }));`, [origin]);
    assert.deepEqual(r, { all: ['refused', 'refused', 'refused', 'refused', 'refused', 'refused'], remote: false });
    assert.deepEqual(requests, [], 'the local server saw no request');
    const v = await violations();
    for (const directive of ['script-src', 'connect-src', 'img-src']) {
      assert.ok(v.some((x) => x.startsWith(directive)), `${directive} in ${v.join(', ')}`);
    }
  });

  it('never leaves its own origin and opens no other window', async () => {
    const before = requests.length;
    const r = await app.executeAsync(`
      const [origin, done] = arguments;
      window.__stay = 'here';
      const opened = window.open(origin + '/popup');
      const a = document.createElement('a');
      a.href = origin + '/link';
      a.target = '_blank';
      document.body.appendChild(a);
      a.click();
      location.href = origin + '/away';
      setTimeout(() => done({ opened: opened === null }), 1000);`, [origin]);
    assert.deepEqual(r, { opened: true });
    assert.deepEqual(await app.execute('return [location.href, window.__stay]'), [h.PAGE_URL, 'here']);
    assert.equal(requests.length, before, 'the local server saw no request');
    // Files of the own origin are still reachable.
    await app.navigate('bolk://localhost/');
    assert.equal(await app.execute('return document.title'), 'bolk');
  });

  it('loads no frame, plugin, base address or form target, not even of its own origin', async () => {
    const before = requests.length;
    await app.execute(`window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__violations.push(e.effectiveDirective + ' ' + (e.blockedURI || '')));`);
    const r = await app.executeAsync(`
      const [origin, done] = arguments;
      const start = location.href;
      const frame = document.createElement('iframe');
      frame.src = 'bolk://localhost/index.html';
      document.body.appendChild(frame);
      const object = document.createElement('object');
      object.data = 'bolk://localhost/index.html';
      document.body.appendChild(object);
      const base = document.createElement('base');
      base.href = origin + '/';
      document.head.appendChild(base);
      const form = document.createElement('form');
      form.method = 'post';
      form.action = 'bolk://localhost/index.html';
      document.body.appendChild(form);
      form.submit();
      setTimeout(() => {
        let framed = 'none';
        try { framed = frame.contentDocument ? frame.contentDocument.URL : 'inaccessible'; } catch (e) { framed = e.name; }
        const a = document.createElement('a');
        a.href = 'x';
        done({ framed, bridgeInFrame: !!(frame.contentWindow && frame.contentWindow.__BOLK__),
               base: a.href, stayed: location.href === start });
        frame.remove(); object.remove(); base.remove(); form.remove();
      }, 1000);`, [origin]);
    assert.notEqual(r.framed, 'bolk://localhost/index.html', 'the frame stayed empty');
    assert.equal(r.bridgeInFrame, false);
    assert.equal(r.base, 'bolk://localhost/x', 'the base element was ignored');
    assert.equal(r.stayed, true, 'the form did not navigate');
    assert.equal(requests.length, before);
    const v = (await violations()).map((x) => x.split(' ')[0]);
    for (const directive of ['frame-src', 'object-src', 'base-uri', 'form-action'])
      assert.ok(v.includes(directive), `${directive} in ${v.join(', ')}`);
  });

  it('shows images from data URLs', async () => {
    const r = await app.executeAsync(`
      const done = arguments[0];
      const load = (src) => new Promise((ok) => { const i = new Image(); i.onload = () => ok('loaded'); i.onerror = () => ok('refused'); i.src = src; });
      const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
      load(png).then((r) => done([r]));`);
    assert.deepEqual(r, ['loaded']);
  });
});
