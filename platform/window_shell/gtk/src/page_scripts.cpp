/*
 * Builds the two scripts each frame gets at document start: a fixed relay for the isolated bridge
 * world and the page globals, filled in per window. Page code calls `__VESTORO__`. Calls made in
 * one go are queued and sent in a microtask as one "vestoro:request" event, joined by NUL
 * characters. The relay splits that event, puts the frame's origin and top-frame flag in front of
 * each request, and posts it to the message handler. It then sends each answer back as a
 * "vestoro:reply" event keyed by the numeric id that settles the page's pending promise. Native
 * events arrive as "vestoro:event" and go to the listeners registered through `event.listen`.
 */
#include "internal.h"

namespace vestoro::shell::gtk {

namespace {

// The relay lives in an isolated world that page code cannot reach. It
// passes each request on with the frame's origin and whether the frame is the
// top one, which the native side checks; page code cannot forge either: the
// message is "<origin>\n<1|0>\n<json>", and the page supplies only the JSON.
// Requests and replies cross between the worlds as strings ("<id>\n<json>");
// a burst of requests comes as one event, separated by NUL characters, which
// JSON text never holds raw.
constexpr std::string_view kRelay = R"JS(
(function () {
  "use strict";
  const handler = window.webkit.messageHandlers.vestoro;
  // A document's origin and place in the frame tree never change.
  const prefix = String(window.location.origin) + "\n" + (window.top === window ? "1" : "0") + "\n";
  // One event object per type, filled anew for each dispatch: a new event
  // costs a wrapper in each world, several times the dispatch itself.
  const events = new Map();
  const dispatch = (type, detail) => {
    let ev = events.get(type);
    if (!ev || ev.eventPhase !== 0) events.set(type, (ev = new CustomEvent(type)));
    ev.initCustomEvent(type, false, false, detail);
    window.dispatchEvent(ev);
  };
  window.addEventListener("vestoro:request", function (ev) {
    if (typeof ev.detail !== "string") return;
    for (const text of ev.detail.split("\0")) {
      const nl = text.indexOf("\n");
      const id = Number(text.slice(0, nl));
      if (nl <= 0 || !Number.isSafeInteger(id)) continue;
      handler.postMessage(prefix + text.slice(nl + 1)).then(
        (reply) => dispatch("vestoro:reply", id + "\n" + reply),
        () => {} /* never answered: the page's promise stays pending */);
    }
  }, true);
  Object.defineProperty(window, "__vestoroRelay", {
    value: Object.freeze({ event: (name, payload) => dispatch("vestoro:event", name + "\n" + payload) }),
  });
})();
)JS";

// The page's globals; "@LABEL@" and "@FREEZE@" are filled in per window,
// the window operations from the tables that answer them.
constexpr std::string_view kPageGlobals = R"JS(
(function (windowLabel, freezePrototype) {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__VESTORO__")) return;

  const pending = new Map();
  let nextId = 1;
  window.addEventListener("vestoro:reply", (ev) => {
    const text = ev.detail;
    if (typeof text !== "string") return;
    const nl = text.indexOf("\n");
    const id = Number(text.slice(0, nl));
    const callbacks = pending.get(id);
    if (!callbacks) return;
    let reply;
    try { reply = JSON.parse(text.slice(nl + 1)); } catch (e) { return; }
    pending.delete(id);
    (reply.ok ? callbacks.resolve : callbacks.reject)(reply.value);
  });

  // One command message; exactly one of the two callbacks is called, once.
  function postMessage(message, onResolve, onReject) {
    const resolve = typeof onResolve === "function" ? onResolve : () => {};
    const reject = typeof onReject === "function" ? onReject : () => {};
    let body;
    try {
      body = JSON.stringify({ name: String(message.name), args: message.args === undefined ? {} : message.args });
    } catch (e) {
      reject(String(e));
      return;
    }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    if (queued.push(id + "\n" + body) === 1) queueMicrotask(flush);
  }
  // The calls made in one go cross to the relay together, in one reused event.
  let queued = [];
  let requestEvent = new CustomEvent("vestoro:request");
  function flush() {
    const detail = queued.join("\0");
    queued = [];
    if (requestEvent.eventPhase !== 0) requestEvent = new CustomEvent("vestoro:request");
    requestEvent.initCustomEvent("vestoro:request", false, false, detail);
    window.dispatchEvent(requestEvent);
  }

  function invoke(name, args) {
    return new Promise((resolve, reject) => postMessage({ name: name, args: args }, resolve, reject));
  }

  const request = (module, operation, args) => invoke("shell|" + module + "|" + operation, args || {});

  function convertFileSrc(path) {
    const text = String(path);
    return @FILE_PREFIX@ + (text.startsWith("/") ? "" : "/") +
           text.split("/").map(encodeURIComponent).join("/");
  }

  function toBase64(data) {
    let bytes;
    if (typeof data === "string") bytes = new TextEncoder().encode(data);
    else if (data instanceof ArrayBuffer) bytes = new Uint8Array(data);
    else if (ArrayBuffer.isView(data)) bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    else if (Array.isArray(data)) bytes = Uint8Array.from(data);
    else throw new TypeError("data must be a string, an ArrayBuffer, a typed array or an array of bytes");
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function fromBase64(text) {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  const listeners = new Map();
  window.addEventListener("vestoro:event", (ev) => {
    const text = ev.detail;
    if (typeof text !== "string") return;
    const nl = text.indexOf("\n");
    const name = text.slice(0, nl);
    const handlers = listeners.get(name);
    if (!handlers) return;
    let payload;
    try { payload = JSON.parse(text.slice(nl + 1)); } catch (e) { return; }
    for (const handler of Array.from(handlers)) {
      try { handler({ event: name, payload: payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  });
  function unlisten(event, handler) {
    const handlers = listeners.get(String(event));
    if (handlers) handlers.delete(handler);
  }
  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== "function") throw new TypeError("handler must be a function");
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => unlisten(name, handler);
  }

  const windowApi = {};
  for (const query of @WINDOW_QUERIES@) {
    windowApi[query] = () => request("window", query);
  }
  for (const change of @WINDOW_CHANGES@) {
    windowApi[change] = (...values) => request("window", change, { values: values });
  }

  const api = {
    postMessage: postMessage,
    invoke: invoke,
    metadata: Object.freeze({ window: windowLabel }),
    convertFileSrc: convertFileSrc,
    event: Object.freeze({
      listen: listen,
      unlisten: unlisten,
      emit: (event, payload) => request("event", "emit", { event: String(event), payload: payload === undefined ? null : payload }),
    }),
    window: Object.freeze(windowApi),
    fs: Object.freeze({
      exists: (path) => request("fs", "exists", { path: path }),
      createDir: (path) => request("fs", "createDir", { path: path }),
      writeFile: (path, data) => {
        let encoded;
        try { encoded = toBase64(data); } catch (e) { return Promise.reject(String(e.message || e)); }
        return request("fs", "writeFile", { path: path, data: encoded });
      },
      removeFile: (path) => request("fs", "removeFile", { path: path }),
    }),
    path: Object.freeze({ tempDir: () => request("path", "tempDir") }),
    http: Object.freeze({
      fetch: (url, options) => {
        const o = options || {};
        let body = null;
        try { if (o.body !== undefined && o.body !== null) body = toBase64(o.body); } catch (e) { return Promise.reject(String(e.message || e)); }
        return request("http", "fetch", { url: String(url), method: o.method || "GET", headers: o.headers || {}, body: body })
          .then((r) => ({ status: r.status, url: r.url, headers: r.headers, body: fromBase64(r.body) }));
      },
    }),
    process: Object.freeze({
      execute: (program, args) => request("process", "execute", { program: String(program), args: args || [] }),
    }),
  };
  Object.defineProperty(window, "__VESTORO__", { value: Object.freeze(api), enumerable: false });
  if (freezePrototype) Object.freeze(Object.prototype);
})(@LABEL@, @FREEZE@);
)JS";

// Substitutes the first occurrence only and leaves the string unchanged when `what` is absent. A
// mistyped placeholder would therefore stay in the script as raw "@…@" text, which is not valid
// JavaScript. Each placeholder occurs once in kPageGlobals.
void replace(std::string& s, std::string_view what, std::string_view with) {
    // The search runs from the start of the whole script, so it also sees text that an earlier
    // call has already inserted.
    const auto at = s.find(what);
    if (at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

// Returns a new copy of the template on each call, because the label and the freeze flag differ
// per window while the constant stays untouched.
std::string page_globals_script(std::string_view window_label, bool freeze_prototype) {
    std::string s(kPageGlobals);
    // The label passes through JsonText::string so it arrives as the string argument
    // `windowLabel`, which the page reads back as `metadata.window`.
    replace(s, "@LABEL@", JsonText::string(window_label).text);
    // The prefix becomes a string expression in convertFileSrc. There each path segment is encoded
    // apart and the slashes are kept, so "a b/c.png" becomes the prefix, then "/", then
    // "a%20b/c.png". A path that already begins with "/" gets no second slash.
    replace(s, "@FILE_PREFIX@", JsonText::string(kFileUrlPrefix).text);
    // Written as a bare boolean literal. When true, the script freezes Object.prototype as its
    // very last step, after `__VESTORO__` is defined.
    replace(s, "@FREEZE@", freeze_prototype ? "true" : "false");
    // Dumped as a JSON array of names, which is also an array literal for the script's for…of
    // loop. Each name becomes a window method that takes no arguments and sends request("window",
    // name).
    replace(s, "@WINDOW_QUERIES@", nlohmann::json(modules::window_query_names()).dump());
    // Each change name becomes a window method that forwards all of its arguments as { values:
    // [...] }, so the native side receives them in the order given.
    replace(s, "@WINDOW_CHANGES@", nlohmann::json(modules::window_change_names()).dump());
    return s;
}

// Returns a view of the constant itself, which stays valid for the whole program. It needs no
// per-window filling because the relay reads the origin and the top-frame flag from its own frame
// when it runs.
std::string_view relay_script() { return kRelay; }

}  // namespace vestoro::shell::gtk
