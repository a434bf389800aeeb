'use strict';
// The program killed outright (SIGKILL, as a crash or the out-of-memory killer would) while its
// core runs: the core must not outlive it, and the next start must connect as usual. Run under
// an X server and a session bus: xvfb-run -a dbus-run-session -- node --test tests/gui/core_orphan.test.js
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { launch, makeProfile, descendants, commOf, waitFor } = require('./harness.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';

const PROXY_CONFIG = JSON.stringify({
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

// A process is gone once it is neither listed nor a zombie.
function gone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] === 'Z';
  } catch {
    return true;
  }
}

describe('the program killed while connected', { skip }, () => {
  const profile = makeProfile();
  const env = { ...profile.env, GSETTINGS_BACKEND: 'keyfile' };
  after(() => profile.remove());

  for (const c of [
    { name: 'the core stops when the program dies', env: {} },
    // Such a core outlives the program; the next start finds it by its record and stops it.
    { name: 'a core that ignores the request to stop', env: { BOLK_STANDIN_IGNORE_TERM: '1' } },
  ]) {
    it(`${c.name}, and the next start connects`, async () => {
      const first = await launch({ env: { ...env, ...c.env } });
      let core;
      let webkit = [];
      try {
        await first.waitForPage();
        assert.deepEqual(await first.invoke('connect', { config: PROXY_CONFIG, tun: false }), { ok: true, value: null });
        const pid = first.pid;
        core = descendants(pid).find((p) => commOf(p) === 'sing-box');
        assert.ok(core, 'the core runs as the program\'s child');
        webkit = first.processes().filter((p) => p !== core && p !== pid);
        process.kill(pid, 'SIGKILL');
        if (!c.env.BOLK_STANDIN_IGNORE_TERM) {
          await waitFor(() => gone(core), { timeout: 3000, what: 'the core to end with the program' });
        } else {
          await new Promise((r) => setTimeout(r, 500));
          assert.ok(!gone(core), 'the orphan survives until the next start');
        }
      } finally {
        await first.quit();
      }
      // The killed program's web processes still hold the profile's webview data until they
      // notice; the next start waits for them as a user's next start would not need to.
      await waitFor(() => webkit.every(gone), { timeout: 30000, what: 'the old web processes to end' });

      const next = await launch({ env });
      try {
        await next.waitForPage();
        assert.ok(gone(core), 'the next start stopped the recorded core');
        assert.deepEqual(await next.invoke('status'), { ok: true, value: { running: false, tun: false } });
        assert.deepEqual(await next.invoke('connect', { config: PROXY_CONFIG, tun: false }), { ok: true, value: null });
        assert.deepEqual(await next.invoke('disconnect'), { ok: true, value: null });
      } finally {
        await next.quit();
      }
    });
  }
});
