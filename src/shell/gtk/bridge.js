// Injected into the window's page before any of its own scripts: the page's one road to the
// native side. Every call goes through the webview's message channel "bolk" as JSON text and
// comes back as JSON text {ok, value} or {ok, error}, so that a refusal reaches the page as the
// plain error text. Injected into the top frame only; every message carries the key that the
// native side put in place of the placeholder below for this run, and messages without it (from
// a frame, or posted past this script) are refused, so only this script's calls are answered.
(function () {
  'use strict';
  if (window.__BOLK__) return;

  const KEY = '__BOLK_BRIDGE_KEY__';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bolk;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // Handing a message of megabytes to the channel is one task of 70-140 ms (a connect with
  // 20,000 servers). Such a message goes out in parts of PART characters, each its own message
  // {key, part: [id, index, count], text} in a task of its own; the native side joins them and
  // answers the call with the last part. Messages made meanwhile wait their turn behind it, so
  // that none overtakes another.
  const LARGE_MESSAGE = 1 << 20;
  const PART = 1 << 18;
  const waiting = [];
  let nextLarge = 1;

  function post(message) {
    if (!waiting.length && message.length < LARGE_MESSAGE) return channel.postMessage(message);
    return new Promise(function (resolve, reject) {
      waiting.push({ message: message, resolve: resolve, reject: reject, parts: null });
      if (waiting.length === 1) setTimeout(drain, 0);
    });
  }

  // Where the message is cut into parts of at most PART characters, never between the two halves
  // of a surrogate pair. Each part is made text only when its turn comes: all of them made at
  // once were a second copy of a message of megabytes, kept until the last part went out, long
  // enough for the engine to keep it until its next full collection.
  function cut(message) {
    const ends = [];
    for (let at = 0; at < message.length; ) {
      let end = Math.min(at + PART, message.length);
      const c = message.charCodeAt(end - 1);
      if (end < message.length && c >= 0xd800 && c <= 0xdbff) end -= 1;
      ends.push(end);
      at = end;
    }
    return { id: nextLarge++, ends: ends, sent: 0 };
  }

  function nextPart(head) {
    const parts = head.parts;
    const index = parts.sent++;
    const text = head.message.slice(index ? parts.ends[index - 1] : 0, parts.ends[index]);
    return JSON.stringify({ key: KEY, part: [parts.id, index, parts.ends.length], text: text });
  }

  // Posts the waiting messages in order: small ones together, a large one a part per task.
  function drain() {
    while (waiting.length) {
      const head = waiting[0];
      let answer;
      try {
        if (head.message.length < LARGE_MESSAGE) {
          waiting.shift();
          answer = channel.postMessage(head.message);
        } else {
          if (!head.parts) head.parts = cut(head.message);
          answer = channel.postMessage(nextPart(head));
          if (head.parts.sent < head.parts.ends.length) {
            // A refused part ends the call with that refusal; the later parts are still sent
            // and refused in turn, so the native side drops the message.
            answer.then(function (text) {
              const a = JSON.parse(text);
              if (!a.ok) head.reject(a.error);
            }, head.reject);
            setTimeout(drain, 0);
            return;
          }
          waiting.shift();
        }
      } catch (e) {
        waiting.shift();
        answer = Promise.reject(e);
      }
      answer.then(head.resolve, head.reject);
      if (head.message.length >= LARGE_MESSAGE && waiting.length) {
        setTimeout(drain, 0);
        return;
      }
    }
  }

  function invoke(cmd, args) {
    if (!channel) return Promise.reject('the native side is not reachable from this page');
    let message;
    try {
      message = JSON.stringify({ key: KEY, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post(message).then(
      function (text) {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      },
      function (e) {
        throw errorText(e);
      }
    );
  }

  // Event handlers by the callback id that the native side hands back on delivery.
  const handlers = new Map();
  let nextHandler = 1;

  function deliver(batch) {
    for (const [handlerId, event] of batch) {
      const handler = handlers.get(handlerId);
      if (!handler) continue;
      try {
        handler(event);
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    }
  }

  const event = Object.freeze({
    listen(name, handler) {
      if (typeof handler !== 'function') return Promise.reject('the event handler must be a function');
      const handlerId = nextHandler++;
      handlers.set(handlerId, handler);
      return invoke('plugin:event|listen', { event: name, handler: handlerId }).then(
        function (eventId) {
          return function unlisten() { return event.unlisten(name, eventId); };
        },
        function (e) {
          handlers.delete(handlerId);
          throw e;
        }
      );
    },
    unlisten(name, eventId) {
      return invoke('plugin:event|unlisten', { event: name, eventId: eventId }).then(function (handlerId) {
        if (typeof handlerId === 'number') handlers.delete(handlerId);
        return null;
      });
    },
    emit(name, payload) {
      return invoke('plugin:event|emit', { event: name, payload: payload === undefined ? null : payload });
    },
  });

  const opener = Object.freeze({
    openUrl(url, openWith) {
      const args = { url: url };
      if (openWith !== undefined) args.with = openWith;
      return invoke('plugin:opener|open_url', args);
    },
  });

  const api = { invoke: invoke, event: event, opener: opener };
  Object.defineProperty(api, '__deliver', { value: deliver });
  Object.defineProperty(window, '__BOLK__', { value: Object.freeze(api), enumerable: false });

  // The drag strip: a double press maximises or restores the window; a single press asks to
  // drag it, which the access list refuses, so the window keeps moving by its title bar only.
  document.addEventListener(
    'mousedown',
    function (e) {
      if (e.button !== 0 || !(e.target instanceof Element)) return;
      if (!e.target.hasAttribute('data-bolk-drag-region')) return;
      e.preventDefault();
      if (e.detail === 2) {
        invoke('plugin:window|internal_toggle_maximize', { label: 'main' }).catch(function () {});
      } else {
        invoke('plugin:window|start_dragging').catch(function () {});
      }
    },
    true
  );
})();
