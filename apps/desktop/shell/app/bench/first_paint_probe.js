// Benchmark probe added to a copy of the page (whose own self-test is left
// out): once the page has mounted its view, waits two frames (the content is
// then painted) and reports that moment, in epoch milliseconds, as the
// self-test report's one step, which ends the program.
const root = document.getElementById('app');
const ready = () => root !== null && root.dataset.mounted === '1';
const report = () =>
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      const painted = String(Math.round(performance.timeOrigin + performance.now()));
      window.__VLMX_BRIDGE__.invoke('selftest_report', { report: { ok: true, steps: [painted], error: null } });
    }),
  );
if (ready()) {
  report();
} else {
  new MutationObserver((_, observer) => {
    if (!ready()) return;
    observer.disconnect();
    report();
  }).observe(document.documentElement, { attributes: true, childList: true, subtree: true });
}
