(() => {
  "use strict";
  const channel = window.webkit.messageHandlers.ZAVO_HANDLER_NAME;
  const post = channel.postMessage.bind(channel);
  const assetBase = ZAVO_ASSET_BASE_URL;
  const listeners = new Map();
  let nextListener = 1;
  function invoke(cmd, args) {
    let request;
    try {
      const text = JSON.stringify(args === undefined || args === null ? {} : args);
      request = [String(cmd), text === undefined ? "{}" : text];
    } catch (e) {
      return Promise.reject("invalid args `args` for command `" + cmd + "`: " + String(e));
    }
    return post(request).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    const name = String(event);
    const id = nextListener++;
    let handlers = listeners.get(name);
    if (!handlers) { handlers = new Map(); listeners.set(name, handlers); }
    handlers.set(id, handler);
    return Promise.resolve(() => {
      const current = listeners.get(name);
      if (!current) return;
      current.delete(id);
      if (current.size === 0) listeners.delete(name);
    });
  }
  function convertFileSrc(path) {
    return assetBase + String(path).split("/").filter((s) => s.length > 0).map(encodeURIComponent).join("/");
  }
  function deliver(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of Array.from(handlers.values())) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, "__ZAVO_IPC__", {
    value: Object.freeze({ invoke, listen, convertFileSrc }), writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, "__ZAVO_IPC_DELIVER__", {
    value: deliver, writable: false, configurable: false, enumerable: false,
  });
})();
