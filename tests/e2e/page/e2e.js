// The end-to-end checks that run inside the real window. Each check reports
// through the test-only command "test_report"; "test_done" ends the page's part.
(async function () {
  "use strict";
  const S = window.__VESTORO__;
  const cfg = await S.invoke("test_config");

  const report = (name, ok, detail) => S.invoke("test_report", { name, ok, detail: detail || "" });
  async function check(name, fn) {
    try {
      await fn();
      await report(name, true);
    } catch (e) {
      await report(name, false, e instanceof Error ? e.message + " @ " + e.stack.split("\n")[1] : String(e));
    }
  }
  // JSON with object keys sorted, so that key order does not count.
  const canon = (v) => JSON.stringify(v, (k, x) => x && typeof x === "object" && !Array.isArray(x)
    ? Object.fromEntries(Object.keys(x).sort().map((key) => [key, x[key]])) : x);
  function eq(actual, expected, what) {
    const a = canon(actual), b = canon(expected);
    if (a !== b) throw new Error((what ? what + ": " : "") + "expected " + b + ", got " + a);
  }
  function ok(cond, what) { if (!cond) throw new Error(what); }
  // The rejection value of a promise that must reject.
  async function rejection(promise) {
    let value;
    try { value = await promise; } catch (reason) { return reason; }
    throw new Error("resolved with " + JSON.stringify(value));
  }
  function includes(text, part, what) {
    ok(typeof text === "string", (what || "rejection") + " is not a string: " + JSON.stringify(text));
    ok(text.includes(part), (what || "rejection") + " " + JSON.stringify(text) + " lacks " + JSON.stringify(part));
  }
  async function waitFor(pred, what, ms = 10000, state) {
    const end = Date.now() + ms;
    for (;;) {
      if (await pred()) return;
      if (Date.now() > end) throw new Error("timed out waiting for " + what + (state ? ": " + JSON.stringify(await state()) : ""));
      await new Promise((r) => setTimeout(r, 20));
    }
  }
  const b64 = (bytes) => { let s = ""; for (const b of bytes) s += String.fromCharCode(b); return btoa(s); };
  const bytesOf = async (response) => new Uint8Array(await response.arrayBuffer());
  const frameMessage = (kind) => new Promise((resolve) => {
    const on = (ev) => { if (ev.data && ev.data.kind === kind) { removeEventListener("message", on); resolve(ev.data); } };
    addEventListener("message", on);
  });

  if (cfg.phase === "restart") {
    await check("local storage survives a restart", () => eq(localStorage.getItem("vestoro-e2e"), cfg.token));
    await check("without a cache folder the main frame still stays home", async () => {
      const seenBefore = (await S.invoke("test_server_log")).length;
      const start = location.href;
      location.href = cfg.server + "/nav/restart";
      await new Promise((r) => setTimeout(r, 700));
      eq((await S.invoke("test_server_log")).slice(seenBefore), [], "what the server received");
      eq(location.href, start, "the main frame's address");
    });
    await S.invoke("test_done");
    return;
  }
  localStorage.setItem("vestoro-e2e", cfg.token);

  // --- globals and the command bridge ---------------------------------------
  await check("globals exist before the first page script", () => eq(window.earlyGlobals, {
    postMessage: "function", invoke: "function", metadata: "object", convertFileSrc: "function",
    listen: "function", unlisten: "function", emit: "function" }));
  await check("metadata names the current window", () => eq(S.metadata.window, "main"));
  await check("an unknown command is rejected by the dispatcher", async () => {
    eq(await rejection(S.invoke("no_such_command", {})), "command no_such_command not found");
    eq(await rejection(S.invoke("")), "command  not found");
  });
  await check("a command reply resolves with the value", async () => {
    const value = { list: [1, "x", null, true], text: "grüße \u2028 \"q\"", nested: { n: -1.5 } };
    eq(await S.invoke("test_echo", value), value);
  });
  await check("a rejection is the JSON value, not an Error", async () => {
    eq(await rejection(S.invoke("test_reject", { value: "plain text" })), "plain text");
    eq(await rejection(S.invoke("test_reject", { value: { code: 7 } })), { code: 7 });
  });
  await check("postMessage calls one callback of the pair once", async () => {
    const calls = [];
    await new Promise((done) => S.postMessage({ name: "test_echo", args: { k: 1 } },
      (v) => { calls.push(["resolve", v]); done(); }, (e) => { calls.push(["reject", e]); done(); }));
    await S.invoke("test_echo", {});  // a later reply: no second call of the pair
    eq(calls, [["resolve", { k: 1 }]]);
  });
  await check("concurrent calls each get their own reply", async () => {
    const replies = await Promise.all(Array.from({ length: 40 }, (_, i) => S.invoke("test_echo", { i })));
    eq(replies.map((r) => r.i), Array.from({ length: 40 }, (_, i) => i));
  });
  await check("page modules never reach the command handler", async () => {
    includes(await rejection(S.invoke("shell|nope|x", {})), "unknown shell request");
    eq(await S.invoke("test_handler_saw_shell_requests"), false);
  });

  // --- events ---------------------------------------------------------------
  await check("events from worker threads reach the listeners; unlisten stops one", async () => {
    const a = [], b = [];
    const stopA = S.event.listen("e2e-event", (e) => a.push(e));
    S.event.listen("e2e-event", (e) => b.push(e));
    await S.invoke("test_emit", { event: "e2e-event", payload: { n: 1 } });
    await waitFor(() => a.length === 1 && b.length === 1, "the first event");
    eq(a[0], { event: "e2e-event", payload: { n: 1 } });
    stopA();
    await S.invoke("test_emit", { event: "e2e-event", payload: null });
    await waitFor(() => b.length === 2, "the second event");
    eq(a.length, 1, "unlistened handler calls");
    eq(b[1].payload, null);
  });
  await check("page events reach native listeners and the page", async () => {
    const seen = [];
    S.event.listen("e2e-native", (e) => seen.push(e.payload));
    eq(await S.event.emit("e2e-native", { x: [1, 2] }), null);
    eq(await S.invoke("test_native_events"), [{ event: "e2e-native", payload: { x: [1, 2] } }]);
    await waitFor(() => seen.length === 1, "the page's own event");
    eq(seen[0], { x: [1, 2] });
    includes(await rejection(S.event.emit("bad name", 1)), "invalid event name");
  });

  // --- window ---------------------------------------------------------------
  await check("window queries are answered", async () => {
    eq(await S.window.isFullscreen(), false, "isFullscreen");
    eq(await S.window.isMaximized(), true, "isMaximized at start");
    eq(await S.window.isMinimized(), false, "isMinimized");
    eq(await S.window.isVisible(), true, "isVisible");
    eq(await S.window.isDecorated(), true, "isDecorated");
    eq(await S.window.isResizable(), true, "isResizable");
    eq(await S.window.title(), "Vestoro", "title");
    eq(typeof await S.window.scaleFactor(), "number", "scaleFactor");
  });
  await check("the 24 window changes are refused with the not-allowed text", async () => {
    const changes = ["requestUserAttention", "setResizable", "setTitle", "maximize", "unmaximize", "minimize",
      "unminimize", "setDecorations", "setAlwaysOnTop", "setContentProtected", "setSize", "setMinSize", "setMaxSize",
      "setPosition", "setFullscreen", "setIcon", "setSkipTaskbar", "setCursorGrab", "setCursorVisible",
      "setCursorIcon", "setCursorPosition", "setIgnoreCursorEvents", "startDragging"];
    for (const op of changes) {
      const reason = await rejection(S.window[op](true));
      ok(typeof reason === "string" && reason.startsWith("window > " + op + " not allowed."), op + ": " + reason);
    }
    const toggle = await rejection(S.window.toggleMaximize());
    ok(toggle.startsWith("window > maximize and window > unmaximize not allowed."), "toggleMaximize: " + toggle);
    eq(await S.window.isFullscreen(), false, "still not full screen");
    eq(await S.window.title(), "Vestoro", "title unchanged");
  });

  // --- file system, path, process ---------------------------------------------
  const allowed = cfg.workdir + "/allowed";
  await check("fs: createDir makes the parents; exists tells", async () => {
    eq(await S.fs.exists(allowed + "/a/b/c"), false);
    eq(await S.fs.createDir(allowed + "/a/b/c"), null);
    eq(await S.fs.exists(allowed + "/a/b/c"), true);
    eq(await S.fs.createDir(allowed + "/a/b/c"), null, "again");
  });
  await check("fs: writeFile writes binary data and replaces the old content", async () => {
    const path = allowed + "/a/b/c/data.bin";
    const bytes = Uint8Array.from({ length: 300 }, (_, i) => (i * 7) & 255);
    eq(await S.fs.writeFile(path, bytes), null);
    eq(await S.invoke("test_read_file", { path }), b64(bytes));
    eq(await S.fs.writeFile(path, new Uint8Array([0, 255]).buffer), null);
    eq(await S.invoke("test_read_file", { path }), b64([0, 255]), "replaced");
    eq(await S.fs.writeFile(path, "ü"), null);
    eq(await S.invoke("test_read_file", { path }), b64([0xc3, 0xbc]), "text as UTF-8");
    includes(await rejection(S.fs.writeFile(path, { not: "bytes" })), "data must be");
  });
  await check("fs: removeFile removes a file and refuses folders and missing files", async () => {
    const path = allowed + "/a/b/c/data.bin";
    eq(await S.fs.removeFile(path), null);
    eq(await S.fs.exists(path), false);
    includes(await rejection(S.fs.removeFile(path)), "No such file");
    includes(await rejection(S.fs.removeFile(allowed + "/a")), "not a file");
    eq(await S.fs.exists(allowed + "/a"), true, "folder kept");
  });
  await check("fs: paths outside the scope are refused and nothing is written", async () => {
    const cases = [
      [() => S.fs.exists("/etc/passwd"), "not allowed"],
      [() => S.fs.writeFile(cfg.workdir + "/outside/x", [1]), "not allowed"],
      [() => S.fs.createDir(allowed + "/../outside/made"), "not allowed"],
      [() => S.fs.writeFile(allowed + "/escape/through-link", [1]), "not allowed"],
      [() => S.fs.removeFile(cfg.workdir + "/outside/secret.txt"), "not allowed"],
      [() => S.fs.exists("relative/path"), "must be absolute"],
      [() => S.fs.exists(42), "must be a string"],
    ];
    for (const [call, text] of cases) includes(await rejection(call()), text);
    eq(await S.invoke("test_read_file", { path: cfg.workdir + "/outside/x" }), null, "outside/x");
    eq(await S.invoke("test_read_file", { path: cfg.workdir + "/outside/through-link" }), null, "through the link");
    eq(await S.invoke("test_read_file", { path: cfg.workdir + "/outside/secret.txt" }), b64(new TextEncoder().encode("secret")));
  });
  await check("path: tempDir names the temporary folder", async () => eq(await S.path.tempDir(), cfg.tempDir));
  await check("process: no program may be started", async () => {
    eq(await rejection(S.process.execute("sh", ["-c", "true"])), "program not allowed on the configured scope: sh");
  });

  // --- asset protocol ---------------------------------------------------------
  const assets = cfg.workdir + "/assets";
  await check("asset protocol: a file in the scope is streamed with CORS for the application", async () => {
    const url = S.convertFileSrc(assets + "/with space #1.bin");
    ok(url.startsWith("vestoro://local/"), url);
    const r = await fetch(url);
    eq(r.status, 200);
    eq(b64(await bytesOf(r)), cfg.assetBytes);
    const j = await fetch(S.convertFileSrc(assets + "/nested/data.json"));
    eq(j.headers.get("content-type"), "application/json");
    eq(await j.json(), { nested: true });
    // A relative address inside a loaded file resolves beside it.
    const beside = new URL("data.json", S.convertFileSrc(assets + "/nested/model.json")).href;
    eq(beside, S.convertFileSrc(assets + "/nested/data.json"), "relative address");
    eq(await (await fetch(beside)).json(), { nested: true });
  });
  await check("asset protocol: a missing file is 404, outside the scope 403", async () => {
    eq((await fetch(S.convertFileSrc(assets + "/missing.bin"))).status, 404, "missing");
    eq((await fetch(S.convertFileSrc(assets + "/nested"))).status, 404, "folder");
    eq((await fetch(S.convertFileSrc(cfg.workdir + "/outside/secret.txt"))).status, 403, "outside");
    eq((await fetch(S.convertFileSrc("/").slice(0, -1) + assets + "/%2E%2E%2Foutside%2Fsecret.txt")).status, 403, "encoded ..");
    eq((await fetch(S.convertFileSrc(assets + "/link-out"))).status, 403, "link out of the scope");
  });

  // Every kind of load, from the application page and from documents that
  // are not it: only the application page gets bytes, and to the others a
  // file that exists and one that does not look the same.
  const probeBase = S.convertFileSrc(assets + "/probe") + "/";
  const probes = {};
  addEventListener("message", (ev) => {
    if (ev.data && ev.data.kind === "probe") probes[ev.data.context] = ev.data.results;
  });
  const addFrame = (src) => { const f = document.createElement("iframe"); f.src = src; document.body.appendChild(f); return f; };
  await vestoroProbe("application page", probeBase);
  const probeFrames = [addFrame(cfg.server + "/probe-frame.html?base=" + encodeURIComponent(probeBase)),
                       addFrame(probeBase + "local-page.html")];
  const contexts = ["cross-origin frame", "srcdoc frame", "about:blank frame", "local page"];
  await waitFor(() => contexts.every((c) => probes[c]), "the probes of every context", 20000, () => Object.keys(probes));
  probeFrames.forEach((f) => f.remove());
  const probeBytes = Array.from(new TextEncoder().encode("probe-bytes")).join(",");
  await check("asset protocol: the application page loads local files of every kind", async () => {
    const r = probes["application page"];
    const expected = {
      fetch: ["status 200 bytes " + probeBytes, "status 404 bytes "],
      xhr: ["status 200 bytes " + probeBytes, "status 404 bytes "],
      img: ["load", "error"], script: ["load and ran", "error"], stylesheet: ["load", "error"],
      "import()": ["imported 1", "failed TypeError"], iframe: ["load", "load"],
    };
    for (const [kind, [present, missing]] of Object.entries(expected)) {
      eq([r[kind].present, r[kind].missing], [present, missing], kind);
    }
    // Every kind but a worker (refused to every page: another origin's script) asked the shell.
    const asked = (await S.invoke("test_file_requests"))
      .filter((u) => u.includes("context=application%20page") && !u.includes("/missing-"))
      .map((u) => decodeURIComponent(u.slice(u.indexOf("&kind=") + 6)));
    eq(Object.keys(r).filter((k) => !asked.includes(k)), ["worker"], "kinds whose request never reached the shell");
  });
  const fileRequests = await S.invoke("test_file_requests");
  for (const context of contexts) {
    await check("asset protocol: the " + context + " gets nothing and learns nothing of local files", async () => {
      for (const [kind, { present, missing }] of Object.entries(probes[context])) {
        eq(present, missing, kind + ": a present and a missing file differ");
        ok(!/status 200|and ran|imported|^load$/.test(present), kind + " got the file: " + present);
      }
      const reached = fileRequests.filter((u) => u.includes("context=" + encodeURIComponent(context)));
      eq(reached, [], "requests that reached the shell");
    });
  }

  await check("asset protocol: a pipe, a socket and a device answer 404 at once; the window keeps answering", async () => {
    await S.invoke("test_rescue_pipe");  // brings the window back if opening the pipe blocks it
    const img = (url) => new Promise((resolve) => {
      const i = new Image();
      i.onload = () => resolve("load");
      i.onerror = () => resolve("error");
      i.src = url;
      setTimeout(() => { i.src = ""; resolve("no answer"); }, 2000);
    });
    for (const [what, path] of [["pipe", assets + "/probe/fifo"], ["socket", assets + "/probe/sock"], ["device", "/dev/zero"]]) {
      const url = S.convertFileSrc(path);
      for (const kind of ["fetch", "img"]) {
        const abort = new AbortController();
        const started = performance.now();
        const outcome = kind === "fetch"
          ? fetch(url, { signal: abort.signal }).then((r) => { abort.abort(); return r.status; }, () => "rejected") : img(url);
        eq(await S.invoke("test_echo", { what }), { what }, what + " " + kind + ": the command's answer");
        const answered = performance.now() - started;
        ok(answered < 1000, what + " " + kind + ": the window answered a command after " + Math.round(answered) + " ms");
        eq(await Promise.race([outcome, new Promise((r) => setTimeout(() => r("no answer"), 2000))]),
           kind === "fetch" ? 404 : "error", what + " " + kind);
        abort.abort();
      }
    }
  });

  // --- HTTP through the shell --------------------------------------------------
  const text = (bytes) => new TextDecoder().decode(bytes);
  await check("http: a GET in the scope runs on the native side", async () => {
    const r = await S.http.fetch(cfg.server + "/echo?q=1");
    eq(r.status, 200);
    ok(r.headers["content-type"] === "application/json", JSON.stringify(r.headers));
    const echo = JSON.parse(text(r.body));
    eq([echo.method, echo.path], ["GET", "/echo?q=1"]);
  });
  await check("http: method, headers and body are sent; redirects are followed", async () => {
    const r = await S.http.fetch(cfg.server + "/echo", { method: "PUT", headers: { "X-E2e": "yes" }, body: "héllo" });
    const echo = JSON.parse(text(r.body));
    eq([echo.method, echo.body, echo.headers["x-e2e"]], ["PUT", "héllo", "yes"]);
    const moved = await S.http.fetch(cfg.server + "/redirect");
    eq([moved.status, moved.url], [200, cfg.server + "/echo"]);
  });
  await check("http: other schemes are outside the scope; failures reject", async () => {
    for (const url of ["ftp://127.0.0.1/x", "file:///etc/passwd", "vestoro://app/index.html", "data:,x", "mailto:a@b.c"]) {
      eq(await rejection(S.http.fetch(url)), "url not allowed on the configured scope: " + url, url);
    }
    includes(await rejection(S.http.fetch("no url")), "invalid URL");
    includes(await rejection(S.http.fetch("http://127.0.0.1:1/")), "failed");
  });

  // --- embedded assets ----------------------------------------------------------
  await check("asset lookup: fallbacks to .html, /index.html and the start page", async () => {
    const cases = [["/", "e2e-index"], ["", "e2e-index"], ["/projects", "e2e-index"], ["/about", "e2e-about"],
                   ["/sub", "e2e-sub"], ["/sub/", "e2e-sub"], ["/index.html", "e2e-index"],
                   ["//static/abc.js", "abc"], ["/static/abc.js//", "abc"], ["/static/abc.js%00", "e2e-index"]];
    for (const [path, marker] of cases) {
      const body = await (await fetch("vestoro://app" + path)).text();
      ok(body.includes(marker), path + " did not answer " + marker);
    }
  });
  await check("asset lookup: binary assets are answered uncompressed with their type", async () => {
    for (const [key, expected] of Object.entries(cfg.binaryAssets)) {
      const r = await fetch(key);
      eq(b64(await bytesOf(r)), expected, key);
    }
    eq((await fetch("/static/data.wasm")).headers.get("content-type"), "application/wasm");
  });

  // --- other origins --------------------------------------------------------------
  await check("a cross-origin frame cannot call commands", async () => {
    const answer = frameMessage("remote-frame");
    addFrame(cfg.server + "/frame.html");
    const m = await answer;
    eq([m.globals, m.ok], ["object", false]);
    includes(m.value, "refused");
  });
  await check("a child frame of the application's origin cannot call commands", async () => {
    const answer = frameMessage("app-frame");
    addFrame("/frame.html");
    const m = await answer;
    eq(m.ok, false);
    includes(m.value, "refused");
  });
  await check("navigation and new windows to other origins are blocked", async () => {
    const before = location.href;
    // A user's click on a link that opens a new window.
    const link = document.createElement("a");
    link.href = cfg.server + "/popup.html";
    link.target = "_blank";
    link.textContent = "popup";
    link.style.cssText = "position:fixed;left:0;top:0;width:200px;height:60px;display:block;z-index:9";
    document.body.appendChild(link);
    await S.invoke("test_click", { x: 50, y: 30 });
    location.href = cfg.server + "/blocked.html";
    await waitFor(async () => {
      const b = await S.invoke("test_blocked");
      return b.blocked.includes(cfg.server + "/blocked.html") && b.blocked.includes(cfg.server + "/popup.html") &&
             b.external.includes(cfg.server + "/blocked.html");
    }, "both blocks", 10000, () => S.invoke("test_blocked"));
    const b = await S.invoke("test_blocked");
    ok(b.external.includes(cfg.server + "/blocked.html"), "web link not handed to the browser: " + JSON.stringify(b));
    eq(location.href, before, "still on the application page");
    eq(await S.invoke("test_echo", { still: "works" }), { still: "works" });
  });

  // Main-frame navigations away from the application: nothing reaches the
  // server, web addresses go to the system browser exactly once, and the
  // page (with its heap) is still there afterwards.
  const heap = { alive: true };
  window.heapProbe = heap;
  const startPage = location.href;
  const fixed = (tag) => {
    const e = document.createElement(tag);
    e.style.cssText = "position:fixed;left:0;top:0;width:200px;height:60px;display:block;z-index:10;margin:0;border:0";
    document.body.appendChild(e);
    return e;
  };
  // A click at the element's place, waited for until it has arrived there
  // (the element must stay until then: the reply may overtake the release).
  const clicked = [];
  const clickOn = async (element, frameKind) => {
    const arrived = frameKind
      ? frameMessage(frameKind)
      : new Promise((resolve) => element.addEventListener("click", resolve, { once: true }));
    clicked.push(element);
    await S.invoke("test_click", { x: 50, y: 30 });
    await Promise.race([arrived, new Promise((r) => setTimeout(r, 2000))]);
  };
  const clickFrame = async (to) => {
    const f = fixed("iframe");
    const ready = frameMessage("top-frame");
    f.src = cfg.server + "/top-frame.html?to=" + encodeURIComponent(to);
    await ready;
    return f;
  };
  const localPage = S.convertFileSrc(assets + "/probe/page.html");
  const navigations = [
    // [name, target: "http" | "https" | "hang" (a web address made for the row) | null,
    //  prepare(url) -> action, {browser: whether it goes to the system browser (default: a web
    //  address does), refused: the address the shell reports refusing (default: the web address;
    //  null: the engine refuses it by itself)}]
    ["a link click", "http", (url) => async () => {
      const a = fixed("a");
      a.href = url;
      a.textContent = "link";
      await clickOn(a);
    }],
    ["a form POST", "http", (url) => () => {
      const f = document.createElement("form");
      f.method = "POST";
      f.action = url;
      const i = document.createElement("input");
      i.name = "secret";
      i.value = "form-data";
      f.appendChild(i);
      document.body.appendChild(f);
      f.submit();
      f.remove();
    }, { browser: false }],
    ["location to an https server whose TLS fails", "https", (url) => () => { location.href = url; }],
    ["location to an http server that never answers", "hang", (url) => () => { location.href = url; }],
    ["window.open on a click", "http", (url) => async () => {
      const b = fixed("button");
      b.onclick = () => window.open(url);
      await clickOn(b);
    }],
    ["a meta refresh", "http", (url) => () => {
      const m = document.createElement("meta");
      m.httpEquiv = "refresh";
      m.content = "0;url=" + url;
      document.head.appendChild(m);
    }],
    ["about:blank", null, () => () => { location.href = "about:blank"; }, { refused: "about:blank" }],
    ["a data: address", null, () => () => { location.href = "data:text/html,<p>data</p>"; },
     { refused: "data:text/html,<p>data</p>" }],
    ["a local file", null, () => () => { location.href = localPage; }, { refused: localPage }],
    ["a frame of another origin sets top.location on a click", "http", async (url) => {
      const f = await clickFrame(url);
      return () => clickOn(f, "top-frame");
    }],
    ["a frame of another origin sets top.location to javascript: on a click", null, async () => {
      const f = await clickFrame("javascript:'<p>replaced</p>'");
      return () => clickOn(f, "top-frame");
    }, { refused: null }],
    // Needs no request, so it commits: the page comes back from the back-forward cache.
    ["a frame of another origin sets top.location to about:srcdoc on a click", null, async () => {
      const f = await clickFrame("about:srcdoc");
      return () => clickOn(f, "top-frame");
    }, { refused: "about:srcdoc" }],
  ];
  const serverPort = new URL(cfg.server).port;
  for (const [index, [name, target, prepare, expect = {}]] of navigations.entries()) {
    await check("main frame: " + name + " leaves nothing on the wire and the page in place", async () => {
      const path = (target === "hang" ? "/hang/" : "/nav/") + index;
      const url = target === "https" ? "https://127.0.0.1:" + serverPort + path : cfg.server + path;
      const toBrowser = expect.browser ?? target !== null;
      const refused = expect.refused === undefined ? url : expect.refused;
      const act = await prepare(url);
      const seenBefore = (await S.invoke("test_server_log")).length;
      const before = await S.invoke("test_blocked");
      await act();
      const settled = async () => {
        const b = await S.invoke("test_blocked");
        return (!toBrowser || b.external.includes(url)) && (refused === null || b.blocked.includes(refused));
      };
      await waitFor(settled, "the shell's refusal", 5000, () => S.invoke("test_blocked"));
      await new Promise((r) => setTimeout(r, 700));  // time for anything else to happen
      const after = await S.invoke("test_blocked");
      eq(after.external.slice(before.external.length), toBrowser ? [url] : [], "addresses handed to the system browser");
      eq(after.blocked.slice(before.blocked.length), refused === null ? [] : [refused], "addresses the shell refused");
      eq((await S.invoke("test_server_log")).slice(seenBefore), [], "what the server received");
      eq(location.href, startPage, "the main frame's address");
      ok(window.heapProbe === heap && heap.alive, "the page's heap is not the same");
      eq(await S.invoke("test_echo", { still: "works" }), { still: "works" });
      clicked.splice(0).forEach((e) => e.remove());
    });
  }

  // Last, as it changes the window.
  await check("the restored window is 1280 x 720", async () => {
    await S.invoke("test_unmaximize");
    eq(await S.window.isMaximized(), false, "isMaximized");
    eq(await S.window.innerSize(), { width: 1280, height: 720 }, "innerSize");
  });

  await S.invoke("test_done");
})().catch((e) => window.__VESTORO__.invoke("test_report", { name: "page script", ok: false, detail: String(e && e.stack || e) })
  .then(() => window.__VESTORO__.invoke("test_done")));
