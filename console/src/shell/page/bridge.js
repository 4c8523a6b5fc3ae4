// The page side of the desktop shell, injected into each top-level page of the application before any of
// its scripts. Everything the page may use hangs off window.__VORNALE__; the console talks back through
// window.__VORNALE_INTERNALS__.
(function () {
  'use strict';
  const KEY = '__VORNALE_KEY__';
  const LABEL = '__VORNALE_LABEL__';
  const ORIGIN = '__VORNALE_ORIGIN__';
  const VERSION = '__VORNALE_VERSION__';
  const PAINTING = '__VORNALE_PAINTING__';

  // Only the application's own top-level pages get the bridge; anything else never sees the key.
  if (window.top !== window) return;
  if (location.protocol + '//' + location.host !== ORIGIN) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.vornale;
  if (!port) return;
  const post = port.postMessage.bind(port);

  const CHANNEL_PREFIX = '__CHANNEL__:';
  const ENVELOPE_HEAD = '{"ok":';
  const channels = new Map();
  let nextChannelId = 1;

  class Channel {
    constructor(onmessage) {
      this.id = nextChannelId++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      this._next = 0;
      this._early = new Map();
      this._end = null;
      channels.set(this.id, this);
    }
    toJSON() {
      return CHANNEL_PREFIX + this.id;
    }
    _push(index, message) {
      if (index < this._next) return;
      this._early.set(index, message);
      // Messages may arrive out of order: hand them over strictly by index.
      while (this._early.has(this._next)) {
        const m = this._early.get(this._next);
        this._early.delete(this._next);
        this._next += 1;
        try {
          this.onmessage(m);
        } catch (e) {
          console.error(e);
        }
      }
      this._settle();
    }
    _close(count) {
      this._end = count;
      this._settle();
    }
    _settle() {
      if (this._end !== null && this._next >= this._end) channels.delete(this.id);
    }
  }

  function invoke(cmd, args) {
    let body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    // The console answers every call through the reply's error text (its envelope), never a script value;
    // anything else (a resolution, a rejection that is not an envelope) is a failure of the bridge itself.
    return post(KEY + '\n' + JSON.stringify({ cmd: String(cmd), body: body })).then(
      () => {
        throw 'the console gave no answer to ' + String(cmd);
      },
      (failure) => {
        const text = failure && typeof failure.message === 'string' ? failure.message : String(failure);
        if (text.startsWith(ENVELOPE_HEAD)) {
          const r = JSON.parse(text);
          if (r.ok === true) return r.v;
          if (r.ok === false) throw r.e;
        }
        throw 'the command bridge failed: ' + text;
      },
    );
  }

  // Events: the console delivers only the events a page listens to.
  const listeners = new Map();  // event -> Map(id -> handler)
  function deliverEvent(event, payload, id) {
    const byId = listeners.get(event);
    if (!byId) return;
    for (const [lid, handler] of Array.from(byId.entries())) {
      try {
        handler({ event: event, id: lid, payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  async function listen(event, handler) {
    const id = await invoke('plugin:event|listen', { event: event });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => {
      const byId = listeners.get(event);
      if (byId) byId.delete(id);
      invoke('plugin:event|unlisten', { event: event, eventId: id }).catch(() => {});
    };
  }
  async function once(event, handler) {
    const unlisten = await listen(event, (e) => {
      unlisten();
      handler(e);
    });
    return unlisten;
  }
  const emit = (event, payload) => invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  const emitTo = (target, event, payload) =>
    invoke('plugin:event|emit_to', { target: target, event: event, payload: payload === undefined ? null : payload });

  function windowApi(label) {
    const call = (name, extra) => invoke('plugin:window|' + name, Object.assign({ label: label }, extra || {}));
    return {
      label: label,
      show: () => call('show'),
      setFocus: () => call('set_focus'),
      minimize: () => call('minimize'),
      toggleMaximize: () => call('toggle_maximize'),
      close: () => call('close'),
      destroy: () => call('destroy'),
      startDragging: () => call('start_dragging'),
      setSize: (width, height) => call('set_size', { width: width, height: height }),
      innerSize: () => call('inner_size'),
      outerSize: () => call('outer_size'),
      innerPosition: () => call('inner_position'),
      outerPosition: () => call('outer_position'),
      scaleFactor: () => call('scale_factor'),
      isMaximized: () => call('is_maximized'),
      isMinimized: () => call('is_minimized'),
      isFocused: () => call('is_focused'),
      isVisible: () => call('is_visible'),
      title: () => call('title'),
      listen: (event, handler) => listen(event, (e) => handler(e)),
      onResized: (h) => listen('vornale://resize', h),
      onMoved: (h) => listen('vornale://move', h),
      onFocusChanged: (h) => listen('vornale://focus', h),
      onDragDropEvent: async (h) => {
        const offs = await Promise.all([
          listen('vornale://drag-enter', (e) => h({ payload: Object.assign({ type: 'enter' }, e.payload) })),
          listen('vornale://drag-over', (e) => h({ payload: Object.assign({ type: 'over' }, e.payload) })),
          listen('vornale://drag-drop', (e) => h({ payload: Object.assign({ type: 'drop' }, e.payload) })),
          listen('vornale://drag-leave', () => h({ payload: { type: 'leave' } })),
        ]);
        return () => offs.forEach((off) => off());
      },
      // The handler may call event.preventDefault() to keep the window open.
      onCloseRequested: (handler) =>
        listen('vornale://close-requested', async () => {
          let prevented = false;
          await handler({ preventDefault: () => { prevented = true; } });
          if (!prevented) await call('destroy');
        }),
    };
  }

  function createWindow(label, options) {
    return invoke('plugin:webview|create_webview_window', { options: Object.assign({}, options || {}, { label: label }) })
      .then(() => windowApi(label));
  }

  const convertFileSrc = (path) => 'asset://localhost/' + encodeURIComponent(path);

  const dialog = {
    open: (options) => invoke('plugin:dialog|open', { options: options || {} }),
    save: (options) => invoke('plugin:dialog|save', { options: options || {} }),
    message: (message, options) =>
      invoke('plugin:dialog|message', Object.assign({ message: String(message) }, options || {})),
    confirm: (message, options) =>
      invoke('plugin:dialog|message', Object.assign({ message: String(message), buttons: 'OkCancel' }, options || {})),
  };

  const opener = {
    openUrl: (url) => invoke('plugin:opener|open_url', { url: String(url) }),
    revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path: String(path) }),
  };

  // The page's own dialogs become native ones: alert does not wait, confirm resolves to the answer.
  window.alert = (message) => {
    dialog.message(message === undefined ? '' : message).catch(() => {});
  };
  window.confirm = (message) => dialog.confirm(message === undefined ? '' : message).then((ok) => ok === true);
  // The page's own window.close() asks like the title bar's close button, so a close-requested listener may
  // keep the window (WebKit's own close would leave a vetoed page half shut, without its storage).
  window.close = () => {
    windowApi(LABEL).close().catch(() => {});
  };

  // Links that ask for a new window (target _blank, or Ctrl/Shift held) open in the system's handler.
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.composedPath().find((el) => el && el.nodeName && el.nodeName.toUpperCase() === 'A');
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(a.href, location.href);
    } catch (_) {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    opener.openUrl(url.toString()).catch((err) => console.error(err));
  });

  // The clipboard's text methods go through the console: the web facility itself is off for every frame.
  if (navigator.clipboard) {
    Object.defineProperty(navigator.clipboard, 'readText', {
      value: () => invoke('shell:clipboard|read_text'),
    });
    Object.defineProperty(navigator.clipboard, 'writeText', {
      value: (text) => invoke('shell:clipboard|write_text', { text: String(text) }).then(() => undefined),
    });
  }

  Object.defineProperty(window, '__VORNALE_INTERNALS__', {
    value: Object.freeze({
      channelMessage: (id, index, message) => {
        const c = channels.get(id);
        if (c) c._push(index, message);
      },
      channelEnd: (id, count) => {
        const c = channels.get(id);
        if (c) c._close(count);
      },
      event: deliverEvent,
    }),
  });

  Object.defineProperty(window, '__VORNALE__', {
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke, Channel: Channel, convertFileSrc: convertFileSrc }),
      event: Object.freeze({ listen: listen, once: once, emit: emit, emitTo: emitTo }),
      window: Object.freeze({
        getCurrentWindow: () => windowApi(LABEL),
        getWindow: (label) => windowApi(label),
        createWindow: createWindow,
      }),
      app: Object.freeze({
        getVersion: () => invoke('plugin:app|version'),
        getName: () => invoke('plugin:app|name'),
        builtVersion: VERSION,
      }),
      dialog: Object.freeze(dialog),
      opener: Object.freeze(opener),
      label: LABEL,
      painting: PAINTING,
    }),
  });
})();
