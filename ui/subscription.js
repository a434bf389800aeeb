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
      const fail = (message) => {
        if (!quiet) toast(message, true);
        return false;
      };
      let res;
      try {
        res = await page.invoke('fetch_sub', { url });
      } catch (e) {
        return fail('Не удалось загрузить подписку: ' + F.errText(e));
      }
      const status = res && res.status;
      if (status >= 400) return fail('Сервер подписки ответил ошибкой ' + status + '. Проверьте ссылку.');
      const sub = BolkSub.parseSubscription(res || {});
      if (!sub || !Array.isArray(sub.servers) || !sub.servers.length) {
        return fail('В подписке нет серверов, которые поддерживает bolk.');
      }
      own.sub = sub;
      own.updated = Date.now();
      store.set('sub', sub);
      store.set('updated', own.updated);
      page.servers.keepChoice(sub.servers);
      renderHome();
      return true;
    }

    // The periodic refresh. After leaving the subscription there is no address to
    // download until a new one is set.
    function refreshQuietly() {
      if (!own.url) return Promise.resolve(false);
      return loadSub(own.url, true);
    }

    // At start: a download when the kept subscription is older than its
    // period, then one every period (refreshHours keeps it within a timer's reach).
    async function keepFresh() {
      if (F.isStale(own.updated, own.sub.updateHours, Date.now())) await loadSub(own.url, true);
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
        ok = await loadSub(url, false);
      } finally {
        b.disabled = false;
        b.textContent = 'Продолжить';
      }
      if (!ok) return;
      setUrl(url);
      page.go('home');
      toast('Готово: ' + F.serverCount(own.sub.servers.length));
    }

    async function saveUrl() {
      const url = $('s-url').value.trim();
      if (!F.addressOk(url)) {
        toast('Ссылка должна начинаться с https://', true);
        return;
      }
      if (!(await loadSub(url, false))) return;
      setUrl(url);
      page.settings.render();
      toast('Подписка сохранена');
      await page.connection.reconnect();
    }

    async function refreshSub() {
      if (!(await loadSub(own.url, false))) return;
      page.settings.render();
      toast('Обновлено: ' + F.serverCount(own.sub.servers.length));
    }

    async function leaveSub() {
      await page.connection.disconnect();
      for (const k of ['url', 'sub', 'updated']) store.del(k);
      own.url = '';
      own.sub = null;
      own.updated = 0;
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
      $('s-reset').addEventListener('click', leaveSub);
    }

    return { bind, servers, loadSub, refreshQuietly, keepFresh, renderHome, welcomeGo, saveUrl, refreshSub, leaveSub };
  }

  return Object.freeze({ create });
})();
