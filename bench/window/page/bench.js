// The same page work in the shell and in the bare window: report the first
// script at once, then, when asked (?n=N), time N sequential round trips and
// N round trips 100 at a time of one command (?command=NAME, else bench_echo).
(async function () {
  "use strict";
  let call;
  if (window.__VESTORO__) {
    call = (name, args) => window.__VESTORO__.invoke(name, args);
  } else {
    const handler = window.webkit.messageHandlers.bare;
    call = (name, args) => handler.postMessage(JSON.stringify({ name, args })).then((reply) => JSON.parse(reply));
  }
  await call("bench_first", {});
  const params = new URLSearchParams(location.search);
  const n = Number(params.get("n") || 0);
  if (!n) return;
  const command = params.get("command") || "bench_echo";
  const args = (i) => ({ hnd: "bench", i, text: "round trip" });
  for (let i = 0; i < 50; ++i) await call(command, args(i));  // warm-up
  let t = performance.now();
  for (let i = 0; i < n; ++i) await call(command, args(i));
  const sequential = performance.now() - t;
  t = performance.now();
  for (let done = 0; done < n; done += 100) {
    await Promise.all(Array.from({ length: Math.min(100, n - done) }, (_, i) => call(command, args(i))));
  }
  const concurrent = performance.now() - t;
  await call("bench_report", { n, sequential, concurrent });
})();
