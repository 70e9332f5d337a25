// The main window asks once for a new global shortcut, as the Devices page
// would; the popover and the on-screen confirmation load this page too and
// do nothing.
if (location.search === '' && window.__VLMX_BRIDGE__) {
  window.__VLMX_BRIDGE__.invoke('set_shortcut', { shortcut: 'ctrl+shift+space' }).catch(() => {});
}
