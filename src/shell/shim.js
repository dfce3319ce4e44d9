// The page bridge, injected at document start into the page's main world.
// invoke(name, args) -> Promise of the command's parsed JSON result, rejected with the error text.
// listen(name, handler) -> Promise of an unlisten function; handler(payload) gets each event's
// parsed payload. The program delivers events through __dispatch(name, payloadText).
(() => {
  'use strict';
  if (window.__CORVANE__) return;
  const handlers = new Map();
  const channel = window.webkit.messageHandlers.corvane;

  const invoke = (name, args) => new Promise((resolve, reject) => {
    let sent;
    try {
      sent = channel.postMessage({cmd: String(name), args: args || {}});
    } catch (error) {
      reject(String(error && error.message ? error.message : error));
      return;
    }
    Promise.resolve(sent).then((reply) => {
      if (reply && reply.ok === true) {
        resolve(JSON.parse(reply.result));
      } else if (reply && typeof reply.error === 'string') {
        reject(reply.error);
      } else {
        reject('invalid reply from the program');
      }
    }, (error) => reject(String(error && error.message ? error.message : error)));
  });

  const listen = (name, handler) => {
    const key = String(name);
    const entry = {handler};
    if (!handlers.has(key)) handlers.set(key, []);
    handlers.get(key).push(entry);
    return Promise.resolve(() => {
      const list = handlers.get(key);
      if (!list) return;
      const at = list.indexOf(entry);
      if (at >= 0) list.splice(at, 1);
    });
  };

  const dispatch = (name, payloadText) => {
    const list = handlers.get(String(name));
    if (!list || list.length === 0) return;
    const payload = JSON.parse(payloadText);
    for (const entry of list.slice()) {
      try {
        entry.handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };

  Object.defineProperty(window, '__CORVANE__', {
    value: Object.freeze({invoke, listen, __dispatch: dispatch}),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
