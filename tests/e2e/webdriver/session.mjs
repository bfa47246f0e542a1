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

// `env` is the driver's environment, which the program inherits. Now and
// then a session is never established (the driver has started the program,
// which is up, but the session's reply never comes); such an attempt is
// ended with its driver and program, and the session asked for again, up to
// three attempts in all.
export async function startSession(t, env = process.env) {
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    // Its own process group: ending it ends the program the driver started.
    const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"],
                                { stdio: "inherit", env, detached: true });
    const stop = () => { try { process.kill(-driverProcess.pid, "SIGKILL"); } catch {} };
    t.after(stop);
    await waitUntil("WebKitWebDriver", 20000, () => fetch(`http://127.0.0.1:${port}/status`).then((r) => r.ok, () => false));
    // No browser name: the driver starts the binary it is given, with no arguments.
    const capabilities = new Capabilities({ "webkitgtk:browserOptions": { binary: process.env.VESTORO_BINARY, args: [] } });
    const driver = WebDriver.createSession(new Executor(new HttpClient(`http://127.0.0.1:${port}`)), capabilities);
    let timer;
    const established = await Promise.race([
      driver.getSession().then(() => true),
      new Promise((resolve) => { timer = setTimeout(() => resolve(false), 30000); }),
    ]).finally(() => clearTimeout(timer));
    if (established) return driver;
    stop();
    if (attempt === 3) throw new Error("no WebDriver session in three attempts of 30 s");
    console.error("# no WebDriver session within 30 s: asking again");
  }
}

// Ending the session closes the window, and with it the program: the driver
// may then find no window to report on.
export function endSession(driver) {
  return driver.quit().catch((e) => {
    if (e.name !== "NoSuchWindowError") throw e;
  });
}
