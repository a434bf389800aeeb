// Connection control and polling: the power button, the mode switch, connect
// and disconnect through the bridge, and the timers that follow a running core
// (clock, status and traffic, the automatic group's current server).
//
// Plain browser script, loaded after format.js; it publishes one global,
// BolkConnection, whose create(page, own) gives the part's functions. It owns
// `own` = { conn: 'off' | 'busy' | 'on', since: ms of the connect, mode:
// 'proxy' | 'tun', autoNow: tag the automatic group uses now } and reads the
// rest of page.state.
var BolkConnection = (function () {
  'use strict';

  const F = BolkFormat;

  // Outbounds made text per task while connecting: 5 to 30 ms.
  const OUTBOUND_SLICE = 5000;
  // Where the outbounds' text goes in the configuration's (see configText).
  const OUTBOUNDS_MARK = '\u0001outbounds\u0001';

  const CONN_LOOK = {
    off: { text: 'ОТКЛЮЧЕНО', title: 'Подключить' },
    busy: { text: 'ПОДКЛЮЧЕНИЕ…', title: 'Подключить' },
    // A disconnect is "busy" for every other purpose; only its words differ.
    stopping: { text: 'ОТКЛЮЧЕНИЕ…', title: 'Отключить' },
    on: { text: 'ЗАЩИЩЕНО', title: 'Отключить' },
  };

  // How "Весь трафик" gets its rights on each platform. The core's own refusal
  // already carries the exact command with its path; the page names the way only.
  const TUN_HINT = {
    linux: 'Через VPN идёт всё. Ядру нужно право на TUN-устройство: sudo setcap cap_net_admin,cap_net_bind_service+ep …/sing-box',
    windows: 'Через VPN идёт всё. Нужен запуск от имени администратора.',
  };

  const MODE_NAME = { proxy: 'Прокси', tun: 'Весь трафик' };

  // The help answer's sentence on the rights "Весь трафик" needs.
  const TUN_WAY = {
    linux: 'на Linux ядру нужно один раз дать право на TUN-устройство: sudo setcap cap_net_admin,cap_net_bind_service+ep …/sing-box',
    windows: 'на Windows нужно запустить bolk от имени администратора',
  };

  // The clock and the traffic figures, painted on canvases. In this webview a
  // text run that changes costs far more than a plain repaint of the same size:
  // with the clock ticking as text and the totals changing every 2 s as text a
  // connected window took about 3.5 % of a core, painted about 2 % (little more
  // than the one repaint a second). Each box keeps its size from a hidden text
  // (the clock's of the same shape, "00:00:00", changed only when the hours take
  // another digit; the traffic line's a fixed one, its width the stage's), so
  // the page lays out as it did; the canvas over it paints the text with the
  // box's style (font, colour, letter spacing, tabular digits) at the screen's
  // pixel ratio. The text itself is the box's aria-label, for screen readers and
  // tests: an attribute nothing is styled by costs no repaint (written each
  // second or not, the figure stays the same).
  //   shaped: the hidden text follows the text's shape (the box is as wide as the text)
  //   centred: the text is centred in a box wider than it
  const EDGE = 2; // CSS pixels a glyph may reach past its room
  function paintedText(box, { shaped, centred }) {
    const canvas = box.querySelector('canvas');
    const room = box.querySelector('span');
    const ctx = canvas.getContext('2d');
    let look = null; // what the style gives, read once: a computed style each second would cost a style pass
    let size = null; // the box in CSS pixels, measured when it changes (the observer below)
    let ratio = 0; // the pixel ratio the canvas is made for
    let drawn = null; // the text on the canvas now
    let laid = null; // its pieces as painted, with their places

    function readLook() {
      const cs = getComputedStyle(box);
      ctx.font = cs.fontStyle + ' ' + cs.fontWeight + ' ' + cs.fontSize + ' ' + cs.fontFamily;
      const m = ctx.measureText('0');
      let digit = 0;
      for (let d = 0; d <= 9; d++) digit = Math.max(digit, ctx.measureText(String(d)).width);
      look = {
        font: ctx.font,
        color: cs.color,
        spacing: parseFloat(cs.letterSpacing) || 0,
        ascent: Math.round(m.fontBoundingBoxAscent),
        descent: Math.round(m.fontBoundingBoxDescent),
        digit, // tabular digits: every digit takes the widest one's room
      };
    }

    // The text in pieces that are drawn whole: each digit in its tabular room,
    // and the runs between digits (kerned as the text would be), or every
    // sign alone where letter spacing parts them.
    function pieces(text) {
      const out = [];
      for (const ch of text) {
        const digit = ch >= '0' && ch <= '9';
        const last = out[out.length - 1];
        if (!digit && !look.spacing && last && !last.digit) last.s += ch;
        else out.push({ s: ch, digit });
      }
      for (const p of out) {
        const own = ctx.measureText(p.s).width;
        p.w = (p.digit ? look.digit : own) + look.spacing * [...p.s].length;
        p.dx = p.digit ? (look.digit - own) / 2 : 0;
      }
      return out;
    }

    // Sizes the canvas to the box, in whole device pixels so the text stays sharp.
    function fit() {
      const r = box.getBoundingClientRect();
      size = { w: r.width, h: r.height };
      ratio = window.devicePixelRatio || 1;
      const w = Math.ceil(size.w);
      const h = Math.ceil(size.h);
      canvas.style.width = w + 'px';
      canvas.style.height = h + 'px';
      canvas.width = Math.round(w * ratio);
      canvas.height = Math.round(h * ratio);
    }

    function paint() {
      if (!look) readLook();
      if (shaped) {
        const pattern = drawn.replace(/[0-9]/g, '0');
        if (room.textContent !== pattern) {
          room.textContent = pattern;
          size = null;
        }
      }
      if (!size || ratio !== (window.devicePixelRatio || 1)) fit();
      if (!size.w) return; // a view not shown: the observer paints it when it is
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      ctx.font = look.font;
      ctx.fillStyle = look.color;
      ctx.textBaseline = 'alphabetic';
      const parts = pieces(drawn);
      let x = 0;
      if (centred) x = (size.w - parts.reduce((sum, p) => sum + p.w, 0)) / 2;
      for (const p of parts) {
        p.x = x;
        x += p.w;
      }
      // The line box centres the font's full height, as it does for the text.
      const y = Math.floor((size.h - look.ascent - look.descent) / 2) + look.ascent;
      const h = size.h + 1;
      const same =
        laid &&
        laid.size === size &&
        laid.ratio === ratio &&
        laid.parts.length === parts.length &&
        parts.every((p, i) => p.x === laid.parts[i].x && p.w === laid.parts[i].w);
      if (!same) {
        ctx.clearRect(0, 0, size.w + 1, h);
        for (const p of parts) ctx.fillText(p.s, p.x + p.dx, y);
      } else {
        // The pieces keep their places: only the rooms of the changed ones are
        // painted again (mostly one digit a second, where the whole text made
        // the window's repaint several times larger). A glyph may reach past
        // its room, so each room is widened to whole device pixels EDGE beyond
        // it, cleared, and every piece that may reach into it drawn again in
        // order, clipped to it: the pixels come out as a whole repaint's.
        for (let i = 0; i < parts.length; i++) {
          if (parts[i].s === laid.parts[i].s) continue;
          const left = Math.floor((parts[i].x - EDGE) * ratio) / ratio;
          const right = Math.ceil((parts[i].x + parts[i].w + EDGE) * ratio) / ratio;
          ctx.save();
          ctx.beginPath();
          ctx.rect(left, 0, right - left, h);
          ctx.clip();
          ctx.clearRect(left, 0, right - left, h);
          for (const p of parts) if (p.x - EDGE < right && p.x + p.w + EDGE > left) ctx.fillText(p.s, p.x + p.dx, y);
          ctx.restore();
        }
      }
      laid = { size, ratio, parts };
    }

    // A box shown, resized or moved to another screen is painted again at once,
    // not at the next change (a disconnected clock has none).
    const again = () => {
      size = null;
      if (drawn !== null) paint();
    };
    if (window.ResizeObserver) new ResizeObserver(again).observe(box);
    (function watchRatio() {
      if (!window.matchMedia) return;
      const q = window.matchMedia('(resolution: ' + (window.devicePixelRatio || 1) + 'dppx)');
      const changed = () => {
        q.removeEventListener('change', changed);
        again();
        watchRatio();
      };
      q.addEventListener('change', changed);
    })();

    function show(text) {
      if (text === drawn) return;
      drawn = text;
      box.setAttribute('aria-label', text);
      paint();
    }

    return { show };
  }

  function create(page, own) {
    const $ = page.$;
    // Looked up at each call, like every part's calls of the bridge, so that a
    // test can watch them on page.invoke.
    const invoke = (cmd, args) => page.invoke(cmd, args);
    // The painted clock and traffic line, made at their first use: the page is parsed by then.
    let clock = null;
    let traffic = null;
    const showClock = (text) => (clock || (clock = paintedText($('timer'), { shaped: true }))).show(text);
    const showTraffic = (text) => (traffic || (traffic = paintedText($('traffic'), { centred: true }))).show(text);

    // `state` is 'off', 'busy', 'on' or 'stopping' (shown as such, kept as 'busy').
    function setConn(state) {
      const look = CONN_LOOK[state];
      if (state === 'stopping') state = 'busy';
      own.conn = state;
      const power = $('power');
      power.className = 'power ' + state;
      power.title = look.title;
      $('state').textContent = look.text;
      $('state').classList.toggle('on', state === 'on');
      $('live').classList.toggle('on', state === 'on');
      tide();
      keepTimers(false);
      if (state !== 'on') {
        showClock('00:00:00');
        showTraffic(F.trafficText(0, 0));
        pendingTraffic = '';
        own.autoNow = '';
      }
      page.servers.render();
    }

    // The water of the power button while connected: a step of 1/24 of its
    // wave with every other tick of the clock (a full swell in 48 s) looks
    // like slow water and shares the clock's repaint, where a running CSS
    // animation redraws the button at the full frame rate for as long as the
    // window is open. A step widens that repaint from the clock's changed
    // digit to half the button: on the ticks between, the repaint stays small.
    // It stands still while the window is hidden or not focused, and under
    // reduced motion.
    const TIDE_STEPS = 24;
    const TIDE_TICKS = 2;
    const stillMotion = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : { matches: false };
    let tideOn = false;
    let tideStep = 0;
    let tideTicks = 0;

    function tideStepOnce() {
      if (++tideTicks % TIDE_TICKS) return;
      tideStep = (tideStep + 1) % TIDE_STEPS;
      $('power').firstElementChild.style.transform = 'translateX(' + ((-50 * tideStep) / TIDE_STEPS).toFixed(3) + '%)';
    }

    function tide() {
      tideOn = own.conn === 'on' && !document.hidden && document.hasFocus() && !stillMotion.matches;
    }

    function config() {
      return BolkSub.buildConfig(page.state.subscription.sub.servers, {
        mode: own.mode,
        selected: page.state.choice.selected,
        ruDirect: page.state.prefs.ruDirect,
      });
    }

    // Starts the core in the current mode; true once it runs. A failure is shown
    // with the core's own words, which stay until the user closes them.
    async function connect() {
      if (!page.subscription.servers().length) {
        page.toast('Сначала добавьте подписку', true);
        return false;
      }
      // A kept message of an earlier failure would outlive the attempt it was about.
      page.hideToast(true);
      setConn('busy');
      const failure = await start();
      if (failure !== null) {
        setConn('off');
        page.toast('Не удалось подключиться.\n' + failure, true, true);
        return false;
      }
      started();
      return true;
    }

    // The core's start; null when it runs, else the reason. At 20,000
    // servers building the configuration takes some 15 ms, making it text 40
    // to 100 ms, and the bridge's message of that text and handing it over
    // 60 to 140 ms each: each gets a task of its own (see configText and the
    // bridge).
    async function start() {
      try {
        const tun = own.mode === 'tun';
        const text = await configText(config());
        await nextTask();
        await invoke('connect', { config: text, tun });
        return null;
      } catch (e) {
        return F.errText(e);
      }
    }

    // The configuration's text, its outbounds made text OUTBOUND_SLICE per
    // task and put in place in one join: a text glued piece by piece is
    // copied whole again where the bridge reads it, which made that task 30
    // to 70 ms longer. Exactly JSON.stringify(doc).
    async function configText(doc) {
      const outbounds = doc.outbounds;
      const parts = [];
      for (let i = 0; i < outbounds.length; i += OUTBOUND_SLICE) {
        await nextTask();
        if (parts.length) parts.push(',');
        parts.push(JSON.stringify(outbounds.slice(i, i + OUTBOUND_SLICE)).slice(1, -1));
      }
      await nextTask();
      const shell = {};
      for (const key of Object.keys(doc)) shell[key] = key === 'outbounds' ? OUTBOUNDS_MARK : doc[key];
      const text = JSON.stringify(shell);
      const token = JSON.stringify(OUTBOUNDS_MARK);
      const at = text.indexOf(token);
      // Never so while the shell holds no text of a server; should a mark
      // ever be found twice, the text is made whole.
      if (at < 0 || text.indexOf(token, at + 1) >= 0) return JSON.stringify(doc);
      return [text.slice(0, at), '['].concat(parts, [']', text.slice(at + token.length)]).join('');
    }

    function nextTask() {
      return new Promise((resolve) => setTimeout(resolve, 0));
    }

    function started() {
      own.since = Date.now();
      setConn('on');
      sendChoice();
      setTimeout(refreshAutoNow, 2500);
      // A first delay test once the core has settled; pingAll does nothing
      // while another test runs or after the connection ended.
      setTimeout(page.servers.pingAll, 3000);
    }

    // A mode switch while connected. When the new mode cannot start (a core
    // without the rights for "Весь трафик") the user is not left disconnected:
    // the mode that worked comes back and connects again.
    async function switchMode(from) {
      if (own.conn !== 'on') return;
      setConn('busy');
      const failure = await start();
      if (failure === null) {
        started();
        return;
      }
      const to = own.mode;
      setMode(from);
      const back = await start();
      if (back === null) started();
      else setConn('off');
      page.toast(
        'Не удалось включить режим «' + MODE_NAME[to] + '».\n' + failure + '\n\n' +
          (back === null
            ? 'VPN снова работает в режиме «' + MODE_NAME[from] + '».'
            : 'Не удалось вернуть режим «' + MODE_NAME[from] + '»:\n' + back),
        true,
        true,
      );
    }

    // The core keeps the last live switch in its cache file, and at its next start
    // that kept choice beats the configuration's default: a server picked while
    // disconnected would be ignored. So every new core is told the choice once.
    // A failure changes nothing the user could act on.
    function sendChoice() {
      const name = page.state.choice.selected;
      invoke('clash', { method: 'PUT', path: '/proxies/proxy', body: JSON.stringify({ name }) }).catch(() => {});
    }

    async function disconnect() {
      setConn('stopping');
      try {
        await invoke('disconnect');
      } catch {
        /* the status poll finds a core that still runs */
      }
      setConn('off');
    }

    // The power button and the tray's menu item.
    function toggle() {
      if (own.conn === 'busy') return;
      if (own.conn === 'on') disconnect();
      else connect();
    }

    // A running core takes a changed configuration by a new start.
    async function reconnect() {
      if (own.conn !== 'on') return;
      await connect();
    }

    // A core left running by the page before (a reload) counts as connected from now.
    async function adoptRunning() {
      try {
        const status = await invoke('status');
        if (status && status.running === true) {
          own.since = Date.now();
          setConn('on');
        }
      } catch {
        /* the status poll asks again */
      }
    }

    function renderMode() {
      for (const b of $('mode').querySelectorAll('[data-m]')) b.classList.toggle('on', b.dataset.m === own.mode);
      $('mode-hint').textContent =
        own.mode === 'tun'
          ? TUN_HINT[page.platform] || TUN_HINT.windows
          : 'Браузер, Telegram и большинство программ. Пароль не нужен.';
      const way = $('tun-way');
      if (way) way.textContent = TUN_WAY[page.platform] || TUN_WAY.windows;
    }

    function setMode(mode) {
      own.mode = mode;
      page.store.set('mode', own.mode);
      renderMode();
    }

    // Nothing while a connect or disconnect runs: the switch would race it.
    function pickMode(e) {
      const b = e.target.closest('[data-m]');
      if (!b || b.dataset.m === own.mode || own.conn === 'busy') return;
      const from = own.mode;
      setMode(b.dataset.m);
      switchMode(from);
    }

    // Only the clock's text changes, and only when a second has passed: a
    // window nobody sees gets its clock set right when it is shown again.
    // The traffic figures wait for it too, so that a second costs one repaint.
    let pendingTraffic = '';
    function tickClock() {
      if (own.conn !== 'on' || document.hidden) return;
      const text = F.clockText((Date.now() - own.since) / 1000);
      showClock(text);
      if (pendingTraffic) showTraffic(pendingTraffic);
      pendingTraffic = '';
      if (tideOn) tideStepOnce();
    }

    // The core ended without being asked (the native supervisor's event or a
    // status answer): say so once, whichever of the two comes first.
    function coreGone() {
      if (own.conn !== 'on') return;
      setConn('off');
      page.toast('VPN отключился. Подробности в журнале (Настройки).', true);
    }

    // The core's state: a core that ended is reported, one started beside the
    // page (a reload, a second window) is adopted.
    async function pollStatus() {
      if (own.conn === 'busy') return;
      let status;
      try {
        status = await invoke('status');
      } catch {
        return;
      }
      if (own.conn === 'busy') return;
      const running = !!(status && status.running === true);
      if (own.conn === 'on' && !running) coreGone();
      else if (own.conn === 'off' && running) {
        own.since = Date.now();
        setConn('on');
      }
    }

    async function pollTraffic() {
      if (own.conn !== 'on' || document.hidden) return;
      const since = own.since;
      let totals;
      try {
        totals = JSON.parse(await invoke('clash', { method: 'GET', path: '/connections' }));
      } catch {
        return;
      }
      // Totals that arrive after the connection ended or was restarted belong to
      // a core that is gone: they would overwrite the reset figures.
      if (own.conn !== 'on' || own.since !== since) return;
      const t = totals || {};
      pendingTraffic = F.trafficText(t.downloadTotal, t.uploadTotal);
    }

    async function refreshAutoNow() {
      if (own.conn !== 'on' || page.state.choice.selected !== 'auto') return;
      let group;
      try {
        group = JSON.parse(await invoke('clash', { method: 'GET', path: '/proxies/auto' }));
      } catch {
        return;
      }
      const now = group && typeof group.now === 'string' ? group.now : '';
      // Asked every 30 s; the lists are drawn again only when the choice moved.
      if (now === own.autoNow) return;
      own.autoNow = now;
      page.servers.render();
    }

    // What runs when: the native side tells the page at once of a core that
    // ended on its own ("core-exit") and of every core started ("core-start":
    // one the page did not start itself, a connect from elsewhere, is adopted
    // after a status question confirms it runs). A status question every
    // 60 s, shown or hidden, is the backstop for a lost event (each question
    // wakes the web process and its collector: at 10 s some 0.2 % of a core
    // for nothing), and the window shown again asks at once. While connected
    // and shown: the clock each second (its changed digits, with the traffic
    // totals and, every other second, the water's step: one repaint), the
    // traffic question every 2 s, the automatic group's choice every 30 s (the
    // lists redrawn only when it moved). Disconnected or hidden, none of these
    // runs: an empty timer each second woke the web process for nothing, some
    // 0.1 to 0.2 % of a core. Showing the window again brings clock and
    // traffic up to date at once.
    const STATUS_MS = 60000;
    const TRAFFIC_MS = 2000;
    const AUTO_MS = 30000;
    let shownTimers = [];

    // Starts the connected window's timers when they should run and do not
    // (clock and traffic brought up to date at once), stops them when they
    // should not; `fresh` (the window shown again) starts them anew.
    function keepTimers(fresh) {
      const want = own.conn === 'on' && !document.hidden;
      if (want && shownTimers.length && !fresh) return;
      for (const t of shownTimers) clearInterval(t);
      shownTimers = [];
      if (!want) return;
      tickClock();
      pollTraffic();
      shownTimers = [setInterval(tickClock, 1000), setInterval(pollTraffic, TRAFFIC_MS), setInterval(refreshAutoNow, AUTO_MS)];
    }

    let statusTimer = 0;
    function keepStatusPoll() {
      clearInterval(statusTimer);
      statusTimer = setInterval(pollStatus, STATUS_MS);
    }

    function whenShown() {
      keepStatusPoll();
      if (!document.hidden) pollStatus();
      keepTimers(true);
    }

    function startPolling() {
      keepStatusPoll();
      document.addEventListener('visibilitychange', whenShown);
      document.addEventListener('visibilitychange', tide);
      window.addEventListener('focus', tide);
      window.addEventListener('blur', tide);
      if (stillMotion.addEventListener) stillMotion.addEventListener('change', tide);
      keepTimers(true);
      page.listen('core-exit', coreGone).catch(() => {
        /* without the event the status question reports the death */
      });
      page.listen('core-start', pollStatus).catch(() => {
        /* without the event the status question finds the core */
      });
    }

    function bind() {
      $('power').addEventListener('click', toggle);
      $('mode').addEventListener('click', pickMode);
    }

    return {
      bind,
      config,
      configText,
      setConn,
      connect,
      disconnect,
      toggle,
      reconnect,
      adoptRunning,
      renderMode,
      refreshAutoNow,
      pollStatus,
      tideRunning: () => tideOn,
      startPolling,
    };
  }

  return Object.freeze({ create });
})();
