// Drives the real program through WebKitWebDriver: it must come up on the
// start page, answer a command through the page's invoke function and give
// a screenshot of its window.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { writeFile } from "node:fs/promises";
import net from "node:net";
import { By, Capabilities, WebDriver, until } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitUntilReady(url, ms) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const r = await fetch(url);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > end) throw new Error("WebKitWebDriver did not come up at " + url);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test("the program opens the start page, answers a command and shows its window", { timeout: 120000 }, async (t) => {
  const port = await freePort();
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { stdio: "inherit" });
  t.after(() => driverProcess.kill());
  await waitUntilReady(`http://127.0.0.1:${port}/status`, 20000);

  // No browser name: the driver starts the binary it is given, with no arguments.
  const capabilities = new Capabilities({ "webkitgtk:browserOptions": { binary: process.env.VESTORO_BINARY, args: [] } });
  const driver = WebDriver.createSession(new Executor(new HttpClient(`http://127.0.0.1:${port}`)), capabilities);
  try {
    const model = await driver.wait(until.elementLocated(By.css('#model:not([data-state="pending"])')), 30000);
    assert.equal(await driver.getTitle(), "Vestoro");
    assert.equal(await driver.findElement(By.id("product")).getText(), "Vestoro");
    assert.equal(await driver.findElement(By.id("version")).getText(), "Version 1.1.1");
    assert.equal(await model.getAttribute("data-state"), "none", "started without a model file");

    const reply = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__VESTORO__.invoke("open_local_model").then(
        (value) => done({ ok: true, value }), (value) => done({ ok: false, value }));`);
    assert.deepEqual(reply, { ok: false, value: "Missing path as first argument." });

    const png = Buffer.from(await driver.takeScreenshot(), "base64");
    assert.equal(png.subarray(1, 4).toString("latin1"), "PNG");
    await writeFile(process.env.VESTORO_SCREENSHOT, png);
  } finally {
    // Ending the session closes the window, and with it the program: the
    // driver may then find no window to report on.
    await driver.quit().catch((e) => assert.equal(e.name, "NoSuchWindowError"));
  }
});
