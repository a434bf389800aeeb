// Subscription management: the first-run form, saving, refreshing and leaving
// the subscription, its periodic refresh, and both subscription cards (the
// connection view's and the side menu's).
//
// Plain browser script, loaded after connection.js; it publishes one global,
// BolkSubscription, whose create(page, own) gives the part's functions. It owns
// `own` = { url: the address, sub: the parsed subscription or null, updated: ms
// of its last download } and reads the rest of page.state.
var BolkSubscription = (function () {
  'use strict';

  const F = BolkFormat;

  // Subscription lines parsed per task: 5 to 25 ms in the webview.
  const PARSE_SLICE = 2000;

  // The server list without a subscription. One fixed array, since the lists
  // are rebuilt only when the array they show changes.
  const NO_SERVERS = [];

  function create(page, own) {
    const $ = page.$;
    const store = page.store;
    const toast = page.toast;

    function servers() {
      return own.sub && Array.isArray(own.sub.servers) ? own.sub.servers : NO_SERVERS;
    }

    async function loadSub(url, quiet) {
      const fail = (message, keep) => {
        if (!quiet) toast(message, true, keep);
        return false;
      };
      let res;
      try {
        res = await page.invoke('fetch_sub', { url });
      } catch (e) {
        return fail('Не удалось загрузить подписку: ' + F.errText(e), true);
      }
      const status = res && res.status;
      if (status >= 400) return fail('Сервер подписки ответил ошибкой ' + status + '. Проверьте ссылку.');
      // A 20,000-server body parses in 100 to 200 ms: a slice of lines per
      // task, the decoding of a Base64 body in a task of its own.
      const parser = BolkSub.createSubscriptionParser(res || {});
      while (!parser.step(PARSE_SLICE)) await nextTask();
      const sub = parser.result();
      if (!sub || !Array.isArray(sub.servers) || !sub.servers.length) {
        return fail('В подписке нет серверов, которые поддерживает bolk.');
      }
      // Parsing, drawing and storing a large subscription are each tens of
      // milliseconds (some 100 ms apiece at 20,000 servers): each gets a task
      // of its own, so that clicks and frames pass between them.
      await nextTask();
      own.sub = sub;
      own.updated = Date.now();
      page.servers.keepChoice(sub.servers);
      renderHome();
      // The time is kept only with the list it belongs to; without a list the next start
      // downloads it again.
      if (await storeSub(sub)) store.set('updated', own.updated);
      else store.del('updated');
      return true;
    }

    // The subscription kept for the next start; false when no storage took it (none is kept
    // then).
    function storeSub(sub) {
      return store.keep('sub', sub, 'servers');
    }

    function nextTask() {
      return new Promise((resolve) => setTimeout(resolve, 0));
    }

    // Downloads run one after another: a refresh that overtook a save would load
    // the old address and put its servers back over the new ones. `work` reads
    // the address when its turn comes.
    let queue = Promise.resolve();
    function inTurn(work) {
      const run = queue.then(work, work);
      queue = run.catch(() => {});
      return run;
    }

    // The periodic refresh. After leaving the subscription there is no address to
    // download until a new one is set.
    function refreshQuietly() {
      return inTurn(() => (own.url ? loadSub(own.url, true) : false));
    }

    // Disables the buttons of `ids` with `label` while `work` runs; a button that
    // is already working ignores the click (null).
    async function working(ids, label, work) {
      const buttons = ids.map($);
      if (buttons.some((b) => b.disabled)) return null;
      const texts = buttons.map((b) => b.textContent);
      for (const b of buttons) {
        b.disabled = true;
        b.classList.add('work');
        b.textContent = label;
      }
      try {
        return await work();
      } finally {
        buttons.forEach((b, i) => {
          b.disabled = false;
          b.classList.remove('work');
          b.textContent = texts[i];
        });
      }
    }

    // At start: a download when the kept subscription is older than its
    // period, then one every period (refreshHours keeps it within a timer's reach).
    async function keepFresh() {
      if (F.isStale(own.updated, own.sub.updateHours, Date.now())) await refreshQuietly();
      setInterval(refreshQuietly, F.refreshHours(own.sub && own.sub.updateHours) * F.HOUR_MS);
    }

    function setUrl(url) {
      own.url = String(url).trim();
      store.set('url', own.url);
    }

    function renderHome() {
      page.servers.render();
      page.connection.renderMode();
      if (!own.sub) return;
      const x = F.expiryView(own.sub.expire, Date.now());
      $('renew').hidden = !x.renew;
      $('mini-renew').hidden = !x.renew;
      for (const p of ['sub', 'mini']) {
        const days = $(p + '-days');
        days.textContent = x.days;
        days.style.color = x.color;
        $(p + '-until').textContent = x.until;
        $(p + '-bar').style.width = x.width + '%';
      }
      $('sub-traffic').textContent = F.usageText(own.sub);
      page.settings.syncSwitches();
    }

    // "Продолжить" and Enter in the first-run form; nothing while a download runs.
    async function welcomeGo() {
      const b = $('w-go');
      if (b.disabled) return;
      const url = $('w-url').value.trim();
      if (!F.addressOk(url)) {
        toast('Ссылка должна начинаться с https://', true);
        return;
      }
      b.disabled = true;
      b.textContent = 'Загружаю…';
      let ok = false;
      try {
        ok = await inTurn(async () => {
          if (!(await loadSub(url, false))) return false;
          setUrl(url);
          return true;
        });
      } finally {
        b.disabled = false;
        b.textContent = 'Продолжить';
      }
      if (!ok) return;
      page.go('home');
      toast('Готово: ' + F.serverCount(own.sub.servers.length));
    }

    // "Сохранить": the new address counts once its subscription has loaded.
    async function saveUrl() {
      if ($('s-save').disabled) return;
      const url = $('s-url').value.trim();
      if (!F.addressOk(url)) {
        toast('Ссылка должна начинаться с https://', true);
        return;
      }
      const ok = await working(['s-save'], 'Сохраняю…', () =>
        inTurn(async () => {
          if (!(await loadSub(url, false))) return false;
          setUrl(url);
          return true;
        }),
      );
      if (!ok) return;
      page.settings.render();
      toast('Подписка сохранена');
      await page.connection.reconnect();
    }

    // Both "Обновить подписку" buttons; pressed during a save, the refresh waits
    // for it and loads the saved address.
    async function refreshSub() {
      const ok = await working(['s-refresh', 'q-refresh'], 'Загружаю…', () =>
        inTurn(() => (own.url ? loadSub(own.url, false) : false)),
      );
      if (!ok) return;
      page.settings.render();
      toast('Обновлено: ' + F.serverCount(own.sub.servers.length));
    }

    // "Выйти из подписки" asks first: the address is gone once confirmed.
    function askLeave(ask) {
      $('s-reset').hidden = ask;
      $('s-reset-ask').hidden = !ask;
      if (ask) $('s-reset-no').focus();
    }

    async function leaveSub() {
      askLeave(false);
      await page.connection.disconnect();
      // After a download that runs now, so that it cannot bring the servers back.
      await inTurn(() => {
        for (const k of ['url', 'sub', 'updated']) store.del(k);
        own.url = '';
        own.sub = null;
        own.updated = 0;
      });
      page.servers.forgetChoice();
      $('w-url').value = '';
      page.go('welcome');
    }

    function bind() {
      $('w-go').addEventListener('click', welcomeGo);
      $('w-url').addEventListener('keydown', (e) => {
        if (e.key === 'Enter') welcomeGo();
      });
      $('s-save').addEventListener('click', saveUrl);
      $('s-refresh').addEventListener('click', refreshSub);
      $('q-refresh').addEventListener('click', refreshSub);
      $('s-reset').addEventListener('click', () => askLeave(true));
      $('s-reset-yes').addEventListener('click', leaveSub);
      $('s-reset-no').addEventListener('click', () => askLeave(false));
    }

    return { bind, servers, loadSub, refreshQuietly, keepFresh, renderHome, welcomeGo, saveUrl, refreshSub, leaveSub };
  }

  return Object.freeze({ create });
})();
