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

    async function toggleLog() {
      const box = $('log');
      if (!box.hidden) {
        box.hidden = true;
        return;
      }
      let text;
      try {
        text = String(await page.invoke('core_log')).trim() || 'Журнал пуст';
      } catch (e) {
        text = F.errText(e);
      }
      box.textContent = text;
      box.hidden = false;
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
    }

    return { bind, syncSwitches, render };
  }

  return Object.freeze({ create });
})();
