#pragma once

#include "shell/bridge/message.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvalto::shell::bridge {

// The script world in which the relay runs and the only place where the
// message handler exists. Page scripts cannot reach it.
inline constexpr char const* relay_world = "corvalto-bridge";
inline constexpr char const* handler_name = "corvalto";

// The attribute that marks the parts of a page that move the window.
inline constexpr std::string_view drag_region_attribute = "data-corvalto-drag-region";

// What both scripts share: the events between them, and the built-ins
// they use, taken when they start. Page scripts run later and cannot change
// what was taken then; a page's elements can shadow names on `document`
// (<img name="dispatchEvent">), even in the relay's world.
inline constexpr std::string_view script_prelude = R"js(
  const REQUEST = 'corvalto:bridge-request';
  const REPLY = 'corvalto:bridge-reply';
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const Event_ = CustomEvent;
  const String_ = String;
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
)js";

// A script ready to inject: `body` after the prelude, in a function of the
// call limit (MAX_BYTES) and of the refusal of a larger call (TOO_LARGE_TEXT).
inline std::string script_source(std::string_view body)
{
    return "((MAX_BYTES, TOO_LARGE_TEXT) => {" + std::string(script_prelude) + std::string(body) + "})("
        + std::to_string(max_message_bytes) + ", " + nlohmann::json(oversized_call_text).dump() + ");\n";
}

// Injected into every frame's own world at document start: the global
// `window.corvalto.invoke(command, args)`, returning a promise that resolves
// with the command's JSON value or rejects with the bare message string.
// It talks to the relay through DOM events that carry JSON text; it never
// learns where the relay sends them. The arguments go as their own JSON
// text; writing them stops as soon as they are surely over the limit, and
// the relay is told the call is too large instead. It also sends the
// window-dragging commands for elements under the drag-region marker.
inline constexpr std::string_view page_script = R"js(
  if (Object.prototype.hasOwnProperty.call(window, 'corvalto')) return;
  const MARKER = '[data-corvalto-drag-region]';
  const pending = new Map();
  const TOO_LARGE = {};
  let nextId = 1;

  // The JSON text of `args`, or TOO_LARGE once what is written so far
  // (counted low: one character a value besides its text) is over the limit.
  function argumentsText(args) {
    let budget = MAX_BYTES;
    try {
      return stringify(args, (key, value) => {
        budget -= 1 + (typeof value === 'string' ? value.length : 1);
        if (budget < 0) throw TOO_LARGE;
        return value;
      });
    } catch (e) {
      if (e === TOO_LARGE) return TOO_LARGE;
      throw e;
    }
  }

  listen.call(doc, REPLY, (event) => {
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
        const name = String_(command);
        const text = name.length > MAX_BYTES ? TOO_LARGE : argumentsText(args === undefined ? {} : args);
        const call = text === TOO_LARGE ? '' : stringify({ id, command: name, args: text });
        // What the relay would not read goes as a note that the call is too large.
        detail = call && call.length <= MAX_BYTES ? call : stringify({ id, oversized: true });
      } catch (e) {
        reject(String_(e && e.message ? e.message : e));
        return;
      }
      pending.set(id, { resolve, reject });
      dispatch.call(doc, new Event_(REQUEST, { detail }));
    });
  }

  const inDragRegion = (target) => !!(target && target.closest && target.closest(MARKER));
  listen.call(doc, 'mousedown', (event) => {
    if (event.button !== 0 || event.detail > 1 || !inDragRegion(event.target)) return;
    invoke('plugin:window|start_dragging').catch(() => {});
  }, true);
  listen.call(doc, 'dblclick', (event) => {
    if (event.button !== 0 || !inDragRegion(event.target)) return;
    invoke('plugin:window|internal_toggle_maximize').catch(() => {});
  }, true);

  Object.defineProperty(window, 'corvalto', {
    value: Object.freeze({ invoke }),
    enumerable: true, configurable: false, writable: false,
  });
)js";

// Injected into every frame in the relay world at document start. It adds
// what only it can know for sure (its frame's own origin and URL, and
// whether it is the top frame) and posts to the handler; the handler's
// answer goes back to the page world by the request's id. It reads no
// request longer than the limit, forwards no message longer than it
// (refusing the call with TOO_LARGE_TEXT), and takes everything it uses
// when it starts (the prelude and the encoder).
inline constexpr std::string_view relay_script = R"js(
  const handler = window.webkit.messageHandlers.corvalto;
  const encoder = new TextEncoder();
  const encode = TextEncoder.prototype.encode;
  const utf8Length = (text) => (text.length > MAX_BYTES ? text.length : encode.call(encoder, text).length);

  listen.call(doc, REQUEST, (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string' || detail.length > MAX_BYTES) return;
    let request;
    try { request = parse(detail); } catch (e) { return; }
    if (!request || typeof request.id !== 'number') return;
    const answer = (reply) => {
      dispatch.call(doc, new Event_(REPLY, {
        detail: stringify({ id: request.id, ok: reply.ok === true, value: reply.value }),
      }));
    };
    if (request.oversized === true) {
      answer({ ok: false, value: TOO_LARGE_TEXT });
      return;
    }
    // The page script sends the arguments as JSON text; a request made by
    // hand may hold them as a value.
    const args = request.args;
    const message = stringify({
      command: String_(request.command),
      args: args === undefined || typeof args === 'string' ? args : stringify(args),
      frame: { origin: self.origin, url: location.href, top: window === window.top },
    });
    if (utf8Length(message) > MAX_BYTES) {
      answer({ ok: false, value: TOO_LARGE_TEXT });
      return;
    }
    handler.postMessage(message).then(
      (text) => { try { answer(parse(text)); } catch (e) { answer({ ok: false, value: String_(e.message) }); } },
      (error) => answer({ ok: false, value: String_(error && error.message ? error.message : error) }));
  });
)js";

}
