'use strict';
// The link opener: allowed addresses go to the desktop's default handler for their scheme (here a
// recording handler registered in the test's own data folder); everything else is refused with
// the opener's text and opens nothing.
// Run under an X server: xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- node --test tests/gui/opener.test.js
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness.js');

const skip = process.env.DISPLAY ? false : 'needs an X server (run under xvfb-run)';

describe('the link opener', { skip }, () => {
  let profile;
  let app;
  let recorder;

  before(async () => {
    profile = h.makeProfile();
    // No handler for "tel:", to see the desktop's own failure come through.
    recorder = h.installUrlRecorder(profile, ['https', 'http', 'mailto', 'tg', 'file', 'javascript']);
    // A setting of the user's own among those the program also makes for its webview.
    app = await h.launch({ profile, env: { JSC_smallHeapGrowthFactor: '1.5' } });
    await app.waitForPage();
  });

  after(async () => {
    if (app) await app.quit();
    profile.remove();
  });

  const opened = (n) => h.waitFor(() => recorder.lines().length >= n && recorder.lines(), { what: `${n} opened addresses` });

  it('hands web, mail and messenger addresses to the default handler', async () => {
    const urls = [
      'https://t.me/bolk_support',
      'https://example.com/path?q=1&r=два#frag',
      'http://example.com/',
      'mailto:help@example.com?subject=bolk',
      'tg://resolve?domain=bolk_news',
    ];
    for (const url of urls) assert.deepEqual(await app.invoke('plugin:opener|open_url', { url }), { ok: true, value: null }, url);
    assert.deepEqual((await opened(urls.length)).sort(), [...urls].sort());
  });

  it("starts the handler with the user's environment, not the program's settings for its webview", async () => {
    const env = recorder.env();
    assert.equal(env.XDG_DATA_HOME, profile.env.XDG_DATA_HOME);
    assert.equal(env.JSC_smallHeapGrowthFactor, '1.5');
    assert.equal(env.WEBKIT_DISABLE_DMABUF_RENDERER, process.env.WEBKIT_DISABLE_DMABUF_RENDERER);
    for (const own of ['JSC_heapGrowthMaxIncrease', 'GDK_GL', 'WEBKIT_WEB_RENDER_DEVICE_FILE', 'WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR'])
      assert.equal(env[own], undefined, own);
  });

  it('refuses every other address with its text and opens nothing', async () => {
    const before = recorder.lines().length;
    for (const url of ['file:///etc/passwd', 'javascript:alert(1)', 'HTTPS://example.com/', 'Https://example.com/', 'ftp://example.com/', 'bolk://localhost/index.html', '']) {
      assert.deepEqual(await app.invoke('plugin:opener|open_url', { url }), {
        ok: false,
        error: `Not allowed to open url ${url}`,
        type: 'string',
      }, url);
    }
    // Naming an application to open with matches none of the allowed entries.
    assert.deepEqual(await app.invoke('plugin:opener|open_url', { url: 'https://example.com/', with: 'firefox' }), {
      ok: false,
      error: 'Not allowed to open url https://example.com/',
      type: 'string',
    });
    assert.deepEqual(await app.invoke('plugin:opener|open_url', {}), {
      ok: false,
      error: 'invalid arguments for command plugin:opener|open_url: missing required key url',
      type: 'string',
    });
    await h.sleep(500);
    assert.equal(recorder.lines().length, before);
  });

  it('passes on the desktop\'s own failure for an allowed address it cannot open', async () => {
    const r = await app.invoke('plugin:opener|open_url', { url: 'tel:+70000000000' });
    assert.equal(r.ok, false);
    assert.equal(typeof r.error, 'string');
    assert.ok(r.error.length > 0);
    assert.doesNotMatch(r.error, /Not allowed/);
  });

  it('opens the page\'s own outside links on a press of their button', async () => {
    const before = recorder.lines().length;
    await app.click(await app.find('#w-buy'));
    const lines = await opened(before + 1);
    assert.match(lines[before], /^https:\/\/t\.me\/\S+$/);
  });
});
