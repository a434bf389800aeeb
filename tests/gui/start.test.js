'use strict';
// Start-up and the end of a run, with the program started directly (no WebDriver): the failures
// that end it with exit code 101, the inspector variables it ignores, the signals that end a
// run through the exit handler, and the rendering path it chooses for the page.
// Run under an X server: xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node --test tests/gui/start.test.js
const { describe, it, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const h = require('./harness.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';

function run(args, env) {
  const all = { ...process.env, WEBKIT_DISABLE_DMABUF_RENDERER: '1', NO_AT_BRIDGE: '1', ...env };
  for (const [k, v] of Object.entries(all)) if (v === undefined) delete all[k];
  const child = spawn(h.BINARY, args, {
    env: all,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stderrText = '';
  child.stderr.on('data', (b) => (child.stderrText += b.toString()));
  child.stdout.resume();
  child.ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

async function freePorts(n) {
  const ports = [];
  for (let i = 0; i < n; i++) {
    ports.push(
      await new Promise((resolve) => {
        const s = net.createServer().listen(0, '127.0.0.1', () => {
          const p = s.address().port;
          s.close(() => resolve(p));
        });
      }),
    );
  }
  return ports;
}

describe('start-up and the end of a run', { skip }, () => {
  let profile;
  let child;
  beforeEach(() => {
    profile = h.makeProfile();
  });
  afterEach(async () => {
    if (child && child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await child.ended;
    }
    child = null;
    profile.remove();
  });

  it('ends with 101 and the reason when the application cannot be built', async () => {
    const noDisplay = { ...profile.env, DISPLAY: '', WAYLAND_DISPLAY: '' };
    const blockedData = path.join(profile.dir, 'not-a-folder');
    fs.writeFileSync(blockedData, '');
    const cases = [
      [noDisplay, /^не удалось запустить bolk: cannot open display: ?\n$/],
      [{ ...profile.env, XDG_DATA_HOME: blockedData }, /^не удалось запустить bolk: .+\n$/],
    ];
    for (const [env, text] of cases) {
      child = run([], env);
      assert.deepEqual(await child.ended, { code: 101, signal: null });
      assert.match(child.stderrText.split('\n').filter((l) => l.startsWith('не удалось')).join('\n') + '\n', text);
      assert.equal(h.xWindow('bolk'), null, 'no window was shown');
    }
  });

  it('opens no inspector port from the environment unless started for automation', async () => {
    const [inspector, httpInspector] = await freePorts(2);
    const env = {
      ...profile.env,
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
      WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${httpInspector}`,
    };
    child = run([], env);
    await h.waitFor(() => h.xWindow('bolk') && h.xWindow('bolk').mapped, { timeout: 15000, what: 'the window' });
    await h.sleep(1500);
    assert.deepEqual([await h.listening(inspector), await h.listening(httpInspector)], [false, false]);
    child.kill('SIGTERM');
    await child.ended;

    // The same variables with the test flag do open the port: the check above can see one.
    child = run(['--automation'], env);
    await h.waitFor(() => h.listening(httpInspector), { timeout: 15000, what: 'the inspector port with --automation' });
  });

  it('ends the run through the exit handler on SIGTERM, SIGINT and SIGHUP', async () => {
    for (const [signal, code] of [['SIGTERM', 143], ['SIGINT', 130], ['SIGHUP', 129]]) {
      child = run([], profile.env);
      await h.waitFor(() => h.xWindow('bolk') && h.xWindow('bolk').mapped, { timeout: 15000, what: 'the window' });
      const pid = child.pid;
      const webkit = h.descendants(pid);
      assert.ok(webkit.length > 0, 'WebKit runs its processes');
      child.kill(signal);
      assert.deepEqual(await child.ended, { code, signal: null }, signal);
      await h.waitFor(() => webkit.every((p) => !fs.existsSync(`/proc/${p}`)), { what: `WebKit's processes to end after ${signal}` });
      await h.waitFor(() => h.xWindow('bolk') === null, { what: 'the window to go' });
    }
  });

  it('keeps the page off GL on the CPU, the program off GL, and the script heap close to its live data, unless the user chose; the page watches its own memory', async () => {
    const gpu = fs.existsSync('/dev/dri') && fs.readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));
    // [the user's WEBKIT_DISABLE_DMABUF_RENDERER, the page's; the user's JSC_heapGrowthMaxIncrease, the page's]
    const cases = [
      [undefined, gpu ? undefined : '1', undefined, '0.25'],
      ['0', '0', '3', '3'],
      ['1', '1', undefined, '0.25'],
    ];
    for (const [given, seen, heapGiven, heapSeen] of cases) {
      child = run([], { ...profile.env, WEBKIT_DISABLE_DMABUF_RENDERER: given, JSC_heapGrowthMaxIncrease: heapGiven });
      // The kernel names a process while it execs, before it has placed the new environment:
      // until then its environ reads empty, so wait for the environment, not only the name.
      const environ = await h.waitFor(
        () => {
          const web = h.descendants(child.pid).find((p) => h.commOf(p) === 'WebKitWebProces');
          const text = web && fs.readFileSync(`/proc/${web}/environ`, 'utf8');
          return text && text.split('\0');
        },
        { timeout: 15000, what: "the web process's environment" },
      );
      const valueOf = (name) => {
        const v = environ.find((e) => e.startsWith(name + '='));
        return v && v.slice(name.length + 1);
      };
      assert.equal(valueOf('WEBKIT_DISABLE_DMABUF_RENDERER'), seen, `given ${given}`);
      assert.equal(valueOf('JSC_heapGrowthMaxIncrease'), heapSeen, `given ${heapGiven}`);
      await h.waitFor(() => h.xWindow('bolk') && h.xWindow('bolk').mapped, { timeout: 15000, what: 'the window' });
      // The page process's own memory check stands in for WebKit's thread that reads the
      // machine's memory every few seconds.
      const threads = h.tasksOf(child.pid).map((t) => h.commOf(`${child.pid}/task/${t}`));
      assert.ok(threads.includes('bolk') && !threads.includes('PressureMonitor'), threads.join(' '));
      if (seen === '1' && !gpu) {
        // Frames drawn without GL leave the program's own process with no GL driver at all.
        const drivers = fs.readFileSync(`/proc/${child.pid}/maps`, 'utf8').match(/\S+_dri\.so|libLLVM\S*/g);
        assert.equal(drivers, null, `given ${given}`);
      }
      child.kill('SIGTERM');
      await child.ended;
    }
  });
});
