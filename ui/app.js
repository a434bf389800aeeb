// The page's start: the bridge to the native side, stored settings, the
// message box, the views and the frame scheduler, then the parts loaded before
// it, made with the state each owns and wired together:
//
//   format.js        BolkFormat        pure helpers
//   connection.js    BolkConnection    page.connection, state.connection
//   subscription.js  BolkSubscription  page.subscription, state.subscription
//   servers.js       BolkServers       page.servers, state.choice
//   settings.js      BolkSettings      page.settings, state.prefs
//
// Plain browser script, loaded last. It publishes one global, BolkPage (the
// wired page), for benchmarks and for inspection from the test driver.
var BolkPage = (function () {
  'use strict';

  const F = BolkFormat;
  const $ = (id) => document.getElementById(id);

  // --- bridge to the native side ----------------------------------------------

  function invoke(cmd, args) {
    try {
      return args === undefined ? window.__BOLK__.invoke(cmd) : window.__BOLK__.invoke(cmd, args);
    } catch (e) {
      return Promise.reject(F.errText(e));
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
      return Promise.reject(F.errText(e));
    }
  }

  // --- stored settings -----------------------------------------------------------

  // localStorage holds 5 MiB an origin, two bytes a character in any text beyond Latin-1: a
  // subscription of some 10,000 servers, where a download may bring 40,000. A value that does not
  // fit goes to the page's IndexedDB instead: one database, one object store. Requests run one
  // after another, so a removal asked before a write cannot land after it.
  const BIG_DB = 'bolk';
  const BIG_STORE = 'big';
  const LOCAL_BYTES = 5 * 1024 * 1024;
  // Items of a kept value's list made JSON text per task, and per IndexedDB record: some 10 ms
  // each way at 2,000 servers. Handing the 10 MB text of 20,000 servers to either storage in one
  // piece was a task of 100 to 300 ms (joining, copying, cloning, parsing).
  const LIST_SLICE = 2000;
  const WIDE = /[^\u0000-\u00ff]/;
  let bigDb = null;
  let bigTurn = Promise.resolve();

  function openBig() {
    if (!bigDb) {
      bigDb = new Promise((resolve, reject) => {
        const rq = indexedDB.open(BIG_DB, 1);
        rq.onupgradeneeded = () => rq.result.createObjectStore(BIG_STORE);
        rq.onsuccess = () => resolve(rq.result);
        rq.onerror = () => reject(rq.error);
      });
      // A database that failed to open is tried again at the next request.
      bigDb.catch(() => {
        bigDb = null;
      });
    }
    return bigDb;
  }

  // Runs op(objectStore, done, step) in a transaction of its own; resolves to the value handed
  // to done() once the transaction has completed (so a write is kept), rejects on any error or
  // abort. op chains its requests through step(fn), which wraps a request's callback: each
  // request then runs in a task of its own, and a callback that throws aborts the transaction.
  function big(mode, op) {
    const run = bigTurn.then(async () => {
      const db = await openBig();
      return new Promise((resolve, reject) => {
        const tx = db.transaction(BIG_STORE, mode);
        let result;
        let failed = null;
        const fail = (e) => {
          if (!failed) failed = e;
          try {
            tx.abort();
          } catch {
            /* already ended */
          }
        };
        const step =
          (fn) =>
          (...a) => {
            try {
              fn(...a);
            } catch (e) {
              fail(e);
            }
          };
        tx.oncomplete = () => (failed ? reject(failed) : resolve(result));
        tx.onerror = () => reject(failed || tx.error);
        tx.onabort = () => reject(failed || tx.error);
        step(op)(
          tx.objectStore(BIG_STORE),
          (v) => {
            result = v;
          },
          step,
        );
      });
    });
    bigTurn = run.catch(() => {});
    return run;
  }

  // The records of a value kept in IndexedDB: under its name a head { key, parts, text }, text
  // being the value's JSON with an empty list under key (or the whole value when key is null),
  // and the list's items as JSON arrays under [name, 0] … [name, parts - 1]. Copies written
  // before the list was cut into records are one JSON text under the name; they are still read.
  const partRange = (name, from) => IDBKeyRange.bound([name, from], [name, Infinity]);

  // Writes the records in one transaction, one record a task, and removes the parts of a longer
  // older copy; nothing changes unless all of it is written.
  function bigPut(name, head, parts) {
    return big('readwrite', (s, done, step) => {
      let i = 0;
      const next = () => {
        if (i < parts.length) {
          s.put(parts[i], [name, i]).onsuccess = step(next);
          i++;
          return;
        }
        s.put(head, name);
        s.delete(partRange(name, parts.length));
        done(true);
      };
      next();
    });
  }

  // The value kept under name, undefined when there is none; throws on a damaged copy.
  function bigGet(name) {
    return big('readonly', (s, done, step) => {
      s.get(name).onsuccess = step((e) => {
        const head = e.target.result;
        if (head === undefined) return;
        if (typeof head === 'string') return done(JSON.parse(head));
        if (!head || typeof head.text !== 'string' || !Number.isInteger(head.parts) || head.parts < 0) {
          throw new Error('damaged copy');
        }
        const value = JSON.parse(head.text);
        if (head.key === null) return done(value);
        const list = [];
        let i = 0;
        const next = () => {
          if (i === head.parts) {
            value[head.key] = list;
            return done(value);
          }
          s.get([name, i++]).onsuccess = step((ev) => {
            const items = JSON.parse(ev.target.result);
            if (!Array.isArray(items)) throw new Error('damaged copy');
            for (const x of items) list.push(x);
            next();
          });
        };
        next();
      });
    });
  }

  function delLocal(name) {
    try {
      localStorage.removeItem('bolk.' + name);
    } catch {
      /* ignored like a failed write */
    }
  }

  function nextTask() {
    return new Promise((resolve) => setTimeout(resolve, 0));
  }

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
      store.setText(name, JSON.stringify(value));
    },
    // A value already made JSON text; false when the storage is full or unreachable (the page
    // goes on with the value it holds).
    setText(name, text) {
      try {
        localStorage.setItem('bolk.' + name, text);
        return true;
      } catch {
        return false;
      }
    },
    // Also removes a copy kept by keep(); the promise tells when that is done.
    del(name) {
      delLocal(name);
      return store.dropBig(name);
    },
    // A value that may outgrow localStorage, its long list under listKey: as JSON text in
    // localStorage when it fits, else in IndexedDB. The list is made text LIST_SLICE items a
    // task. Resolves to false when neither takes it; then no older value is left under the name
    // either, so that nothing stored pairs an address with another address's list. An older copy
    // that IndexedDB cannot remove (a full disk fails both) is hidden by a null in localStorage.
    async keep(name, value, listKey) {
      const list = listKey != null && Array.isArray(value[listKey]) ? value[listKey] : null;
      let head;
      const parts = [];
      let bytes = 0;
      if (list) {
        let wide = false;
        for (let i = 0; i < list.length; i += LIST_SLICE) {
          await nextTask();
          const text = JSON.stringify(list.slice(i, i + LIST_SLICE));
          parts.push(text);
          wide = wide || WIDE.test(text);
          bytes += text.length;
        }
        const shell = {};
        for (const k of Object.keys(value)) shell[k] = k === listKey ? [] : value[k];
        head = { key: listKey, parts: parts.length, text: JSON.stringify(shell) };
        bytes = (bytes + head.text.length) * (wide || WIDE.test(head.text) ? 2 : 1);
        await nextTask();
      } else {
        head = { key: null, parts: 0, text: JSON.stringify(value) };
        bytes = head.text.length;
      }
      // A text certainly over the limit is not even tried: the attempt alone copies it whole.
      if (bytes <= LOCAL_BYTES) {
        const text = list ? F.jsonWithList(value, listKey, parts) : head.text;
        if (store.setText(name, text === null ? JSON.stringify(value) : text)) {
          await store.dropBig(name);
          return true;
        }
      }
      // Removed only once the new copy is kept: until then the older one is the one stored.
      let kept = false;
      try {
        kept = await bigPut(name, head, parts);
      } catch {
        /* full or unavailable too */
      }
      delLocal(name);
      if (!kept && !(await store.dropBig(name))) store.setText(name, 'null');
      return kept;
    },
    // What keep() stored, or fallback; a list kept in IndexedDB is read a record a task.
    async load(name, fallback) {
      const local = store.get(name, undefined);
      if (local !== undefined) return local;
      try {
        const value = await bigGet(name);
        return value === undefined ? fallback : value;
      } catch {
        return fallback;
      }
    },
    dropBig(name) {
      return big('readwrite', (s) => {
        s.delete(name);
        s.delete(partRange(name, 0));
      }).then(
        () => true,
        () => false,
      );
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

  // The page's state, one part per owner; each part is handed to its owner and
  // only read by the others. The parts are never replaced, only changed.
  const state = {
    subscription: {
      url: stored('url', '', isText),
      sub: stored('sub', null, isSub),
      updated: stored('updated', 0, (v) => typeof v === 'number' && Number.isFinite(v)),
    },
    connection: {
      conn: 'off',
      since: 0,
      mode: stored('mode', 'proxy', isText),
      autoNow: '',
    },
    choice: {
      selected: stored('selected', 'auto', isText),
      pings: new Map(),
    },
    prefs: {
      ruDirect: stored('ruDirect', false, isBool),
      autoConnect: stored('autoConnect', false, isBool),
    },
  };

  // --- small page helpers ----------------------------------------------------------

  let toastTimer = 0;

  // A message in the box at the bottom right. One that carries the core's or the
  // system's own words (keep) stays until closed and can be selected and copied:
  // it is what the user sends to support.
  function toast(message, isError, keep) {
    const box = $('toast');
    $('toast-text').textContent = String(message);
    box.className = (isError ? 'show err' : 'show') + (keep ? ' keep' : '');
    $('toast-x').hidden = !keep;
    clearTimeout(toastTimer);
    if (keep) return;
    toastTimer = setTimeout(hideToast, isError ? 6000 : 2400);
  }

  // keptOnly: only a message that waits to be closed.
  function hideToast(keptOnly) {
    if (keptOnly === true && !$('toast').classList.contains('keep')) return;
    clearTimeout(toastTimer);
    $('toast').className = '';
    $('toast-x').hidden = true;
  }

  const VIEWS = ['welcome', 'home', 'servers', 'plans', 'help', 'settings'];

  function go(view) {
    // Reset before the views change: the layout is still clean then, whereas
    // after it the reset would force the first layout of the new view at once,
    // ahead of the frame that lays it out anyway (some 30-50 ms for the
    // connection view).
    $('main').scrollTop = 0;
    for (const v of VIEWS) {
      const el = $('v-' + v);
      el.hidden = v !== view;
      el.classList.remove('prep');
    }
    const welcome = view === 'welcome';
    document.body.classList.toggle('welcome', welcome);
    $('nav').hidden = welcome;
    $('brand').hidden = !welcome;
    for (const b of $('nav').querySelectorAll('.navb')) b.classList.toggle('on', b.dataset.v === view);
    if (view !== 'settings') page.settings.leave();
    if (view === 'home' || view === 'servers') page.servers.render();
    else if (view === 'settings') page.settings.render();
  }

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

  // --- fonts -------------------------------------------------------------------------

  // The style sheet names the system fonts of several platforms. For a family it cannot find,
  // this webview asks the system's font configuration again for every size and weight in use:
  // that made the first showing of a view 65 to 90 ms longer. The lists are cut to the families
  // this machine has, in their order, so the page looks the same. A family is there when text in
  // it measures the same over two fallbacks that differ.
  const GENERIC = /^(serif|sans-serif|monospace|cursive|fantasy|math|emoji|fangsong|system-ui|ui-[a-z-]+)$/;
  function keepInstalledFonts() {
    const ctx = document.createElement('canvas').getContext('2d');
    if (!ctx) return;
    const width = (font) => {
      ctx.font = '40px ' + font;
      return ctx.measureText('mmmmmwwwwwlli0').width;
    };
    if (width('serif') === width('monospace')) return;
    const root = document.documentElement;
    for (const name of ['--f', '--mono']) {
      const list = getComputedStyle(root)
        .getPropertyValue(name)
        .split(',')
        .map((f) => f.trim())
        .filter(Boolean);
      const kept = list.filter((f) => GENERIC.test(f) || width(f + ', serif') === width(f + ', monospace'));
      if (kept.length && kept.length < list.length) root.style.setProperty(name, kept.join(', '));
    }
  }

  // --- the parts ---------------------------------------------------------------------

  const page = {
    $,
    invoke,
    openUrl,
    listen,
    store,
    toast,
    hideToast,
    go,
    platform: '',
    frames: { next: nextFrame, cancel: cancelFrame },
    state,
  };
  page.connection = BolkConnection.create(page, state.connection);
  page.subscription = BolkSubscription.create(page, state.subscription);
  page.servers = BolkServers.create(page, state.choice);
  page.settings = BolkSettings.create(page, state.prefs);

  // ---------------------------------------------------------------------------
  // Start
  // ---------------------------------------------------------------------------

  function bind() {
    for (const b of $('nav').querySelectorAll('.navb')) b.addEventListener('click', () => go(b.dataset.v));
    $('toast-x').addEventListener('click', () => hideToast());
    page.connection.bind();
    page.subscription.bind();
    page.servers.bind();
    page.settings.bind();
  }

  // The connection view laid out, out of sight, in a task of its own while the page waits for the
  // native side and the kept subscription. Its first layout (some 20 ms) would otherwise join the
  // frame that first shows it: a start with 20,000 kept servers showed the view in one task of
  // 75-110 ms, and of 55-75 ms with it laid out ahead. A view shown before this runs stays as it is.
  function prepareHome() {
    for (const v of VIEWS) if (!$('v-' + v).hidden) return;
    const home = $('v-home');
    home.classList.add('prep');
    home.hidden = false;
    void home.offsetHeight;
  }

  async function init() {
    const connection = page.connection;
    if (state.subscription.url) setTimeout(prepareHome, 0);
    try {
      page.platform = String(await page.invoke('platform'));
    } catch {
      page.platform = '';
    }
    connection.renderMode();
    try {
      await listen('tray-toggle', connection.toggle);
    } catch {
      /* without the tray event the power button still works */
    }
    connection.setConn('off');
    const own = state.subscription;
    if (!own.url) {
      go('welcome');
      return;
    }
    // A list too large for localStorage is in IndexedDB.
    if (!own.sub) {
      const sub = await store.load('sub', null);
      if (isSub(sub)) own.sub = sub;
    }
    go('home');
    page.subscription.renderHome();
    await connection.adoptRunning();
    // An address kept without its list (neither storage took the list): downloaded again, with
    // the buttons and messages of "Обновить подписку".
    if (!own.sub) await page.subscription.refreshSub();
    if (!own.sub) return;
    await page.subscription.keepFresh();
    if (state.prefs.autoConnect && state.connection.conn === 'off') connection.connect();
  }

  keepInstalledFonts();
  bind();
  page.connection.startPolling();
  init();
  return page;
})();
