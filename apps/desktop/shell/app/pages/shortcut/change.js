// The main window asks for new global shortcuts as the Devices page would:
// first one another client holds, then, after a pause for the test to press
// keys, a free one. The popover and the on-screen confirmation load this page
// too and do nothing.
if (location.search === '' && window.__VLMX_BRIDGE__) {
  const bridge = window.__VLMX_BRIDGE__;
  bridge
    .invoke('set_shortcut', { shortcut: 'ctrl+shift+space' })
    .catch(() => {})
    .then(() => new Promise((done) => setTimeout(done, 6000)))
    .then(() => bridge.invoke('set_shortcut', { shortcut: 'control + alt + k' }))
    .catch(() => {});
}
