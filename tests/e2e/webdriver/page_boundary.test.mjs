// Drives the real program through WebKitWebDriver across the page boundary:
// a server on 127.0.0.1 records every connection and request it receives,
// and a stand-in system browser (the session's default handler of web
// addresses) records the addresses it is given. A real click on a link and a
// form posted from the start page reach neither the server nor (the form)
// the browser, and the page stays; a frame of that server cannot tell a
// local file that exists from one that does not.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { By } from "selenium-webdriver";
import { endSession, startSession, waitUntil } from "./session.mjs";

// The frame of another origin: loads a local file that exists and one that
// does not, and tells the page what it saw of each.
const framePage = (present, missing) => `<!doctype html><meta charset="utf-8"><script>
  const load = (src) => new Promise((resolve) => {
    const i = new Image();
    i.onload = () => resolve("load");
    i.onerror = () => resolve("error");
    i.src = src;
  });
  Promise.all([load(${JSON.stringify(present)}), load(${JSON.stringify(missing)})])
    .then(([present, missing]) => parent.postMessage({ present, missing }, "*"));
</script>`;

test("the main frame stays on the application and local files stay with it", { timeout: 120000 }, async (t) => {
  const work = await mkdtemp(path.join(os.tmpdir(), "vestoro-boundary-"));
  t.after(() => rm(work, { recursive: true, force: true }));
  const picture = path.join(work, "picture.png");
  // A 1 x 1 PNG.
  await writeFile(picture, Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==", "base64"));

  // The stand-in browser, made the default handler of http and https.
  const calls = path.join(work, "browser.log");
  const browser = path.join(work, "browser");
  await writeFile(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${calls}'\n`);
  await chmod(browser, 0o700);
  const data = path.join(work, "data"), config = path.join(work, "config");
  await mkdir(path.join(data, "applications"), { recursive: true });
  await mkdir(config, { recursive: true });
  await writeFile(path.join(data, "applications", "stand-in-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Stand-in browser\nNoDisplay=true\nExec=${browser} %u\n` +
    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  await writeFile(path.join(config, "mimeapps.list"), "[Default Applications]\n" +
    "x-scheme-handler/http=stand-in-browser.desktop\nx-scheme-handler/https=stand-in-browser.desktop\n");
  const browserCalls = async () => (await readFile(calls, "utf8").catch(() => "")).split("\n").filter(Boolean);

  // The recording server; the page asks it only for the frame.
  const seen = [];
  let frame = "";
  const server = http.createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => { body += chunk; });
    request.on("end", () => {
      seen.push({ method: request.method, url: request.url, body });
      response.writeHead(200, { "content-type": "text/html" });
      response.end(request.url === "/frame.html" ? frame : "<p>must not be asked</p>");
    });
  });
  server.on("connection", () => seen.push({ connection: true }));
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  t.after(() => server.close());
  const origin = `http://127.0.0.1:${server.address().port}`;

  const driver = await startSession(t, { ...process.env, XDG_DATA_HOME: data, XDG_CONFIG_HOME: config });
  try {
    await driver.wait(async () => (await driver.getTitle()) === "Vestoro", 30000);
    const start = await driver.getCurrentUrl();
    await driver.executeScript("window.boundaryMarker = {};");
    const pageStayed = () => driver.executeScript("return !!window.boundaryMarker && location.href;");

    // A real click on a link: to the browser once, nothing on the wire.
    await driver.executeScript(`const a = document.createElement("a");
      a.id = "away"; a.href = arguments[0]; a.textContent = "away";
      a.style.cssText = "display:block;position:fixed;left:0;top:0;width:200px;height:50px;z-index:10";
      document.body.appendChild(a);`, origin + "/link");
    await driver.findElement(By.id("away")).click();
    await waitUntil("the system browser", 10000, async () => (await browserCalls()).length > 0);
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await browserCalls(), [origin + "/link"]);
    assert.equal(await pageStayed(), start);

    // A form posted to the server: not sent, not to the browser.
    await driver.executeScript(`const f = document.createElement("form");
      f.method = "POST"; f.action = arguments[0];
      const i = document.createElement("input"); i.name = "secret"; i.value = "form-data";
      f.appendChild(i); document.body.appendChild(f); f.submit();`, origin + "/form");
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(await browserCalls(), [origin + "/link"]);
    assert.equal(await pageStayed(), start);
    assert.deepEqual(seen, [], "what the server received");

    // A frame of the server sees a local file that exists as one that does not.
    const local = (p) => driver.executeScript("return window.__VESTORO__.convertFileSrc(arguments[0]);", p);
    frame = framePage(await local(picture), await local(path.join(work, "missing.png")));
    const answer = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      addEventListener("message", (ev) => done(ev.data), { once: true });
      const f = document.createElement("iframe"); f.src = arguments[0]; document.body.appendChild(f);`, origin + "/frame.html");
    assert.deepEqual(answer, { present: "error", missing: "error" });
    assert.deepEqual(seen.filter((s) => !s.connection).map((s) => s.url), ["/frame.html"]);
    // The application page itself still reads the file.
    assert.equal(await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      fetch(arguments[0]).then((r) => done(r.status), (e) => done(String(e)));`, await local(picture)), 200);
  } finally {
    await endSession(driver);
  }
});
