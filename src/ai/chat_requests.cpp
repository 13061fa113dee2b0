#include "ai/chat_requests.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "ai/chat_records.hpp"
#include "ai/chat_stream_parser.hpp"
#include "platform/event_batches.hpp"
#include "platform/http_test_settings.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "base/result.hpp"

namespace ruvo::ai {
namespace {

constexpr std::string_view kCommandTarget = "ruvo_vevudo::commands::ai";
// A whole answer (one-shot or plain chat) larger than this is not read: the backend's answer is still outside input.
constexpr std::size_t kMaxReplyBytes = 64u << 20;
// Of a refused stream's body only this much is kept for the sentence.
constexpr std::size_t kMaxRefusalBodyBytes = 64u << 10;

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string completions_url(const PythonBridge& bridge) {
  return bridge.base_url() + (bridge.is_gateway() ? "/v1/customer/chat/completions" : "/v1/chat/completions");
}

}  // namespace

ruvo::Result<std::string, std::string> stream_chat_completion(const PythonBridge& bridge, const std::string& message,
                                                                const std::optional<std::vector<Json>>& history,
                                                                platform::EventSink& events) {
  if (!bridge.connected()) return std::unexpected(kNotConnected);
  const std::string url = completions_url(bridge);
  log::debug(log::targets::ipc, "Streaming chat request to: {}", url);
  const Json messages = history ? conversation_from(*history) : single_user_message(message);
  auto request = platform::HttpRequest::post_json(url, streaming_request_body(messages));
  request.headers.emplace_back("Accept", "text/event-stream");
  const auto limits = platform::http_limits<AiHttpLimits>();
  request.stream_limits = platform::HttpRequest::StreamLimits{limits.stream_first_byte, limits.stream_gap};

  ChatStreamParser parser([&events](std::string_view piece) { events.emit("ai-chat-chunk", Json(std::string(piece))); });
  long status = 0;
  std::optional<std::string> failure;  // why this side stopped the transfer
  std::string refusal_body;            // the body of a local backend's refusal
  std::size_t body_bytes = 0;          // of an accepted answer, bounded by stream_bytes
  // The whole stream's time bound, watched with the transfer's cancellation (polled while it runs).
  const auto stream_deadline = std::chrono::steady_clock::now() + limits.stream_whole;
  request.cancelled = [&failure, &limits, stream_deadline] {
    if (std::chrono::steady_clock::now() <= stream_deadline) return false;
    if (!failure) {
      log::debug(log::targets::ipc, "AI stream transport failed: still streaming after {} ms", limits.stream_whole.count());
      failure = kStreamInterrupted;
    }
    return true;
  };
  request.on_head = [&](const platform::HttpResponse& head) {
    status = head.status;
    // The model is named before the status is looked at, so a refused answer names it too.
    if (auto model = model_id_of(head)) {
      log::info(kCommandTarget, "AI stream answered by model: {}", *model);
      events.emit("ai-chat-model", Json(*model));
      log::info(log::targets::ipc, "Answered by model: {}", *model);
    }
    if (!head.success() && bridge.is_gateway()) {
      failure = managed_ai_status_message(head.status);
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    if (!is_success(status)) {
      refusal_body.append(piece.substr(0, kMaxRefusalBodyBytes - std::min(kMaxRefusalBodyBytes, refusal_body.size())));
      return true;
    }
    body_bytes += piece.size();
    if (body_bytes > limits.stream_bytes) {
      log::debug(log::targets::ipc, "AI stream transport failed: more than {} bytes streamed", limits.stream_bytes);
      failure = kStreamInterrupted;
      return false;
    }
    auto fed = parser.feed(piece);
    // The pieces this read completed reach the page together, at once.
    platform::end_event_batch(events);
    if (!fed) {
      failure = fed.error();
      return false;
    }
    // After "[DONE]" the rest of the body does not matter: stop reading instead of waiting for its end.
    return !parser.done();
  };

  AiSendDetails details;
  auto response = send_ai_request(bridge, std::move(request), &details);
  if (failure) return std::unexpected(std::move(*failure));
  if (parser.done()) return parser.finish();
  if (!response) {
    if (details.transport && details.transport->status != 0) {
      if (!is_success(details.transport->status)) {
        return std::unexpected(fmt::format("Brain returned {}: Unknown error", platform::status_text(status)));
      }
      log::debug(log::targets::ipc, "AI stream transport failed: {}", details.transport->message);
      return std::unexpected(kStreamInterrupted);
    }
    return std::unexpected(std::move(response.error()));
  }
  if (!response->success()) {
    return std::unexpected(fmt::format("Brain returned {}: {}", platform::status_text(response->status), refusal_body));
  }
  return parser.finish();
}

ruvo::Result<Completion, std::string> request_chat_completion(const PythonBridge& bridge, const std::string& message) {
  if (!bridge.connected()) return std::unexpected(kNotConnected);
  auto request = platform::HttpRequest::post_json(completions_url(bridge), completion_request_body(message));
  request.max_body_bytes = kMaxReplyBytes;
  const auto refused = [&bridge](long status, std::string_view body) {
    if (bridge.is_gateway()) return managed_ai_status_message(status);
    return fmt::format("AI backend returned {}: {}", platform::status_text(status), body);
  };

  AiSendDetails details;
  auto response = send_ai_request(bridge, std::move(request), &details);
  if (!response) {
    // The head arrived but the body could not be read.
    if (details.transport && details.transport->status != 0) {
      if (!is_success(details.transport->status)) return std::unexpected(refused(details.transport->status, ""));
      return std::unexpected(fmt::format("Could not parse AI completion response: {}", details.transport->message));
    }
    return std::unexpected(std::move(response.error()));
  }
  auto model_id = model_id_of(*response);
  if (!response->success()) return std::unexpected(refused(response->status, response->body));
  auto content = read_completion_content(response->body);
  if (!content) return std::unexpected(fmt::format("Could not parse AI completion response: {}", content.error()));
  if (!*content) return std::unexpected("AI backend returned no completion choices");
  return Completion{std::move(**content), std::move(model_id)};
}

ruvo::Result<std::string, std::string> process_chat_message(const PythonBridge& bridge, const std::string& message) {
  if (bridge.is_gateway()) {
    // The gateway has no plain chat path: its one-shot completion answers instead.
    RUVO_ASSIGN_OR_RETURN(completion, request_chat_completion(bridge, message));
    return std::move(completion->content);
  }
  if (!bridge.connected()) return std::unexpected(kNotConnected);
  const std::string url = bridge.base_url() + "/chat";
  log::debug(log::targets::ipc, "Sending chat request to: {}", url);
  auto request = platform::HttpRequest::post_json(
      url, sorted_json_text({{"content", message}, {"context", Json::object()}}));
  request.max_body_bytes = kMaxReplyBytes;
  auto response = bridge.client().send(request);
  if (!response) {
    // Sent and answered, but the answer could not be read.
    if (response.error().status != 0 || response.error().kind == platform::HttpErrorKind::body_too_large) {
      return std::unexpected(fmt::format("Failed to parse response: {}", response.error().message));
    }
    return std::unexpected(fmt::format("Request failed: {} (url: {})", response.error().message, url));
  }
  // The status is not looked at: any JSON answer with a "response" text counts.
  auto reply = read_backend_json(response->body);
  if (!reply) return std::unexpected(fmt::format("Failed to parse response: {}", reply.error()));
  if (reply->is_object()) {
    if (const auto it = reply->find("response"); it != reply->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string("No response from AI");
}

bool check_backend_health(const PythonBridge& bridge) {
  platform::HttpRequest request;
  request.url = bridge.base_url() + (bridge.is_gateway() ? "/v1/customer/health" : "/health");
  const auto deadline = std::chrono::steady_clock::now() + platform::http_limits<AiHttpLimits>().check;
  auto response = send_ai_request(bridge, std::move(request), nullptr, deadline);
  // Obtaining the token may itself have used up the time: an answer after the limit does not count.
  const bool healthy = response && response->success() && std::chrono::steady_clock::now() <= deadline;
  bridge.set_connected(healthy);
  return healthy;
}

}  // namespace ruvo::ai
