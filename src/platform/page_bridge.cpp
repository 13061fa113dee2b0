/*
 * Builds the script that defines the page's API object, once over WebKit messages and once over
 * HTTP, and turns the page's requests into typed values. The shared core is a template:
 * with_transport puts a transport into it and then swaps placeholder names for the header's
 * constants, which the delivery bodies use too, so both sides agree on the names. Requests go the
 * other way: parse_bridge_request turns text into JSON and hands it to read_bridge_request, which
 * checks a field's type before reading it. Nothing is kept between calls.
 */
#include "platform/page_bridge.hpp"
#include "base/result.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace ruvo::platform {
namespace {

// Shared by both transports; TRANSPORT is an object with send(message) -> Promise<JSON text> and start(deliver).
constexpr std::string_view kBridgeCore = R"JS((function () {
  'use strict';
  if (window.__RUVO__) return;
  const transport = (TRANSPORT);
  const listeners = new Map();
  const toError = (e) => new Error(e && typeof e.message === 'string' ? e.message : String(e));
  const send = (message) =>
    Promise.resolve()
      .then(() => transport.send(message))
      .then(
        (text) => (text === undefined || text === null || text === '' ? null : JSON.parse(text)),
        (e) => { throw toError(e); });
  const deliver = (name, payload) => {
    const handlers = listeners.get(String(name));
    if (!handlers) return;
    for (const handler of Array.from(handlers)) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  };
  const api = Object.freeze({
    invoke(cmd, args) {
      return send({ kind: 'invoke', cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    },
    listen(name, handler) {
      if (typeof handler !== 'function') throw new TypeError('listen needs a handler function');
      const key = String(name);
      let handlers = listeners.get(key);
      if (!handlers) { handlers = new Set(); listeners.set(key, handlers); }
      // One entry per registration, so that the same function may listen twice and unlisten once.
      const entry = (payload) => handler(payload);
      handlers.add(entry);
      return () => { handlers.delete(entry); };
    },
    openUrl(url) { return send({ kind: 'open_url', url: String(url) }); },
    showSavedDownload() { return send({ kind: 'show_saved_download' }); },
    closeWindow() { return send({ kind: 'close_window' }); },
  });
  Object.defineProperty(window, '__RUVO__', { value: api });
  Object.defineProperty(window, 'DELIVER', { value: deliver });
  transport.start(deliver);
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link || link.target !== '_blank') return;
    // The window never opens another one. Only plain https links go out, as the page's own link opener
    // allows: the address may come from a repository or a provider.
    event.preventDefault();
    if (link.protocol !== 'https:' || link.username || link.password) return;
    api.openUrl(link.href).catch((e) => console.error(e.message));
  });
})();
)JS";

// An invoke names its call, and a large answer arrives as parts through PART(call, text) before its reply, which is
// then the number of parts. Parts of calls not waited for (an earlier page's) are ignored; a failed call's dropped.
constexpr std::string_view kWebkitTransport = R"JS((() => {
    const handler = window.webkit.messageHandlers.HANDLER;
    const bytes = new Uint8Array(8);
    crypto.getRandomValues(bytes);
    const page = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    let calls = 0;
    const waiting = new Map();
    Object.defineProperty(window, 'PART', {
      value: (call, text) => {
        const entry = waiting.get(call);
        if (!entry) return;
        entry.parts.push(String(text));
        entry.arrived();
      },
    });
    return {
      send: (message) => {
        if (message.kind !== 'invoke') return handler.postMessage(message);
        const call = page + '-' + (calls += 1);
        const entry = { parts: [], arrived: () => {} };
        waiting.set(call, entry);
        return handler.postMessage(Object.assign({}, message, { call }))
          .then((reply) => {
            if (typeof reply !== 'number') return reply;
            return new Promise((resolve) => {
              entry.arrived = () => { if (entry.parts.length >= reply) resolve(entry.parts.join('')); };
              entry.arrived();
            });
          })
          .finally(() => waiting.delete(call));
      },
      start: () => {},
    };
  })())JS";

// Answers come back on the call's own connection and events on the event stream, so one could overtake the other.
// The window delivers both in the order they were made; here each event carries its number, the stream starts with
// the number reached, and an answer names the number reached when it was made: it is handed on once the events
// before it have been (or after a second, should the stream be gone).
constexpr std::string_view kHttpTransport = R"JS((() => {
    let seen = -1;
    let waiting = [];
    const caughtUp = () => {
      const still = [];
      for (const w of waiting) {
        if (seen >= w.number) w.resolve();
        else still.push(w);
      }
      waiting = still;
    };
    const eventsUpTo = (number) => new Promise((resolve) => {
      if (!Number.isFinite(number) || seen >= number) { resolve(); return; }
      const w = { number, resolve };
      waiting.push(w);
      setTimeout(() => { waiting = waiting.filter((x) => x !== w); resolve(); }, 1000);
    });
    return {
      send: (message) =>
        fetch('/__ruvo/call', {
          method: 'POST',
          credentials: 'same-origin',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(message),
        })
          .then((response) => {
            const number = Number.parseInt(response.headers.get('X-Ruvo-Events') ?? '', 10);
            return response.json().then((answer) => eventsUpTo(number).then(() => answer));
          })
          .then((answer) => {
            if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw new Error(answer.error);
            return JSON.stringify(answer.ok);
          }),
      start: (deliver) => {
        const source = new EventSource('/__ruvo/events');
        source.onmessage = (e) => {
          const event = JSON.parse(e.data);
          if (typeof event.event === 'string') deliver(event.event, event.payload);
          if (typeof event.seq === 'number' && event.seq > seen) {
            seen = event.seq;
            caughtUp();
          }
        };
      },
    };
  })())JS";

// Works from left to right and resumes after the inserted text, so a replacement that contains the
// searched word is not matched again. `from` must not be empty: an empty string is found at every
// position and the loop would never end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Fills the core's placeholders. The searched names include their quotes and the replacement puts
// them back, so 'DELIVER' becomes '__RUVO_DELIVER__' and stays a string literal in the script.
std::string with_transport(std::string_view transport) {
  // The transport has to go in first: 'PART' occurs only inside the WebKit transport, so the next
  // step would find nothing to replace before that.
  std::string script = replace_all(std::string(kBridgeCore), "TRANSPORT", transport);
  script = replace_all(std::move(script), "'PART'", fmt::format("'{}'", kAnswerPartFunction));
  return replace_all(std::move(script), "'DELIVER'", fmt::format("'{}'", kEventDeliveryFunction));
}

// A call's name goes back to the page inside a script's arguments; its shape is kept plain all the same.
bool is_call_name(const std::string& name) {
  // The page builds the name from 16 hex digits, a dash and a counter: "0a1b2c3d4e5f6071-12" has
  // 19 characters and passes. The ranges are spelled out so that the locale has no say in them.
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

std::string webkit_bridge_script() {
  // The name lands after a dot, as messageHandlers.ruvo, so it must be a valid JavaScript
  // identifier.
  return with_transport(replace_all(std::string(kWebkitTransport), "HANDLER", kBridgeHandlerName));
}

// This transport holds no 'PART' and adds no call name to an invoke, so its answers come whole.
std::string http_bridge_script() { return with_transport(kHttpTransport); }

// Picks the request type by "kind" and reads just the fields that type needs; other fields are
// ignored. Each field is looked up, then checked for its type, and only then read, so the order
// within each branch matters.
ruvo::Result<BridgeRequest, std::string> read_bridge_request(const Json& message) {
  const auto refused = std::unexpected(std::string(kRequestNotUnderstood));
  // The lookups by name below need an object; an array or a bare string is turned away here.
  if (!message.is_object()) return refused;
  const auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return refused;
  if (*kind == "invoke") {
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return refused;
    const auto args = message.find("args");
    std::string call;
    // No "call" leaves the name empty, which means the answer is wanted whole. One that is present
    // but malformed refuses the request and is not treated as absent.
    if (const auto named = message.find("call"); named != message.end()) {
      if (!named->is_string() || !is_call_name(named->get<std::string>())) return refused;
      call = named->get<std::string>();
    }
    // Only missing args become an empty object. Args that are present pass on whatever their JSON
    // type, so {"args": null} gives null here, and the command must check what it gets.
    return InvokeRequest{cmd->get<std::string>(), args == message.end() ? Json::object() : *args, std::move(call)};
  }
  if (*kind == "open_url") {
    const auto url = message.find("url");
    if (url == message.end() || !url->is_string()) return refused;
    return OpenUrlRequest{url->get<std::string>()};
  }
  if (*kind == "show_saved_download") return ShowSavedDownloadRequest{};
  if (*kind == "close_window") return CloseWindowRequest{};
  // An unknown kind ends here, so a new request type needs its own branch above as well as a place
  // in the variant.
  return refused;
}

ruvo::Result<BridgeRequest, std::string> parse_bridge_request(std::string_view text) {
  // Returns early with the parser's own error, so text nested too deeply keeps its separate
  // message.
  RUVO_ASSIGN_OR_RETURN(message, parse_outside_json(text, kRequestNotUnderstood));
  return read_bridge_request(*message);
}

std::string answer_part_body() {
  // `call` and `text` are the arguments the shell passes. The function is looked up on each run
  // and a page without it ignores the part. Braces in this text would be read as format fields, so
  // the script does without them.
  return fmt::format("const take = window['{0}']; if (take) take(call, text);", kAnswerPartFunction);
}

std::string event_delivery_body() {
  // The payload travels as text and is parsed in the page, so handlers receive a value; without a
  // delivery function it is not even parsed.
  return fmt::format("const deliver = window['{0}']; if (deliver) deliver(name, JSON.parse(payload));",
                     kEventDeliveryFunction);
}

}  // namespace ruvo::platform
