// ctest-resource-lock: ports
'use strict';
// One copy at a time: a second start while the first runs connected brings the first copy's
// window forward and ends with 0 at once, leaving the first copy's core, system proxy,
// configuration and log as they were. The stand-in core plays the core; the system proxy lives
// in a keyfile settings store of the test's own.
// Run in a private network namespace under an X server:
// unshare --net sh -c 'ip link set lo up; xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node --test tests/gui/instance.test.js'
const { describe, it, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';

const CONFIG = JSON.stringify({
  log: { level: 'info', timestamp: true },
  inbounds: [{ type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: 17890, set_system_proxy: true }],
  outbounds: [
    { type: 'selector', tag: 'proxy', outbounds: ['A'], default: 'A' },
    { type: 'trojan', tag: 'A', server: '203.0.113.1', server_port: 443, password: 'p', tls: { enabled: true, server_name: 'example.org' } },
    { type: 'direct', tag: 'direct' },
  ],
  route: { final: 'proxy' },
  experimental: { clash_api: { external_controller: '127.0.0.1:17891' } },
});

// What a second copy could disturb: the core, the proxy setting and the work folder's files.
function snapshot(app, profile, env) {
  const read = (f) => fs.readFileSync(path.join(profile.dataDir, f), 'utf8');
  return {
    core: app.processes().find((p) => h.commOf(p) === 'sing-box'),
    proxy: execFileSync('gsettings', ['get', 'org.gnome.system.proxy', 'mode'], {
      env: { ...process.env, ...profile.env, ...env },
      encoding: 'utf8',
    }).trim(),
    config: read('config.json'),
    log: read('sing-box.log'),
  };
}

describe('one copy at a time', { skip }, () => {
  let profile;
  let app;
  let second;
  const env = { GSETTINGS_BACKEND: 'keyfile' };
  beforeEach(() => {
    profile = h.makeProfile();
  });
  afterEach(async () => {
    if (second && second.exitCode === null && second.signalCode === null) second.kill('SIGKILL');
    if (app) await app.quit();
    app = null;
    profile.remove();
  });

  it('a second start brings the running window forward and ends with 0, touching nothing', async () => {
    app = await h.launch({ profile, env });
    await app.waitForPage();
    assert.deepEqual(await app.invoke('connect', { config: CONFIG, tun: false }), { ok: true, value: null });
    const before = snapshot(app, profile, env);
    assert.ok(before.core, 'the core runs');
    assert.equal(before.proxy, "'manual'");

    h.closeXWindow('bolk');
    await h.waitFor(() => !h.xWindow('bolk').mapped, { what: 'the window to hide' });
    await app.execute('window.blur()');

    second = spawn(app.binary, [], { env: { ...process.env, ...profile.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    second.stdout.on('data', (b) => (output += b));
    second.stderr.on('data', (b) => (output += b));
    // A second copy that runs on instead would otherwise hold the test until its time-out.
    const ended = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve('still running after 15 s'), 15000);
      second.on('exit', (code, signal) => {
        clearTimeout(timer);
        resolve({ code, signal });
      });
    });
    assert.deepEqual(ended, { code: 0, signal: null }, output);

    await h.waitFor(() => h.xWindow('bolk').mapped, { what: 'the first window to come back' });
    await h.waitFor(() => app.execute('return document.hasFocus()'), { what: 'the focus' });
    const windows = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' })
      .split('\n').filter((l) => /"bolk": /.test(l) && !/10x10/.test(l));
    assert.equal(windows.length, 1, windows.join('\n'));

    const after = snapshot(app, profile, env);
    assert.equal(after.core, before.core, 'the same core still runs');
    assert.equal(after.proxy, before.proxy);
    assert.equal(after.config, before.config);
    assert.ok(after.log.startsWith(before.log), 'the log was neither truncated nor rewritten');
    assert.deepEqual(await app.invoke('status'), { ok: true, value: { running: true, tun: false } });
    assert.deepEqual(await app.invoke('disconnect'), { ok: true, value: null });
  });
});
