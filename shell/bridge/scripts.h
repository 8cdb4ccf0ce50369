#pragma once

#include <string_view>

namespace corvalto::shell::bridge {

// The script world in which the relay runs and the only place where the
// message handler exists. Page scripts cannot reach it.
inline constexpr char const* relay_world = "corvalto-bridge";
inline constexpr char const* handler_name = "corvalto";

// The attribute that marks the parts of a page that move the window.
inline constexpr std::string_view drag_region_attribute = "data-corvalto-drag-region";

// Injected into every frame's own world at document start: the global
// `window.corvalto.invoke(command, args)`, returning a promise that resolves
// with the command's JSON value or rejects with the bare message string.
// It talks to the relay through DOM events that carry JSON text; it never
// learns where the relay sends them. It also sends the window-dragging
// commands for elements under the drag-region marker.
inline constexpr std::string_view page_script = R"js((() => {
  if (Object.prototype.hasOwnProperty.call(window, 'corvalto')) return;
  const REQUEST = 'corvalto:bridge-request';
  const REPLY = 'corvalto:bridge-reply';
  const MARKER = '[data-corvalto-drag-region]';
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const Event_ = CustomEvent;
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const pending = new Map();
  let nextId = 1;

  doc.addEventListener(REPLY, (event) => {
    if (typeof event.detail !== 'string') return;
    let reply;
    try { reply = parse(event.detail); } catch (e) { return; }
    const entry = pending.get(reply.id);
    if (!entry) return;
    pending.delete(reply.id);
    if (reply.ok === true) entry.resolve(reply.value);
    else entry.reject(reply.value);
  });

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      let detail;
      try {
        detail = stringify({ id, command: String(command), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      pending.set(id, { resolve, reject });
      dispatch.call(doc, new Event_(REQUEST, { detail }));
    });
  }

  const inDragRegion = (target) => !!(target && target.closest && target.closest(MARKER));
  doc.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.detail > 1 || !inDragRegion(event.target)) return;
    invoke('plugin:window|start_dragging').catch(() => {});
  }, true);
  doc.addEventListener('dblclick', (event) => {
    if (event.button !== 0 || !inDragRegion(event.target)) return;
    invoke('plugin:window|internal_toggle_maximize').catch(() => {});
  }, true);

  Object.defineProperty(window, 'corvalto', {
    value: Object.freeze({ invoke }),
    enumerable: true, configurable: false, writable: false,
  });
})();
)js";

// Injected into every frame in the relay world at document start. It adds
// what only it can know for sure (its frame's own origin and URL, and
// whether it is the top frame) and posts to the handler; the handler's
// answer goes back to the page world by the request's id.
inline constexpr std::string_view relay_script = R"js((() => {
  const handler = window.webkit.messageHandlers.corvalto;
  const REQUEST = 'corvalto:bridge-request';
  const REPLY = 'corvalto:bridge-reply';
  document.addEventListener(REQUEST, (event) => {
    if (typeof event.detail !== 'string') return;
    let request;
    try { request = JSON.parse(event.detail); } catch (e) { return; }
    if (!request || typeof request.id !== 'number') return;
    const answer = (reply) => {
      document.dispatchEvent(new CustomEvent(REPLY, {
        detail: JSON.stringify({ id: request.id, ok: reply.ok === true, value: reply.value }),
      }));
    };
    const message = JSON.stringify({
      command: String(request.command),
      args: request.args,
      frame: { origin: self.origin, url: location.href, top: window === window.top },
    });
    handler.postMessage(message).then(
      (text) => { try { answer(JSON.parse(text)); } catch (e) { answer({ ok: false, value: String(e.message) }); } },
      (error) => answer({ ok: false, value: String(error && error.message ? error.message : error) }));
  });
})();
)js";

}
