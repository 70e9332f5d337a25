// The display tests' page: checks the bridge, the policy and the navigation
// rules from inside the web view, then sends the self-test report. Only the
// main window runs it; the popover loads the same page with a query.
if (location.search !== '') await new Promise(() => {});
const bridge = window.__VLMX_BRIDGE__;
const steps = [];
let failure = null;

async function step(name, check) {
  try {
    const detail = await check();
    steps.push(detail === undefined ? name : `${name}: ${detail}`);
  } catch (e) {
    failure = failure ?? `${name}: ${e instanceof Error ? e.message : String(e)}`;
  }
}
const expect = (cond, text) => {
  if (!cond) throw new Error(text);
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

await step('version', async () => {
  const version = await bridge.invoke('get_app_version');
  expect(version === '0.2.1', `got ${JSON.stringify(version)}`);
});
await step('eval refused', () => {
  let refused = false;
  try {
    eval('1 + 1');
  } catch {
    refused = true;
  }
  expect(refused, 'eval ran');
});
await step('policy header', async () => {
  const response = await fetch('/index.html');
  const policy = response.headers.get('content-security-policy') ?? '';
  expect(policy.includes("script-src 'self'") && !policy.includes('unsafe-eval'), `policy ${policy}`);
});
await step('event', async () => {
  const got = new Promise((resolve, reject) => {
    const handler = bridge.transformCallback((e) => resolve(e));
    bridge.invoke('plugin:event|listen', { event: 'setup-open', target: { kind: 'Any' }, handler }).catch(reject);
    setTimeout(() => reject(new Error('no event')), 5000);
  });
  await sleep(50);
  await bridge.invoke('open_setup_guide');
  const event = await got;
  expect(event.event === 'setup-open' && event.payload === null, JSON.stringify(event));
});
await step('unknown command refused', async () => {
  let text = null;
  await bridge.invoke('no_such_command').catch((e) => (text = e));
  expect(text === 'Command no_such_command not found', String(text));
});
await step('app state', async () => {
  const state = await bridge.invoke('get_app_state');
  expect(state.simulated === true, JSON.stringify(state).slice(0, 80));
});
await step('window size', () => {
  expect(window.innerWidth === 1100 && window.innerHeight === 760, `${window.innerWidth}x${window.innerHeight}`);
  const centred = Math.abs(window.screenX - (screen.width - window.outerWidth) / 2) < 40;
  expect(centred, `at ${window.screenX},${window.screenY} on ${screen.width}x${screen.height}`);
  return `${window.innerWidth}x${window.innerHeight} at ${window.screenX},${window.screenY}`;
});
await step('stays on its origin', async () => {
  for (const address of ['https://example.invalid/', 'file:///etc/hostname']) {
    window.location.href = address;
    await sleep(400);
    expect(window.location.href.startsWith('vellumix://localhost/'), `went to ${window.location.href}`);
  }
  expect(window.open('https://example.invalid/') === null, 'a window opened');
});

document.getElementById('out').textContent = failure ?? 'ok';
await bridge.invoke('selftest_report', { report: { ok: failure === null, steps, error: failure } });
