// Drives the real program through WebKitWebDriver: it must come up on the
// start page, answer a command through the page's invoke function and give
// a screenshot of its window.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import { By, until } from "selenium-webdriver";
import { endSession, startSession } from "./session.mjs";

test("the program opens the start page, answers a command and shows its window", { timeout: 120000 }, async (t) => {
  const driver = await startSession(t);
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
    await endSession(driver);
  }
});
