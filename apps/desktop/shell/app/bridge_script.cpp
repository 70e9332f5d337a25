#include "app/bridge_script.hpp"

namespace app {

// window.__VLMX_BRIDGE__: invoke(cmd, args) posts {cmd, args} to the shell's
// message handler and settles with its reply ({ok, value} or {ok, error});
// transformCallback keeps a function under a handle, which the shell calls
// with {event, id, payload}; a press on an element marked as a drag region
// asks the shell to move the window.
std::string_view bridge_script() {
    return R"js((() => {
  if (window.__VLMX_BRIDGE__ || !window.webkit || !window.webkit.messageHandlers.vlmx) return;
  const handler = window.webkit.messageHandlers.vlmx;
  const callbacks = new Map();
  let nextHandle = 1;
  const invoke = (cmd, args) =>
    handler.postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }))
      .then((text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
  const bridge = {
    invoke,
    transformCallback(fn) {
      const handle = nextHandle++;
      callbacks.set(handle, fn);
      return handle;
    },
    unregisterCallback(handle) {
      callbacks.delete(handle);
    },
  };
  Object.defineProperty(window, '__VLMX_BRIDGE__', { value: Object.freeze(bridge) });
  Object.defineProperty(window, '__VLMX_DELIVER__', {
    value: (handle, message) => {
      const fn = callbacks.get(handle);
      if (fn) fn(message);
    },
  });
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-vlmx-drag-region]');
    if (!region || e.target.closest('button, a, input, select, textarea, [role="button"]')) return;
    e.preventDefault();
    invoke('plugin:window|start_dragging', {}).catch(() => {});
  });
})();
)js";
}

}  // namespace app
