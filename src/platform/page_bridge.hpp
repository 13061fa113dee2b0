#pragma once
// The page's API object, window.__RUVO__, defined by a script that runs before any page script:
//   invoke(cmd, args) -> Promise   resolves with the command's JSON value, rejects with an Error whose message is the
//                                   backend's sentence
//   listen(event, handler) -> unlisten function; the handler receives the payload
//   openUrl(url) -> Promise         opens the address in the system browser (see url_policy.hpp)
//   closeWindow() -> Promise        closes the page's own window
// A click on a link with target "_blank" and an http(s), mailto or tel address opens it through openUrl.
//
// Requests reach the backend as objects {kind: "invoke", cmd, args}, {kind: "open_url", url} or
// {kind: "close_window"}; the answer is the result as JSON text, or an error sentence. Events come in through
// kEventDeliveryFunction(name, payload).
#include <string>
#include <string_view>

namespace ruvo::platform {

// The WebKit script-message handler the desktop shell registers.
inline constexpr std::string_view kBridgeHandlerName = "ruvo";
inline constexpr std::string_view kEventDeliveryFunction = "__RUVO_DELIVER__";

// For the desktop shell: requests go through the script-message handler with reply.
std::string webkit_bridge_script();
// For the test host: requests are POSTed to /__ruvo/call and events arrive on the server-sent stream /__ruvo/events.
std::string http_bridge_script();

// The body of the function the shell calls with the arguments `name` (text) and `payload` (JSON text).
std::string event_delivery_body();

}  // namespace ruvo::platform
