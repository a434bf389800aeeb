'use strict';
// The end of a run with a core running: the exit handler stops the core the page started and
// switches off the system proxy it set, before the process ends. The stand-in core plays the
// core; the system proxy lives in a keyfile settings store of the test's own.
// Run under an X server: xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node --test tests/gui/exit.test.js
const { describe, it, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const h = require('./harness.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';

// The smallest configuration the core accepts in proxy mode.
const CONFIG = JSON.stringify({
  log: { level: 'info', timestamp: true },
  inbounds: [{ type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: 17890, set_system_proxy: true }],
  outbounds: [
    { type: 'selector', tag: 'proxy', outbounds: ['auto', 'A'], default: 'auto' },
    { type: 'urltest', tag: 'auto', outbounds: ['A'] },
    { type: 'trojan', tag: 'A', server: '203.0.113.1', server_port: 443, password: 'p', tls: { enabled: true, server_name: 'example.org' } },
    { type: 'direct', tag: 'direct' },
  ],
  route: { final: 'proxy' },
  experimental: { clash_api: { external_controller: '127.0.0.1:17891' } },
});

// Starts the stand-in core through the page's bridge. The core's ports are fixed, and other
// programs on a shared machine (other test runs) may hold them for a while: such a start is
// retried, any other failure is not.
async function connectCore(app) {
  const end = Date.now() + 90000;
  for (;;) {
    const r = await app.invoke('connect', { config: CONFIG, tun: false });
    if (r.ok || !/address already in use/.test(r.error) || Date.now() > end) return r;
    await h.sleep(300 + Math.random() * 700);
  }
}

describe('the end of a run', { skip }, () => {
  let profile;
  let app;
  let env;
  beforeEach(() => {
    profile = h.makeProfile();
    env = { GSETTINGS_BACKEND: 'keyfile' };
  });
  afterEach(async () => {
    if (app) await app.quit();
    app = null;
    profile.remove();
  });

  const proxyMode = () =>
    execFileSync('gsettings', ['get', 'org.gnome.system.proxy', 'mode'], {
      env: { ...process.env, ...profile.env, ...env },
      encoding: 'utf8',
    }).trim();

  it('stops the running core and clears its system proxy when the program ends', async () => {
    app = await h.launch({ profile, env });
    await app.waitForPage();
    assert.deepEqual(await connectCore(app), { ok: true, value: null });
    const core = app.processes().find((p) => h.commOf(p) === 'sing-box');
    assert.ok(core, 'the core runs as the program\'s child');
    assert.deepEqual(await app.invoke('status'), { ok: true, value: { running: true, tun: false } });
    assert.equal(proxyMode(), "'manual'");

    await app.quit();
    app = null;
    assert.ok(!fs.existsSync(`/proc/${core}`) || h.commOf(core) === '', 'the core has ended');
    assert.equal(proxyMode(), "'none'");
  });

  it('does the same when the session ends the program with SIGTERM', async () => {
    app = await h.launch({ profile, env });
    await app.waitForPage();
    assert.deepEqual(await connectCore(app), { ok: true, value: null });
    const core = app.processes().find((p) => h.commOf(p) === 'sing-box');
    const pid = app.pid;
    process.kill(pid, 'SIGTERM');
    await h.waitFor(() => !fs.existsSync(`/proc/${pid}`) || h.commOf(pid) === '', { what: 'the program to end' });
    assert.ok(!fs.existsSync(`/proc/${core}`) || h.commOf(core) === '', 'the core has ended');
    assert.equal(proxyMode(), "'none'");
  });
});
