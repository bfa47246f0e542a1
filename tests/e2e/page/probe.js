// Tries every kind of load against the asset protocol from the document it
// runs in and posts what it saw to the top frame: {kind: "probe", context,
// results: {<load kind>: {present, missing}}}. The same text runs in the
// application page, in frames of another origin, in a local page and in
// srcdoc frames; `base` is the asset-protocol URL of the probe folder.
window.vestoroProbe = async function (context, base) {
  "use strict";
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const within = (promise, ms = 3000) => Promise.race([promise, wait(ms).then(() => "no answer")]);
  const bytes = (buffer) => Array.from(new Uint8Array(buffer)).join(",");
  // Each request names its context and kind, for the shell's record of what reached it.
  const url = (file, kind) => base + file + "?context=" + encodeURIComponent(context) + "&kind=" + encodeURIComponent(kind);
  const element = (tag, attributes, good, bad) => new Promise((resolve) => {
    const e = document.createElement(tag);
    e.addEventListener(good, () => resolve(good), { once: true });
    e.addEventListener(bad, () => resolve(bad), { once: true });
    for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
    (document.body || document.documentElement).appendChild(e);
  });
  const kinds = {
    fetch: ["data.txt", (u) => fetch(u).then(async (r) => "status " + r.status + " bytes " + bytes(await r.arrayBuffer()),
                                             (e) => "rejected " + e.name)],
    xhr: ["data.txt", (u) => new Promise((resolve) => {
      const x = new XMLHttpRequest();
      x.open("GET", u);
      x.responseType = "arraybuffer";
      x.onload = () => resolve("status " + x.status + " bytes " + bytes(x.response));
      x.onerror = () => resolve("error");
      x.send();
    })],
    img: ["pixel.png", (u) => element("img", { src: u }, "load", "error")],
    script: ["script.js", async (u) => {
      const s = document.createElement("script");
      const r = await new Promise((resolve) => {
        s.onload = () => resolve("load");
        s.onerror = () => resolve("error");
        s.src = u;
        (document.body || document.documentElement).appendChild(s);
      });
      return r + (s.dataset.ran ? " and ran" : "");
    }],
    stylesheet: ["style.css", (u) => element("link", { rel: "stylesheet", href: u }, "load", "error")],
    "css url()": ["pixel.png", async (u) => {
      const d = document.createElement("div");
      d.style.cssText = "width:2px;height:2px;background-image:url('" + u + "')";
      (document.body || document.documentElement).appendChild(d);
      await wait(300);
      return "styled";
    }],
    font: ["data.txt", (u) => new FontFace("probe" + Math.random().toString(36).slice(2), "url('" + u + "')").load()
      .then(() => "loaded", (e) => "failed " + e.name)],
    video: ["data.txt", (u) => element("video", { src: u, preload: "auto" }, "loadedmetadata", "error")],
    audio: ["data.txt", (u) => element("audio", { src: u, preload: "auto" }, "loadedmetadata", "error")],
    iframe: ["page.html", async (u) => {
      const r = await element("iframe", { src: u }, "load", "error");
      return r;
    }],
    object: ["data.txt", (u) => element("object", { data: u, type: "text/plain" }, "load", "error")],
    worker: ["script.js", (u) => new Promise((resolve) => {
      try {
        const w = new Worker(u);
        w.onerror = () => resolve("error");
        w.onmessage = () => resolve("message");
      } catch (e) {
        resolve("threw " + e.name);
      }
    })],
    "import()": ["module.js", (u) => import(u).then((m) => "imported " + m.probeModule, (e) => "failed " + e.name)],
  };
  const results = {};
  await Promise.all(Object.entries(kinds).map(async ([kind, [file, load]]) => {
    const [present, missing] = await Promise.all([within(load(url(file, kind))), within(load(url("missing-" + file, kind)))]);
    results[kind] = { present, missing };
  }));
  top.postMessage({ kind: "probe", context, results }, "*");
};
