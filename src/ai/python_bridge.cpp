#include "ai/python_bridge.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "auth/session_access.hpp"
#include "ai/backend_address.hpp"
#include "runtime/logging.hpp"

namespace ruvo::ipc {
namespace {

constexpr std::string_view kTarget = "ruvo_vevudo::ipc";
constexpr std::string_view kSupportEmail = "support@ruvo.dev";
// A plain chat answer larger than this is not read (the backend is local, but its answer is still outside input).
constexpr std::size_t kMaxChatReplyBytes = 64u << 20;

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; people need only the rest.
std::string json_error_text(const nlohmann::json::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

std::expected<void, std::string> probe_local(const PythonBridge& bridge) {
  if (bridge.connected()) return {};
  platform::HttpRequest request;
  request.url = bridge.base_url() + "/health";
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    auto response = bridge.client().send(request);
    if (!response) {
      log::debug(kTarget, "Connection attempt {} failed: {}", attempt, response.error().message);
    } else if (!response->success()) {
      log::debug(kTarget, "Health check returned status: {}", platform::status_text(response->status));
    } else {
      log::info(kTarget, "Ruvo AI Backend connected on attempt {}", attempt);
      bridge.set_connected(true);
      return {};
    }
    std::this_thread::sleep_for(kProbePause);
  }
  return std::unexpected(
      fmt::format("Ruvo AI Backend is not responding at {}. Please ensure it is running.", bridge.base_url()));
}

std::expected<void, std::string> probe_gateway(const PythonBridge& bridge) {
  platform::HttpRequest request;
  request.url = bridge.base_url() + "/v1/customer/health";
  auto response = send_ai_request(bridge, std::move(request));
  if (!response) return std::unexpected(response.error());
  bridge.set_connected(response->success());
  if (!response->success()) return std::unexpected(managed_ai_status_message(response->status));
  return {};
}

}  // namespace

PythonBridge::PythonBridge(std::string base_url, bool gateway, std::shared_ptr<const platform::HttpClient> client)
    : base_url_(strip_trailing_slashes(std::move(base_url))),
      gateway_(gateway),
      client_(std::move(client)),
      connected_(std::make_shared<std::atomic<bool>>(false)) {}

std::expected<PythonBridge, std::string> build_python_bridge() {
  const std::string address = select_backend_address();
  auto kind = check_backend_address(address);
  if (!kind) return std::unexpected(kind.error());
  auto client = platform::HttpClient::create(platform::HttpClientOptions{.timeout = kRequestTimeLimit});
  if (!client) return std::unexpected(client.error());
  log::info(kTarget, "PythonBridge configured for Ruvo AI Backend at {}", address);
  return PythonBridge(address, *kind == BackendKind::gateway,
                      std::make_shared<const platform::HttpClient>(std::move(*client)));
}

void configure_ai_bridge(const AppState& state) {
  std::lock_guard lock(state.ai_bridge->mutex);
  if (state.ai_bridge->value) return;
  // A refusal is not remembered: the next call reads the configuration again.
  if (auto bridge = build_python_bridge()) state.ai_bridge->value = std::make_shared<PythonBridge>(std::move(*bridge));
}

std::expected<void, std::string> connect_ai_backend(const PythonBridge& bridge) {
  return bridge.is_gateway() ? probe_gateway(bridge) : probe_local(bridge);
}

std::expected<platform::HttpResponse, std::string> send_ai_request(const PythonBridge& bridge,
                                                                   platform::HttpRequest request) {
  const auto session = customer_auth::session_access();
  const std::uint64_t baseline = session->session_generation();
  std::string token;
  if (bridge.is_gateway()) {
    auto access = session->access_token();
    if (!access) return std::unexpected(access.error());
    token = std::move(*access);
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
    if (session->session_generation() != baseline) return std::unexpected("RUVO session changed; try again");
    // A sign-out or a revoked session while the request is in flight abandons it.
    request.cancelled = [session, baseline, outer = std::move(request.cancelled)] {
      return session->session_generation() != baseline || (outer && outer());
    };
  }
  auto response = bridge.client().send(request);
  if (!response) {
    if (bridge.is_gateway() && session->session_generation() != baseline) {
      return std::unexpected("RUVO session ended; sign in again");
    }
    return std::unexpected("AI service connection failed; check your connection and try again");
  }
  if (bridge.is_gateway() && response->status == 401) session->expire_session_if_current(token);
  return std::move(*response);
}

std::string managed_ai_status_message(long status) {
  switch (status) {
    case 401:
      return "RUVO session expired; sign in again";
    case 403:
      return fmt::format("Managed AI permission or subscription is inactive; contact {}", kSupportEmail);
    case 429:
      return "Managed AI usage or concurrency limit reached. Check Help → RUVO plan and usage.";
    default:
      return "Managed AI service is temporarily unavailable; try again later";
  }
}

std::expected<std::string, std::string> process_chat_message(const PythonBridge& bridge, const std::string& message) {
  if (bridge.is_gateway()) {
    // The gateway has no plain chat path; its one-shot completion is not part of this client yet.
    return std::unexpected("Managed AI chat is not available in this version");
  }
  if (!bridge.connected()) return std::unexpected("Ruvo AI Backend is not connected. Please ensure the AI server is running.");
  const std::string url = bridge.base_url() + "/chat";
  log::debug(kTarget, "Sending chat request to: {}", url);
  // Generic JSON bodies are written with their members in name order.
  const nlohmann::json body = {{"content", message}, {"context", nlohmann::json::object()}};
  auto request = platform::HttpRequest::post_json(url, body.dump());
  request.max_body_bytes = kMaxChatReplyBytes;
  auto response = bridge.client().send(request);
  if (!response) {
    if (response.error().kind == platform::HttpErrorKind::body_too_large) {
      return std::unexpected(fmt::format("Failed to parse response: {}", response.error().message));
    }
    return std::unexpected(fmt::format("Request failed: {} (url: {})", response.error().message, url));
  }
  // The status is not looked at: any JSON answer with a "response" text counts.
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(response->body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(fmt::format("Failed to parse response: {}", json_error_text(error)));
  }
  if (reply.is_object()) {
    if (const auto it = reply.find("response"); it != reply.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string("No response from AI");
}

void notify_project_loaded(const PythonBridge& bridge, const std::string& project_root) {
  if (bridge.is_gateway()) return;
  const nlohmann::json body = {{"event", "project_loaded"}, {"path", project_root}};
  // Best effort: the backend may be down or answer anything.
  (void)bridge.client().send(platform::HttpRequest::post_json(bridge.base_url() + "/events", body.dump()));
}

void PythonBridge::notify_project_loaded(const std::string& project_root) const {
  ipc::notify_project_loaded(*this, project_root);
}

void notify_project_loaded(const AppState& state, const std::string& project_root) {
  std::lock_guard lock(state.ai_bridge->mutex);
  if (state.ai_bridge->value) notify_project_loaded(*state.ai_bridge->value, project_root);
}

}  // namespace ruvo::ipc
