// The bridge between the page and Korvane's native side: `window.__KORVANE__`, placed before the
// page's own scripts run. Inside the desktop window it talks to WebKitGTK's script message
// handler "korvane" (each message answered by a reply); in a browser reached through the loopback
// host it uses that host's same-origin routes. Contract: docs/page-bridge.md.
//
// Every failure reaches the page as the bare error text, a string, so the page can show it as it
// is: a refused command, a reply that is not JSON, or a lost connection.
(() => {
  'use strict';
  if (window.__KORVANE__) return;

  const NOT_READABLE = 'Korvane sent a reply the page could not read';
  const NOT_REACHABLE = 'Korvane is not responding';
  const UNREADABLE = 'Could not read that file';
  const listeners = new Map();
  const webkit = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvane;

  // Over HTTP every call carries the launch's token in a header. The printed address hands it to
  // the page once, in the fragment of "/#k=TOKEN" (which the browser never sends anywhere); it is
  // kept in this tab's session storage, which belongs to this port alone, so a reload finds it.
  // A cookie would go to every port of 127.0.0.1.
  const TOKEN_KEY = 'korvane-token';
  const TOKEN_HEADER = 'X-Korvane-Token';
  let token = '';
  if (!webkit) {
    const handed = /^#k=([0-9a-f]{16,128})$/.exec(location.hash);
    try {
      if (handed) sessionStorage.setItem(TOKEN_KEY, handed[1]);
      token = handed ? handed[1] : sessionStorage.getItem(TOKEN_KEY) || '';
    } catch {
      token = handed ? handed[1] : '';
    }
    if (handed) history.replaceState(history.state, '', location.pathname + location.search);
  }
  function loopbackHeaders() {
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers[TOKEN_HEADER] = token;
    return headers;
  }

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string' && err.message) return err.message;
    return NOT_REACHABLE;
  }

  function emit(name, payload) {
    for (const handler of listeners.get(name) || []) {
      try {
        handler({ event: name, payload: payload === undefined ? null : payload });
      } catch (err) {
        console.error('event handler failed:', err);
      }
    }
  }

  function parseReply(text) {
    if (text === undefined || text === null || text === '') return null;
    if (typeof text !== 'string') return text;
    try {
      return JSON.parse(text);
    } catch {
      throw NOT_READABLE;
    }
  }

  // Inside the window: one message per call, answered with the result's JSON text or failed with
  // the error text.
  async function postToWebKit(message) {
    let reply;
    try {
      reply = await webkit.postMessage(message);
    } catch (err) {
      throw errorText(err);
    }
    return parseReply(reply);
  }

  // Over HTTP: a POST per call; 2xx carries the result's JSON, anything else the error text.
  async function postToLoopback(path, body) {
    return sendToLoopback(path, JSON.stringify(body === undefined ? {} : body), loopbackHeaders());
  }

  async function sendToLoopback(path, body, headers) {
    let response;
    let text;
    try {
      response = await fetch(path, { method: 'POST', headers, body, credentials: 'same-origin', cache: 'no-store' });
      text = await response.text();
    } catch {
      throw NOT_REACHABLE;
    }
    if (!response.ok) throw text || `${NOT_REACHABLE} (${response.status})`;
    return parseReply(text);
  }

  // Over HTTP: a browser gives the page no file paths, so a file picked in a file input or dropped
  // on the page (a File) goes to the host as its bytes, with its name; the answer is the handle
  // that a media send names in place of a path. A file the browser can no longer read (gone
  // since it was picked) fails with the import's own sentence.
  async function pick(kind, file) {
    if (typeof Blob !== 'function' || !(file instanceof Blob)) throw UNREADABLE;
    const route = kind === 'photo' ? 'photo' : 'file';
    const name = typeof file.name === 'string' ? file.name : '';
    const headers = loopbackHeaders();
    headers['Content-Type'] = 'application/octet-stream';
    try {
      return await sendToLoopback(`/_shell/pick/${route}?name=${encodeURIComponent(name)}`, file, headers);
    } catch (err) {
      if (err === NOT_REACHABLE) {
        const readable = await file.slice(0, 1).arrayBuffer().then(() => true, () => false);
        if (!readable) throw UNREADABLE;
      }
      throw err;
    }
  }

  // Over HTTP: a received photo or file is saved as the browser saves a download, under the cleaned
  // name the host gives it; the window saves through its own dialog instead. The answer is read
  // whole before the browser is handed anything (files are a few megabytes at most), so one the
  // host could not give (its disk answered late, the file is gone, the answer was cut) fails with
  // the host's sentence and leaves no failed download behind. Nothing is shown from this origin:
  // the bytes go to the browser as an attachment, never as a page.
  async function download(id) {
    let response;
    let bytes = null;
    let text = '';
    try {
      response = await fetch('/_shell/download/' + encodeURIComponent(String(id)), { credentials: 'same-origin', cache: 'no-store' });
      if (response.ok) bytes = await response.blob();
      else text = await response.text();
    } catch {
      throw NOT_REACHABLE;
    }
    if (!bytes) throw text || `${NOT_REACHABLE} (${response.status})`;
    const address = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
    const link = document.createElement('a');
    link.href = address;
    link.download = attachmentName(response.headers.get('Content-Disposition'));
    link.rel = 'noopener';
    link.hidden = true;
    (document.body || document.documentElement).appendChild(link);
    link.click();
    link.remove();
    // The browser has taken the bytes once the download starts; a minute leaves it time to.
    setTimeout(() => URL.revokeObjectURL(address), 60000);
  }

  // The name of an attachment: its UTF-8 form (filename*) when it has one, else its plain one.
  function attachmentName(disposition) {
    const text = typeof disposition === 'string' ? disposition : '';
    const utf8 = /filename\*=UTF-8''([^;\s]*)/i.exec(text);
    if (utf8) {
      try {
        return decodeURIComponent(utf8[1]);
      } catch {
        // Falls back to the plain form.
      }
    }
    const plain = /filename="([^"]*)"/i.exec(text);
    return plain ? plain[1] : '';
  }

  function invoke(cmd, args = {}) {
    const name = String(cmd);
    if (webkit) return postToWebKit({ cmd: name, args });
    return postToLoopback('/_shell/invoke/' + encodeURIComponent(name), args);
  }

  function openDialog(kind, options = {}) {
    if (webkit) return postToWebKit({ dialog: kind, options });
    return postToLoopback('/_shell/dialog/' + kind, options);
  }

  function mediaAddress(id, scheme = 'kormedia') {
    const s = String(scheme);
    if (webkit) return `${s}://localhost/${encodeURIComponent(String(id))}`;
    return `/${encodeURIComponent(s)}/${encodeURIComponent(String(id))}`;
  }

  // Over HTTP the native side's events come as server-sent events named by the event. After a
  // lost connection the stream reconnects by itself; whatever changed meanwhile was missed, so a
  // `changed` is emitted once it is back. The bridge's own event `connection` tells the page when
  // the stream was lost ({up: false}, once per loss) and when it is back ({up: true}, before that
  // `changed`): with the stream gone and calls failing, the program has gone.
  // A listener that comes while the stream is lost hears so at once.
  //
  // The stream opens only with a ticket, which only a call with the token gets: the host never
  // ends a stream with it to make room for streams opened with the cookie alone (any local server
  // a browser handed the cookie to), so the bridge never opens one without it. When no ticket
  // comes (the call failed, or its answer is no ticket) it asks again, each wait twice the last,
  // from a quarter of a second up to four; the same when the browser gives a stream up (an answer
  // that is no stream, such as a refusal) rather than connecting it again by itself. The waits
  // start short again once a stream has opened.
  const OWN_EVENTS = new Set(['connection']);
  const TICKET = /^[0-9a-f]{16,128}$/;
  const FIRST_WAIT_MS = 250;
  const LONGEST_WAIT_MS = 4000;
  const sseNames = new Set();
  let source = null;
  let streamWanted = false;
  let streamOpened = false;
  let streamLost = false;
  let wait = FIRST_WAIT_MS;
  function hearOnStream(stream, name) {
    stream.addEventListener(name, (e) => {
      let payload = null;
      try {
        payload = e.data ? JSON.parse(e.data) : null;
      } catch {
        payload = e.data;
      }
      emit(name, payload);
    });
  }
  function askAgainLater() {
    setTimeout(connectStream, wait);
    wait = Math.min(wait * 2, LONGEST_WAIT_MS);
  }
  function fetchTicket() {
    return fetch('/_shell/events/ticket', { method: 'POST', headers: loopbackHeaders(), body: '{}', credentials: 'same-origin', cache: 'no-store' })
      .then((response) => (response.ok ? response.json() : null))
      .then((ticket) => (typeof ticket === 'string' && TICKET.test(ticket) ? ticket : null))
      .catch(() => null);
  }
  function connectStream() {
    fetchTicket().then((ticket) => {
      if (ticket) openStream(ticket);
      else askAgainLater();
    });
  }
  function openStream(ticket) {
    const stream = new EventSource(`/_shell/events?t=${ticket}`);
    source = stream;
    stream.addEventListener('open', () => {
      wait = FIRST_WAIT_MS;
      // Back after a lost connection (the app may have started again): whatever changed
      // meanwhile was missed, and the app must hear where the focus is.
      if (streamLost) {
        streamLost = false;
        emit('connection', { up: true });
        emit('changed');
        reportFocus(true);
      }
      streamOpened = true;
    });
    stream.addEventListener('error', () => {
      if (streamOpened && !streamLost) {
        streamLost = true;
        emit('connection', { up: false });
      }
      // A lost connection the browser tries again by itself, with the same ticket; a stream it
      // gave up starts over from the ticket.
      if (stream.readyState === EventSource.CLOSED && source === stream) {
        stream.close();
        source = null;
        askAgainLater();
      }
    });
    for (const name of sseNames) hearOnStream(stream, name);
  }
  function watchEvent(name) {
    if (webkit || OWN_EVENTS.has(name) || sseNames.has(name) || typeof EventSource !== 'function') return;
    sseNames.add(name);
    if (source) {
      hearOnStream(source, name);
    } else if (!streamWanted) {
      streamWanted = true;
      connectStream();
    }
  }

  function listen(name, handler) {
    const key = String(name);
    if (typeof handler !== 'function') return Promise.reject('a listener needs a function');
    if (!listeners.has(key)) listeners.set(key, new Set());
    listeners.get(key).add(handler);
    watchEvent(key);
    if (key === 'connection' && streamLost) {
      Promise.resolve().then(() => {
        if (!streamLost || !listeners.get(key).has(handler)) return;
        try {
          handler({ event: key, payload: { up: false } });
        } catch (err) {
          console.error('event handler failed:', err);
        }
      });
    }
    return Promise.resolve(() => {
      const set = listeners.get(key);
      if (set) set.delete(handler);
    });
  }

  // The loopback host hears where the focus is as the window host knows it from its window: once
  // at load, on every change, and again after the event stream comes back.
  let focusSent = null;
  function reportFocus(again = false) {
    if (webkit) return;
    const focused = document.hasFocus();
    if (focused === focusSent && !again) return;
    focusSent = focused;
    fetch('/_shell/focus', {
      method: 'POST',
      headers: loopbackHeaders(),
      body: JSON.stringify({ focused }),
      credentials: 'same-origin',
    }).catch(() => {});
  }
  if (!webkit) {
    reportFocus();
    for (const name of ['focus', 'blur']) window.addEventListener(name, () => reportFocus());
    document.addEventListener('visibilitychange', () => reportFocus());
  }

  const bridge = {
    invoke,
    mediaAddress,
    event: Object.freeze({ listen }),
    dialog: Object.freeze({ open: (options) => openDialog('open', options), save: (options) => openDialog('save', options) }),
    // For the host: the window host calls it through evaluate_javascript.
    __emit: emit,
  };
  // The window gives paths (its dialogs, its drag events); only a browser hands over bytes.
  if (!webkit) {
    bridge.pick = pick;
    bridge.download = download;
  }

  Object.defineProperty(window, '__KORVANE__', {
    value: Object.freeze(bridge),
    configurable: false,
    writable: false,
  });
})();
