// Injected before the page's scripts: a scripted `window.__ZAVO_IPC__` as the desktop host
// provides it. Replies come from `window.__ZAVO_REPLIES__` (set by the test), calls are
// recorded in `window.__ZAVO_CALLS__`, and `window.__ZAVO_EMIT__(event, payload)` sends events.
// A reply {__pending: true} never settles; one of {__held: true} waits until the test lets it go
// with `window.__ZAVO_RELEASE__(n)` (the first n such calls, oldest first, answered null).
(() => {
  const replies = window.__ZAVO_REPLIES__ || {};
  const calls = [];
  const handlers = new Map();
  const violations = [];
  const held = [];
  window.__ZAVO_RELEASE__ = (n) => {
    for (const call of held.splice(0, n)) call.resolve(null);
  };
  window.__ZAVO_CALLS__ = calls;
  window.__ZAVO_VIOLATIONS__ = violations;
  document.addEventListener("securitypolicyviolation", (e) => violations.push({ directive: e.violatedDirective, uri: e.blockedURI }));
  window.__ZAVO_EMIT__ = (event, payload) => {
    for (const handler of handlers.get(event) || []) handler(payload);
  };
  const shell = {
    "plugin:app|version": "0.3.7",
    "plugin:window|is_maximized": false,
    "plugin:window|is_visible": true,
    "plugin:window|is_minimized": false,
    "plugin:window|start_dragging": null,
    "plugin:window|minimize": null,
    "plugin:window|close": null,
    "plugin:window|toggle_maximize": null,
    "plugin:window|internal_toggle_maximize": null,
    "plugin:updater|check": null,
  };
  const ipc = {
    invoke(cmd, args) {
      calls.push({ cmd, args: args || {} });
      if (Object.prototype.hasOwnProperty.call(replies, cmd)) {
        const reply = replies[cmd];
        if (reply && reply.__reject) return Promise.reject(reply.__reject);
        if (reply && reply.__pending) return new Promise(() => {});
        if (reply && reply.__held) return new Promise((resolve) => held.push({ resolve }));
        if (reply && reply.__echo) return Promise.resolve((args || {})[reply.__echo]);
        return Promise.resolve(reply);
      }
      if (Object.prototype.hasOwnProperty.call(shell, cmd)) return Promise.resolve(shell[cmd]);
      if (cmd.startsWith("plugin:")) return Promise.reject(`${cmd} not allowed`);
      return Promise.reject(`Command ${cmd} not found`);
    },
    listen(event, handler) {
      const set = handlers.get(event) || new Set();
      handlers.set(event, set);
      set.add(handler);
      return Promise.resolve(() => set.delete(handler));
    },
    convertFileSrc(path) {
      const token = window.__ZAVO_ASSET_BASE__ || "http://127.0.0.1:1/token/";
      return token + path.split("/").filter(Boolean).map(encodeURIComponent).join("/");
    },
  };
  Object.defineProperty(window, "__ZAVO_IPC__", { value: Object.freeze(ipc), writable: false, configurable: false });
})();
