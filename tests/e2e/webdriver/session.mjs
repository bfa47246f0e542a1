// A WebKitWebDriver session on the program under test (VESTORO_BINARY): the
// driver runs on a free loopback port until the test ends.
import { spawn } from "node:child_process";
import net from "node:net";
import { Capabilities, WebDriver } from "selenium-webdriver";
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

export async function waitUntil(what, ms, condition) {
  const end = Date.now() + ms;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// `env` is the driver's environment, which the program inherits.
export async function startSession(t, env = process.env) {
  const port = await freePort();
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { stdio: "inherit", env });
  t.after(() => driverProcess.kill());
  await waitUntil("WebKitWebDriver", 20000, () => fetch(`http://127.0.0.1:${port}/status`).then((r) => r.ok, () => false));
  // No browser name: the driver starts the binary it is given, with no arguments.
  const capabilities = new Capabilities({ "webkitgtk:browserOptions": { binary: process.env.VESTORO_BINARY, args: [] } });
  return WebDriver.createSession(new Executor(new HttpClient(`http://127.0.0.1:${port}`)), capabilities);
}

// Ending the session closes the window, and with it the program: the driver
// may then find no window to report on.
export function endSession(driver) {
  return driver.quit().catch((e) => {
    if (e.name !== "NoSuchWindowError") throw e;
  });
}
