// Server lists, facts, live switching and the delay test: the connection
// view's list, the servers table, the facts under the power button, the choice
// of server and the delay test of every server through the control API.
//
// Plain browser script, loaded after subscription.js; it publishes one global,
// BolkServers, whose create(page, own) gives the part's functions. It owns
// `own` = { selected: the chosen tag or 'auto', pings: Map tag -> delay (a
// Map, since tags are outside text, "__proto__" included) } and reads the rest
// of page.state. Its own calls of render and of the frame scheduler go through
// the returned object and page.frames, so that a benchmark can time them.
var BolkServers = (function () {
  'use strict';

  const F = BolkFormat;

  // Rows go into chunks of CHUNK_ROWS, and chunks into blocks of BLOCK_CHUNKS.
  // Only the chunks near the visible part of their list hold rows; a chunk away
  // from it ("far") is an empty box of the exact height of its rows, since rows
  // and group titles have fixed heights, and gets its rows, made from the state
  // of the moment, when it comes near. A block away from the visible part holds
  // not even its chunks: it is one empty box of their height, and gets them when
  // it comes near. The first block of a list always holds its chunks, and its
  // first chunk its rows. So a list of any length costs the webview a few dozen
  // rows, a few chunks and one box per 400 servers: keeping every row in the
  // document, even unrendered, cost the web process some 130 MiB and a 150-220
  // ms style pass on every view switch at 20,000 servers, and a box per 50
  // servers left 800 boxes to lay out on a view's first showing and for the
  // visibility observer to check every frame. A chunk is a screen's worth of
  // rows: the first one is laid out in the frame that first shows its view,
  // and 50 rows there, where the connection view's list shows five, made half
  // of that frame's layout.
  const CHUNK_ROWS = 20; // as --rows of .chunk in index.html
  const BLOCK_CHUNKS = 20; // --rows of .block is CHUNK_ROWS * BLOCK_CHUNKS
  // Blocks added per frame while a list is built, and servers sorted into the
  // table's groups per frame: a few milliseconds each.
  const BLOCKS_PER_SLICE = 25;
  const CLASSIFY_SLICE = 2500;
  // How far beyond the visible part of a list its chunks hold rows.
  const NEAR = '800px 0px';

  // Delay requests of one test that wait for their answer at a time. The native
  // side asks the core 64 at a time and queues the rest in order, so a wider
  // window finishes no sooner; it only holds memory on both sides (some 5 KiB
  // a waiting request: 20,000 at once cost the program over 100 MiB), and the
  // longer a request waits, the likelier its objects outlive the engine's young
  // collections and stay until a full one. 100 finished 20,000 servers in the
  // same 100 s as 200, with half the wait.
  const PING_WINDOW = 100;
  const LANES_PER_TASK = 50;

  function create(page, own) {
    const $ = page.$;
    const conn = page.state.connection;
    const subscription = page.state.subscription;

    // flagOf, cleanName and isRussian are pure and run over every tag of a list
    // that may hold a thousand servers: their results are kept per tag.
    const names = new Map();
    function nameOf(tag) {
      let n = names.get(tag);
      if (!n) {
        if (names.size > 20000) names.clear();
        n = { flag: BolkSub.flagOf(tag), clean: BolkSub.cleanName(tag), ru: BolkSub.isRussian(tag) };
        names.set(tag, n);
      }
      return n;
    }

    let pingRunning = false;
    // Tags asked for in the running delay test and not answered yet: their rows
    // say they are being measured.
    let measuring = new Set();

    // The rows of both lists are markup made from the state. The chunks are
    // made anew only when the server list itself changes (a new subscription),
    // a slice per frame; every other redraw (state, choice, delays, the
    // automatic server) patches the drawn rows in place to exactly what a
    // rebuild would give, so a delay test touches only the cells that changed.
    const lists = { servers: null, build: 0, timer: 0 };
    // The blocks ({ el, box: the list, items, rowHtml, pingIndex, chunks: the
    // chunks while open or null, list: the server list they show }), the chunks
    // ({ el, items, block, refs: the drawn rows or null, live: its block still
    // open }), the chunks that hold rows and, per tag, the drawn rows that show
    // it: a redraw costs what is drawn, not the length of the list.
    const blockOf = new WeakMap();
    const chunkOf = new WeakMap();
    let drawn = new Set();
    let rowsOf = new Map();

    // The automatic group's current server, only while the choice is "Авто": a
    // server chosen by hand ends the group's part, and its last answer goes stale.
    function autoNow() {
      return own.selected === 'auto' ? conn.autoNow : '';
    }

    function autoLine() {
      return autoNow() ? 'сейчас: ' + nameOf(autoNow()).clean : 'самый быстрый за рубежом';
    }

    function rowClass(tag) {
      return tag === own.selected ? 'item on' : 'item';
    }

    function pingCellClass(d) {
      const c = F.pingClass(d);
      return c ? 'ping ' + c : 'ping';
    }

    function pingLook(tag) {
      if (measuring.has(tag)) return { txt: '…', pc: 'ping wait' };
      const d = own.pings.get(tag);
      return { txt: F.pingTxt(d), pc: pingCellClass(d) };
    }

    function pingCell(tag) {
      const look = pingLook(tag);
      return '<span class="' + look.pc + '">' + look.txt + '</span>';
    }

    function homeRow(s) {
      const n = nameOf(s.tag);
      return (
        '<button class="' + rowClass(s.tag) + '" data-tag="' + F.esc(s.tag) + '">' +
        '<span class="flag">' + n.flag + '</span>' +
        '<span class="nm"><b title="' + F.esc(n.clean) + '">' + F.esc(n.clean) + '</b><span>' + (n.ru ? 'для российских сайтов' : 'за рубежом') + '</span></span>' +
        pingCell(s.tag) + '<span class="dot"></span></button>'
      );
    }

    function tableRow(s) {
      const n = nameOf(s.tag);
      const proto = String(s.type == null ? '' : s.type).toUpperCase();
      return (
        '<button class="' + rowClass(s.tag) + '" data-tag="' + F.esc(s.tag) + '">' +
        '<span class="flag">' + n.flag + '</span>' +
        '<span class="nm"><b title="' + F.esc(n.clean) + '">' + F.esc(n.clean) + '</b></span>' +
        '<span class="proto" title="' + F.esc(proto) + '">' + F.esc(proto) + '</span>' +
        '<span class="host" title="' + F.esc(s.host) + '">' + F.esc(s.host) + '</span>' +
        pingCell(s.tag) + '<span class="dot"></span></button>'
      );
    }

    function homeHead() {
      return (
        '<div class="lh"><span class="cap">Сервер</span>' +
        '<button class="btn s" data-act="ping"' + (conn.conn === 'on' && !pingRunning ? '' : ' disabled') + '>Пинг</button></div>' +
        '<button class="' + rowClass('auto') + '" data-tag="auto">' +
        '<span class="flag">' + (autoNow() ? nameOf(autoNow()).flag : '⚡') + '</span>' +
        '<span class="nm"><b>Авто</b><span>' + F.esc(autoLine()) + '</span></span>' +
        '<span class="ping"></span><span class="dot"></span></button>'
      );
    }

    function tableHead() {
      return (
        '<div class="th"><span></span><span>Сервер</span><span>Протокол</span>' +
        '<span class="hh">Адрес</span><span class="r">Пинг</span><span></span></div>' +
        '<button class="' + rowClass('auto') + '" data-tag="auto"><span class="flag">⚡</span>' +
        '<span class="nm"><b>Авто</b></span><span class="proto">ЛУЧШИЙ</span>' +
        '<span class="host">' + F.esc(autoLine()) + '</span><span class="ping"></span><span class="dot"></span></button>'
      );
    }

    // What a rebuilt row shows for the parts that change without a rebuild.
    function patchRow(ref) {
      const cls = rowClass(ref.tag);
      if (ref.cls !== cls) ref.el.className = ref.cls = cls;
      const { txt, pc } = pingLook(ref.tag);
      if (ref.txt !== txt) ref.ping.textContent = ref.txt = txt;
      if (ref.pc !== pc) ref.ping.className = ref.pc = pc;
    }

    function rowRef(el, tag, pingIndex) {
      const ping = el.children[pingIndex];
      return { el, tag, ping, cls: el.className, txt: ping.textContent, pc: ping.className };
    }

    // One observer per list, on the box the list scrolls in: the work area for
    // the table, the list's own box for the connection view's list. It watches
    // the blocks and the chunks of the open blocks.
    const watchers = new Map();

    function watcherOf(box) {
      let w = watchers.get(box.id);
      if (!w) {
        const root = box.id === 'home-list' ? box : $('main');
        w = new IntersectionObserver(
          (entries) => {
            for (const e of entries) {
              const block = blockOf.get(e.target);
              // Entries of a list replaced since, or of a chunk whose block has
              // closed since, are left alone.
              if (block) {
                if (block.list !== lists.servers) continue;
                if (e.isIntersecting) openBlock(block, e);
                else closeBlock(block);
                continue;
              }
              const chunk = chunkOf.get(e.target);
              if (!chunk || !chunk.live || chunk.block.list !== lists.servers) continue;
              if (e.isIntersecting) drawChunk(chunk);
              else undrawChunk(chunk);
            }
          },
          { root, rootMargin: NEAR },
        );
        watchers.set(box.id, w);
      }
      return w;
    }

    function drawChunk(chunk) {
      if (chunk.refs) return;
      const block = chunk.block;
      let html = '';
      for (const x of chunk.items) html += typeof x === 'string' ? '<div class="grp">' + x + '</div>' : block.rowHtml(x);
      chunk.el.innerHTML = html;
      chunk.el.classList.remove('far');
      chunk.refs = [];
      let k = 0;
      for (const row of chunk.el.children) {
        if (!row.classList.contains('item')) continue;
        while (typeof chunk.items[k] === 'string') k++;
        const ref = rowRef(row, chunk.items[k++].tag, block.pingIndex);
        chunk.refs.push(ref);
        const seen = rowsOf.get(ref.tag);
        if (seen) seen.push(ref);
        else rowsOf.set(ref.tag, [ref]);
      }
      drawn.add(chunk);
    }

    function undrawChunk(chunk) {
      if (!chunk.refs) return;
      for (const ref of chunk.refs) {
        const seen = rowsOf.get(ref.tag);
        if (seen.length === 1) rowsOf.delete(ref.tag);
        else seen.splice(seen.indexOf(ref), 1);
      }
      chunk.refs = null;
      drawn.delete(chunk);
      chunk.el.classList.add('far');
      chunk.el.textContent = '';
    }

    function groupsIn(items) {
      let n = 0;
      for (const x of items) if (typeof x === 'string') n++;
      return n;
    }

    // An empty box of the height of `items` takes it from the style sheet when
    // it is a full chunk of rows: siblings without a style of their own share
    // one resolved style, which halves the cost of showing a view of a long list.
    function setHeight(el, items, full) {
      const grps = groupsIn(items);
      if (grps || items.length !== full) {
        el.style.setProperty('--rows', String(items.length - grps));
        el.style.setProperty('--grps', String(grps));
      }
    }

    // A block come near gets its chunks, and those of them near the visible
    // part get their rows at once, from the block's place that `e` gives (the
    // observer would say so only a frame later, which shows as empty rows when
    // the list is scrolled far in one move). Without `e` only the first chunk
    // gets its rows, for good.
    function openBlock(block, e) {
      if (block.chunks) return;
      const parts = [];
      for (let i = 0; i < block.items.length; i += CHUNK_ROWS) parts.push(block.items.slice(i, i + CHUNK_ROWS));
      block.el.innerHTML = '<div class="chunk far"></div>'.repeat(parts.length);
      block.el.classList.remove('far');
      block.chunks = [];
      const w = watcherOf(block.box);
      let el = block.el.firstElementChild;
      let top = e ? e.boundingClientRect.top : 0;
      let rowH = 0;
      let grpH = 0;
      if (e) {
        const css = getComputedStyle(block.box);
        rowH = parseFloat(css.getPropertyValue('--rowh')) || 0;
        grpH = parseFloat(css.getPropertyValue('--grph')) || 0;
      }
      for (const items of parts) {
        setHeight(el, items, CHUNK_ROWS);
        const chunk = { el, items, block, refs: null, live: true };
        chunkOf.set(el, chunk);
        block.chunks.push(chunk);
        const grps = groupsIn(items);
        const bottom = top + (items.length - grps) * rowH + grps * grpH;
        if (!e && block.chunks.length === 1) {
          // The first chunk of a list: drawn for good, never watched.
          drawChunk(chunk);
        } else {
          w.observe(el);
          if (e && e.rootBounds && bottom >= e.rootBounds.top && top <= e.rootBounds.bottom) drawChunk(chunk);
        }
        top = bottom;
        el = el.nextElementSibling;
      }
    }

    function closeBlock(block) {
      if (!block.chunks) return;
      const w = watcherOf(block.box);
      for (const chunk of block.chunks) {
        undrawChunk(chunk);
        chunk.live = false;
        w.unobserve(chunk.el);
      }
      block.chunks = null;
      block.el.classList.add('far');
      block.el.textContent = '';
    }

    // Appends the blocks of `items` (servers and group titles) from `from`,
    // at most `count` of them; returns where the next call goes on. The
    // first block of a list opens at once with its first chunk's rows, so the
    // top of a freshly shown view never flashes.
    function appendBlocks(box, items, from, count, rowHtml, pingIndex) {
      const size = CHUNK_ROWS * BLOCK_CHUNKS;
      const to = Math.min(items.length, from + count * size);
      const made = [];
      for (let i = from; i < to; i += size) made.push(items.slice(i, i + size));
      box.insertAdjacentHTML('beforeend', '<div class="block far"></div>'.repeat(made.length));
      const w = watcherOf(box);
      let el = box.lastElementChild;
      for (let i = made.length - 1; i >= 0; i--, el = el.previousElementSibling) {
        setHeight(el, made[i], size);
        const block = { el, box, items: made[i], rowHtml, pingIndex, chunks: null, list: lists.servers };
        blockOf.set(el, block);
        // The first block stays open, as its first chunk keeps its rows.
        if (from === 0 && i === 0) openBlock(block, null);
        else w.observe(el);
      }
      return to;
    }

    // The drawn rows of the given tags.
    function patchTags(tags) {
      for (const tag of tags) {
        const rows = rowsOf.get(tag);
        if (rows) for (const ref of rows) patchRow(ref);
      }
    }

    function buildLists(list) {
      if (lists.build) page.frames.cancel(lists.build);
      clearTimeout(lists.timer);
      lists.build = 0;
      lists.timer = 0;
      for (const w of watchers.values()) w.disconnect();
      lists.servers = list;
      drawn = new Set();
      rowsOf = new Map();
      $('home-list').innerHTML = homeHead();
      $('srv-list').innerHTML = tableHead();

      // The table groups foreign servers before Russian ones, each group under
      // its title and in the order of the subscription. Sorting a server needs
      // its name's facts (some 5 µs a server), so the servers are sorted
      // CLASSIFY_SLICE a frame beside the home list's blocks, and the table's
      // blocks follow once every server is sorted. The first slice of a long
      // list makes only the home list, which the view being shown needs in its
      // first frame; a short one is made whole at once.
      // Each further slice runs as a task of its own just after a frame, not
      // inside the frame's own callbacks, where its time would add to the
      // style, layout and painting of that frame: a start with 20,000 servers
      // showed the home view in one stall of 120-150 ms that way.
      const foreign = [];
      const russian = [];
      let tableItems = null;
      let c = 0;
      let h = 0;
      let t = 0;
      let first = list.length > CLASSIFY_SLICE;
      const slice = () => {
        lists.timer = 0;
        h = appendBlocks($('home-list'), list, h, BLOCKS_PER_SLICE, homeRow, 2);
        if (first) first = false;
        else if (!tableItems) {
          for (const end = Math.min(list.length, c + CLASSIFY_SLICE); c < end; c++) {
            const s = list[c];
            (nameOf(s.tag).ru ? russian : foreign).push(s);
          }
          // concat, not push(...): a spread of 40,000 arguments can overflow the stack.
          if (c === list.length) {
            tableItems = [].concat(foreign.length ? ['За рубежом'] : [], foreign, russian.length ? ['Россия'] : [], russian);
          }
        }
        if (tableItems) t = appendBlocks($('srv-list'), tableItems, t, BLOCKS_PER_SLICE, tableRow, 4);
        if (h < list.length || !tableItems || t < tableItems.length) {
          lists.build = page.frames.next(() => {
            lists.timer = setTimeout(slice, 0);
          });
        } else lists.build = 0;
      };
      slice();
    }

    function patchLists() {
      const on = conn.conn === 'on';
      const home = $('home-list');
      const pingBtn = home.querySelector('[data-act="ping"]');
      if (pingBtn) pingBtn.disabled = !on || pingRunning;
      const line = autoLine();
      const homeAuto = home.querySelector('.item[data-tag="auto"]');
      if (homeAuto) {
        homeAuto.className = rowClass('auto');
        homeAuto.children[0].textContent = autoNow() ? nameOf(autoNow()).flag : '⚡';
        homeAuto.children[1].children[1].textContent = line;
      }
      const tableAuto = $('srv-list').querySelector('.item[data-tag="auto"]');
      if (tableAuto) {
        tableAuto.className = rowClass('auto');
        tableAuto.children[3].textContent = line;
      }
      for (const chunk of drawn) for (const ref of chunk.refs) patchRow(ref);
    }

    // Both lists, the facts and the delay-test button, for the current state.
    function render() {
      cancelQueuedRender();
      const list = page.subscription.servers();
      if (lists.servers !== list) buildLists(list);
      else patchLists();

      const on = conn.conn === 'on';
      $('ping-note').hidden = on;
      renderFacts();
      $('ping-all').disabled = !on || pingRunning;
      const sub = subscription.sub;
      const skipped = sub && Array.isArray(sub.skipped) ? sub.skipped : [];
      $('skipped').hidden = !skipped.length;
      $('skipped').textContent = skipped.length ? 'Не поддерживаются этим приложением: ' + skipped.join(', ') : '';
    }

    // Delay answers arrive one by one, up to tens of thousands within a few
    // seconds: the rows they concern are patched together, once per frame.
    let renderQueued = 0;
    let answered = new Set();
    function queueAnswer(tag) {
      answered.add(tag);
      if (!renderQueued) renderQueued = page.frames.next(drawAnswers);
    }

    function drawAnswers() {
      renderQueued = 0;
      const tags = answered;
      answered = new Set();
      patchTags(tags);
      renderFacts();
    }

    // A full render patches every row, the answered ones included.
    function cancelQueuedRender() {
      page.frames.cancel(renderQueued);
      renderQueued = 0;
      answered.clear();
    }

    function renderFacts() {
      const tag = own.selected === 'auto' ? conn.autoNow : own.selected;
      const found = tag ? page.subscription.servers().find((s) => s.tag === tag) : undefined;
      const n = found ? nameOf(found.tag) : null;
      const srv = $('f-srv');
      srv.textContent = found ? n.flag + ' ' + n.clean : own.selected === 'auto' ? '⚡ Авто' : '—';
      srv.title = found ? n.clean : '';
      $('f-proto').textContent = found ? F.PROTO[found.type] || String(found.type) : '—';
      const d = found && conn.conn === 'on' ? own.pings.get(found.tag) : undefined;
      const ping = $('f-ping');
      ping.textContent = found && conn.conn === 'on' ? F.pingTxt(d) : '—';
      ping.className = F.pingClass(d);
    }

    // A click in either list: the home list's "Пинг" starts the delay test, a row
    // picks its server (switched live while connected).
    async function pickServer(e) {
      if (e.target.closest('[data-act="ping"]')) {
        pingAll();
        return;
      }
      const row = e.target.closest('.item[data-tag]');
      if (!row || !e.currentTarget.contains(row)) return;
      own.selected = row.dataset.tag;
      page.store.set('selected', own.selected);
      api.render();
      if (conn.conn !== 'on') return;
      try {
        await page.invoke('clash', { method: 'PUT', path: '/proxies/proxy', body: JSON.stringify({ name: own.selected }) });
      } catch (err) {
        page.toast('Не удалось переключить: ' + F.errText(err), true, true);
        return;
      }
      page.toast('Сервер переключён');
      setTimeout(page.connection.refreshAutoNow, 1500);
    }

    // A new server list keeps the choice only when the chosen server is still in it.
    function keepChoice(list) {
      if (own.selected !== 'auto' && !list.some((s) => s.tag === own.selected)) {
        own.selected = 'auto';
        page.store.set('selected', 'auto');
      }
    }

    function forgetChoice() {
      page.store.del('selected');
      own.selected = 'auto';
    }

    // The delay test of every server; nothing while disconnected or while a test
    // runs (the button "Проверить пинг" is disabled then).
    async function pingAll() {
      if (pingRunning || conn.conn !== 'on' || !subscription.sub) return;
      const list = page.subscription.servers();
      const testUrl = BolkSub.TEST_URL;
      pingRunning = true;
      showPinging(true);
      measuring = new Set(list.map((s) => s.tag));
      api.render();
      const measure = async (s) => {
        let delay = -1;
        try {
          delay = F.delayOf(await page.invoke('clash', { method: 'GET', path: F.delayPath(s.tag, testUrl) }));
        } catch {
          /* no answer */
        }
        own.pings.set(s.tag, delay);
        measuring.delete(s.tag);
        queueAnswer(s.tag);
      };
      // Each lane sends its next request when its last one is answered.
      let next = 0;
      const lane = async () => {
        while (next < list.length) await measure(list[next++]);
      };
      // The lanes start LANES_PER_TASK a task: the first request of each crosses
      // the bridge in the task that starts it, and 200 of them in one task with
      // 20,000 rows to mark kept the page from answering for over 100 ms.
      const lanes = [];
      for (let i = 0; i < Math.min(PING_WINDOW, list.length); i++) {
        if (i && i % LANES_PER_TASK === 0) await new Promise((r) => setTimeout(r, 0));
        lanes.push(lane());
      }
      await Promise.all(lanes);
      measuring.clear();
      pingRunning = false;
      showPinging(false);
      api.render();
    }

    // Both delay-test buttons say that a test runs and take no click meanwhile.
    function showPinging(running) {
      const all = $('ping-all');
      all.disabled = running || conn.conn !== 'on';
      all.classList.toggle('work', running);
      all.textContent = running ? 'Измеряю…' : 'Проверить пинг';
      const home = $('home-list').querySelector('[data-act="ping"]');
      if (home) home.disabled = running || conn.conn !== 'on';
    }

    function bind() {
      $('home-list').addEventListener('click', pickServer);
      $('srv-list').addEventListener('click', pickServer);
      $('ping-all').addEventListener('click', pingAll);
    }

    const api = { bind, render, pingAll, keepChoice, forgetChoice, lists };
    return api;
  }

  return Object.freeze({ create });
})();
