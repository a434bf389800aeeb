// Plans, help and settings: the outside links and names, the switches, the
// settings view and the core's log.
//
// Plain browser script, loaded after servers.js; it publishes one global,
// BolkSettings, whose create(page, own) gives the part's functions. It owns
// `own` = { ruDirect, autoConnect } (the switches) and reads the rest of
// page.state.
var BolkSettings = (function () {
  'use strict';

  const F = BolkFormat;

  // Outside addresses and names. Every link the page opens and every outside
  // name it shows is set here and nowhere else.
  const BOT = 'https://t.me/bolk_bot'; // sales bot: plans are bought and renewed there
  const SUPPORT = 'https://t.me/bolk_support'; // support account
  const CHANNEL = 'https://t.me/bolk_news'; // news channel
  const SUPPORT_HANDLE = '@bolk_support'; // the support account as users type it
  const MOBILE_APP = 'bolk mobile'; // the phone client that takes the same subscription link
  const CORE_SOURCE = 'github.com/SagerNet/sing-box'; // where the core's source lives, shown without a scheme

  // Filled into the markup's [data-text] slots at load.
  const TEXTS = { handle: SUPPORT_HANDLE, mobileApp: MOBILE_APP, coreSource: CORE_SOURCE };

  const LOG_EVERY_MS = 3000;

  function create(page, own) {
    const $ = page.$;

    function syncSwitches() {
      for (const sw of document.querySelectorAll('.sw[data-k]')) {
        const on = own[sw.dataset.k] === true;
        sw.classList.toggle('on', on);
        sw.setAttribute('aria-checked', on ? 'true' : 'false');
      }
    }

    function flipSwitch(e) {
      const k = e.currentTarget.dataset.k;
      if (k !== 'ruDirect' && k !== 'autoConnect') return;
      own[k] = !own[k];
      page.store.set(k, own[k]);
      syncSwitches();
      if (k === 'ruDirect') {
        page.toast(own.ruDirect ? 'Российские сайты пойдут напрямую' : 'Весь трафик снова через VPN');
        page.connection.reconnect();
      }
    }

    function render() {
      const sub = page.state.subscription;
      $('s-url').value = sub.url;
      syncSwitches();
      $('s-updated').textContent = sub.updated ? 'Обновлено ' + F.dateTimeText(sub.updated) : '';
    }

    // The core's log: the proxy mode's and the TUN mode's under their own
    // headings, newest line first, read again every LOG_EVERY_MS while it is open
    // and seen (the view shown, the window not hidden).
    const LOG_PARTS = [
      ['proxy', 'Режим «Прокси»'],
      ['tun', 'Режим «Весь трафик»'],
    ];
    let logTimer = 0;
    let logShown = '';

    function logOpen() {
      return !$('log').hidden;
    }

    async function readLog() {
      const parts = await Promise.all(
        LOG_PARTS.map(([mode, title]) =>
          page.invoke('core_log', { mode }).then(
            (text) => ({ title, lines: String(text).split('\n').filter((l) => l.trim()).reverse() }),
            (e) => ({ title, lines: ['Не удалось прочитать журнал.', F.errText(e)] }),
          ),
        ),
      );
      if (!logOpen()) return;
      const text = parts.every((p) => !p.lines.length)
        ? 'Журнал пуст'
        : parts.map((p) => p.title + '\n' + (p.lines.length ? p.lines.join('\n') : 'пусто')).join('\n\n');
      // Unchanged text is left alone, so a selection in it survives the refresh.
      if (text === logShown) return;
      logShown = text;
      const box = $('log');
      box.textContent = '';
      if (text === 'Журнал пуст') {
        box.textContent = text;
        return;
      }
      for (const p of parts) {
        const h = document.createElement('div');
        h.className = 'logh';
        h.textContent = p.title;
        const body = document.createElement('div');
        body.textContent = p.lines.length ? p.lines.join('\n') : 'пусто';
        box.append(h, body);
      }
    }

    function watchLog() {
      clearInterval(logTimer);
      logTimer = 0;
      if (logOpen() && !document.hidden && !$('v-settings').hidden) logTimer = setInterval(tickLog, LOG_EVERY_MS);
    }

    function tickLog() {
      if ($('v-settings').hidden) showLog(false);
      else if (!document.hidden) readLog();
    }

    function showLog(open) {
      $('log').hidden = !open;
      $('s-log').textContent = open ? 'Скрыть' : 'Показать';
      $('s-log-copy').hidden = !open;
      logShown = '';
      watchLog();
      if (open) return readLog();
    }

    function toggleLog() {
      return showLog(!logOpen());
    }

    // "Копировать": the log as shown, for a message to support. The clipboard
    // call first; where the webview refuses it, a copy of the selected text.
    async function copyLog() {
      const text = logShown || $('log').textContent;
      try {
        await navigator.clipboard.writeText(text);
        page.toast('Журнал скопирован');
        return;
      } catch {
        /* no clipboard access here: the selection's copy below */
      }
      const range = document.createRange();
      range.selectNodeContents($('log'));
      const sel = getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      let copied = false;
      try {
        copied = document.execCommand('copy');
      } catch {
        copied = false;
      }
      page.toast(copied ? 'Журнал скопирован' : 'Не удалось скопировать. Текст журнала выделен: нажмите Ctrl+C.', !copied);
    }

    function channelUrl() {
      const sub = page.state.subscription.sub;
      // The link comes from the subscription's server: anything but an https
      // address (a file, a custom scheme, plain http) would hand outside text
      // to the system's opener, so it falls back to the built-in channel.
      const link = sub && typeof sub.support === 'string' ? sub.support.trim() : '';
      return /^https:\/\/[^\s/?#]/i.test(link) && !/[\u0000-\u0020\u007f]/.test(link) ? link : CHANNEL;
    }

    function bind() {
      for (const el of document.querySelectorAll('[data-text]')) el.textContent = TEXTS[el.dataset.text] || '';
      const open = page.openUrl;
      for (const id of ['w-buy', 'renew', 'mini-renew']) $(id).addEventListener('click', () => open(BOT));
      for (const b of document.querySelectorAll('.plan')) b.addEventListener('click', () => open(BOT));
      for (const id of ['pay-other', 'support', 'q-support']) $(id).addEventListener('click', () => open(SUPPORT));
      $('channel').addEventListener('click', () => open(channelUrl()));
      for (const sw of document.querySelectorAll('.sw[data-k]')) sw.addEventListener('click', flipSwitch);
      $('s-log').addEventListener('click', toggleLog);
      $('s-log-copy').addEventListener('click', copyLog);
      document.addEventListener('visibilitychange', () => {
        watchLog();
        if (logOpen() && !document.hidden) readLog();
      });
    }

    // The settings view is left: its log closes and stops reading, an open
    // question to leave the subscription is dropped.
    function leave() {
      if (logOpen()) showLog(false);
      $('s-reset').hidden = false;
      $('s-reset-ask').hidden = true;
    }

    return { bind, syncSwitches, render, leave };
  }

  return Object.freeze({ create });
})();
