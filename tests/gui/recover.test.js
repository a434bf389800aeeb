// ctest-resource-lock: ports
'use strict';
// The window recovers when the page's web process ends: the page is loaded again in a fresh
// process, re-adopts the running core and talks to it through the bridge, at most three times a
// minute. The WebDriver service drops its session when the page's process dies, so the new page
// is seen from outside: its control-API requests reach the stand-in core's record.
// Run in a private network namespace under an X server:
// unshare --net sh -c 'ip link set lo up; xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node --test tests/gui/recover.test.js'
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness.js');
const { SubServer, THREE, openPage } = require('./page_tools.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';

describe('a web process that ends', { skip }, () => {
  let srv;
  let page;
  before(async () => {
    srv = await new SubServer().start();
    srv.set('/sub', { lines: THREE });
  });
  after(async () => {
    const pid = page && page.app.pid;
    // The session is gone with the first page: end the program as the session would.
    if (pid) process.kill(pid, 'SIGTERM');
    if (pid) await h.waitFor(() => !fs.existsSync(`/proc/${pid}`) || h.commOf(pid) === '', { what: 'the program to end' });
    if (page) await page.close();
    if (srv) await srv.close();
  });

  it('loads the page again, which re-adopts the core; a fourth end within the minute waits', async () => {
    page = await openPage();
    await page.addSubscription(srv.url('/sub'));
    await page.power('on');
    const core = page.corePid();
    const webProcess = () => page.app.processes().find((p) => h.commOf(p) === 'WebKitWebProces');

    for (let i = 1; i <= 3; i++) {
      const old = webProcess();
      process.kill(old, 'SIGKILL');
      await h.waitFor(() => !fs.existsSync(`/proc/${old}`), { what: `web process ${i} to go` });
      // Whatever the dead page had in flight has landed by now; the new page's requests follow.
      await h.sleep(500);
      const seen = page.requests().length;
      const fresh = await h.waitFor(() => webProcess() !== old && webProcess(), { timeout: 20000, what: `a new web process after end ${i}` });
      await h.waitFor(() => page.requests().length > seen, { timeout: 20000, what: `the new page's control-API requests after end ${i}` });
      assert.ok(fresh);
      assert.equal(page.corePid(), core, 'the same core, adopted');
    }

    const last = webProcess();
    process.kill(last, 'SIGKILL');
    await h.waitFor(() => !fs.existsSync(`/proc/${last}`), { what: 'the fourth web process to go' });
    const seen = page.requests().length;
    await h.sleep(3000);
    assert.equal(webProcess(), undefined, 'no fourth load within the minute');
    assert.equal(page.requests().length, seen, 'no page talks to the core');
  });
});
