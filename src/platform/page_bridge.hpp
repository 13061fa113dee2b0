#pragma once
// The page's API object, window.__RUVO__, defined by a script that runs before any page script:
//   invoke(cmd, args) -> Promise   resolves with the command's JSON value, rejects with an Error whose message is the
//                                   backend's sentence
//   listen(event, handler) -> unlisten function; the handler receives the payload
//   openUrl(url) -> Promise         opens the address in the system browser (see url_policy.hpp)
//   closeWindow() -> Promise        closes the page's own window
//   showSavedDownload() -> Promise  opens the folder of the update the program itself saved last (the page names no
//                                   path: the shell asks the download for it)
// A click on a link with target "_blank" opens it through openUrl when it is an https address without
// credentials, and does nothing otherwise.
//
// Requests reach the backend as objects {kind: "invoke", cmd, args}, {kind: "open_url", url},
// {kind: "show_saved_download"} or {kind: "close_window"}; the answer is the result as JSON text, or an error sentence. Events come in through
// kEventDeliveryFunction(name, payload).
//
// In the window an invoke also names the call ({..., call: "<page>-<n>"}), so that a large answer (a diff's) can
// come as parts of its JSON text through kAnswerPartFunction(call, text), in order, before the reply, which is then
// the number of parts instead of the text: neither side ever holds such an answer as one more whole copy. The page
// drops the parts of a call that failed.
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ruvo::platform {

// The WebKit script-message handler the desktop shell registers.
inline constexpr std::string_view kBridgeHandlerName = "ruvo";
inline constexpr std::string_view kEventDeliveryFunction = "__RUVO_DELIVER__";
inline constexpr std::string_view kAnswerPartFunction = "__RUVO_ANSWER_PART__";

// For the desktop shell: requests go through the script-message handler with reply.
std::string webkit_bridge_script();
// For the test host: requests are POSTed to /__ruvo/call and events arrive on the server-sent stream /__ruvo/events.
std::string http_bridge_script();

// A request from the page, read the same way by every transport.
struct InvokeRequest {
  std::string cmd;
  Json args;
  std::string call;  // the page's name for the call when it takes answers in parts (1-64 of A-Z a-z 0-9 _ -); or empty
};
struct OpenUrlRequest {
  std::string url;
};
struct ShowSavedDownloadRequest {};
struct CloseWindowRequest {};
using BridgeRequest = std::variant<InvokeRequest, OpenUrlRequest, ShowSavedDownloadRequest, CloseWindowRequest>;

inline constexpr std::string_view kRequestNotUnderstood = "The request to the application was not understood";

// Fields of the wrong type are refused with kRequestNotUnderstood, never thrown.
ruvo::Result<BridgeRequest, std::string> read_bridge_request(const Json& message);

// The request as the page's JSON text: nesting deeper than kMaxJsonDepth is refused with kJsonTooDeep before any
// parsing, text that is no JSON with kRequestNotUnderstood.
ruvo::Result<BridgeRequest, std::string> parse_bridge_request(std::string_view text);

// The body of the function the shell calls with the arguments `name` (text) and `payload` (JSON text).
std::string event_delivery_body();

// The body of the function the shell calls with the arguments `call` and `text` (one part of a call's answer).
std::string answer_part_body();

}  // namespace ruvo::platform
