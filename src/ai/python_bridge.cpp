/*
 * Chooses an AI backend, keeps one client for it in a shared slot, and sends it requests. Callers
 * take a copy of the slot's bridge, which is first made or replaced to match the account session,
 * and then probe it or send through it. Gateway requests carry the session's token and are tied to
 * the session generation read before the token was obtained; local ones go out without either. A
 * connected flag shared by the copies records what the probes found.
 */
#include "ai/python_bridge.hpp"

#include <algorithm>
#include <thread>

#include "auth/account_config.hpp"
#include "auth/session_access.hpp"
#include "ai/backend_address.hpp"
#include "platform/config.hpp"
#include "ai/chat_records.hpp"
#include "platform/http_test_settings.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "runtime/shutdown_signal.hpp"
#include "base/result.hpp"

namespace ruvo::ai {
namespace {

constexpr std::string_view kSupportEmail = "support@ruvo.example";
// A caller may hold the ai_bridge slot across a request (the project notice, the plain chat), and the shutdown
// sequence waits for that slot: every request to the backend is abandoned once the program ends.
platform::HttpRequest abandoned_at_shutdown(platform::HttpRequest request) {
  // The caller's own check is moved into the new one before the assignment replaces it, so both
  // still count; a request without a check is fine.
  request.cancelled = [ending = runtime::shutdown_token(), outer = std::move(request.cancelled)] {
    return ending.stop_requested() || (outer && outer());
  };
  return request;
}

// Request paths bring their own leading slash, so "x//" becomes "x" and gives "x/health".
std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

ruvo::Result<void, std::string> probe_local(const PythonBridge& bridge) {
  if (bridge.connected()) return {};
  platform::HttpRequest request;
  request.url = bridge.base_url() + "/health";
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    // The request is passed as a copy, so each attempt starts from the same unwrapped one.
    auto response = bridge.client().send(abandoned_at_shutdown(request));
    if (!response) {
      log::debug(log::targets::ipc, "Connection attempt {} failed: {}", attempt, response.error().message);
    } else if (!response->success()) {
      log::debug(log::targets::ipc, "Health check returned status: {}", platform::status_text(response->status));
    } else {
      // Attempts count from 0, so a backend that answers at once is logged as attempt 0.
      log::info(log::targets::ipc, "Ruvo AI Backend connected on attempt {}", attempt);
      bridge.set_connected(true);
      return {};
    }
    // No pause after the last attempt: nothing follows it.
    if (runtime::shutdown_token().stop_requested()) break;
    if (attempt + 1 < kProbeAttempts) std::this_thread::sleep_for(kProbePause);
  }
  return std::unexpected(
      fmt::format("Ruvo AI Backend is not responding at {}. Please ensure it is running.", bridge.base_url()));
}

ruvo::Result<void, std::string> probe_gateway(const PythonBridge& bridge) {
  platform::HttpRequest request;
  request.url = bridge.base_url() + "/v1/customer/health";
  RUVO_ASSIGN_OR_RETURN(response, send_ai_request(bridge, std::move(request)));
  // The flag follows whatever status came back; a send that failed has already returned and left
  // the flag as it was.
  bridge.set_connected(response->success());
  if (!response->success()) return std::unexpected(managed_ai_status_message(response->status));
  return {};
}

}  // namespace

// The client must not be null, because client() dereferences it. A new bridge starts unconnected,
// even when it replaces a connected one in the slot.
PythonBridge::PythonBridge(std::string base_url, bool gateway, std::shared_ptr<const platform::HttpClient> client)
    : base_url_(strip_trailing_slashes(std::move(base_url))),
      gateway_(gateway),
      client_(std::move(client)),
      connected_(std::make_shared<std::atomic<bool>>(false)) {}

ruvo::Result<platform::HttpClient, std::string> make_ai_client() {
  return platform::HttpClient::create({.timeout = platform::http_limits<AiHttpLimits>().request});
}

ruvo::Result<PythonBridge, std::string> build_python_bridge() {
  const std::string address = select_backend_address();
  // A refused address returns here, before a client is made for it.
  RUVO_ASSIGN_OR_RETURN(kind, check_backend_address(address));
  RUVO_ASSIGN_OR_RETURN(client, make_ai_client());
  log::info(log::targets::ipc, "PythonBridge configured for Ruvo AI Backend at {}", address);
  return PythonBridge(address, *kind == BackendKind::gateway,
                      std::make_shared<const platform::HttpClient>(std::move(*client)));
}

void configure_ai_bridge(AiBridgeSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (const auto& made = slot.value) {
    // A configured address stays; a default one follows the account session, so signing in to the account or out
    // of it moves the chat between the gateway and the local backend.
    if (platform::config::get_config_value("RUVO_AI_URL")) return;
    // Compares the kind of bridge held with the kind wanted now: a local bridge while the gateway
    // is selected gives false == true, so it is rebuilt.
    if (made->is_gateway() == (select_backend_address() == auth::account_gateway_base())) return;
    log::info(log::targets::ipc, "The RUVO account session changed; choosing the AI backend again");
  }
  // A refusal is not remembered: the next call reads the configuration again.
  if (auto bridge = build_python_bridge()) slot.value = std::make_shared<PythonBridge>(std::move(*bridge));
}

std::optional<PythonBridge> current_ai_bridge(AiBridgeSlot& slot) {
  // This call locks the slot itself and has released it before the lock below is taken. The copy
  // returned lets the caller send requests without holding the slot.
  configure_ai_bridge(slot);
  std::lock_guard lock(slot.mutex);
  if (!slot.value) return std::nullopt;
  return *slot.value;
}

ruvo::Result<void, std::string> connect_ai_backend(const PythonBridge& bridge) {
  return bridge.is_gateway() ? probe_gateway(bridge) : probe_local(bridge);
}

ruvo::Result<platform::HttpResponse, std::string> send_ai_request(
    const PythonBridge& bridge, platform::HttpRequest request, AiSendDetails* details,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto session = auth::session_access();
  // Read before the token is asked for, so a session change during that wait is noticed too.
  const std::uint64_t baseline = session->session_generation();
  std::string token;
  if (bridge.is_gateway()) {
    RUVO_ASSIGN_OR_RETURN(access, session->access_token(deadline));
    token = std::move(*access);
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
    // The token may belong to the session that was just replaced, so nothing is sent with it.
    if (session->session_generation() != baseline) return std::unexpected("RUVO session changed; try again");
    // A sign-out or a revoked session while the request is in flight abandons it.
    request.cancelled = [session, baseline, outer = std::move(request.cancelled)] {
      return session->session_generation() != baseline || (outer && outer());
    };
  }
  if (deadline) {
    // Measured after the token was obtained, so that time is charged to the deadline: with 20 s
    // allowed and 3 s spent on the token, the request gets 17 s instead of the usual 120 s.
    const auto left = std::chrono::duration_cast<platform::Milliseconds>(*deadline - std::chrono::steady_clock::now());
    const auto limit = request.timeout.value_or(platform::http_limits<AiHttpLimits>().request);
    request.timeout = std::max(platform::Milliseconds(0), std::min(limit, left));
  }
  auto response = bridge.client().send(abandoned_at_shutdown(std::move(request)));
  // A refusal of the session's token, also when its body could not be read: the next request renews the session.
  const long status = response ? response->status : response.error().status;
  if (bridge.is_gateway() && status == 401) session->expire_session_if_current(token);
  if (!response) {
    // A session change cancels the request, which arrives here as a failed send; testing for it
    // first keeps it from being reported as a connection problem.
    if (bridge.is_gateway() && session->session_generation() != baseline) {
      return std::unexpected("RUVO session ended; sign in again");
    }
    if (details) details->transport = response.error();
    return std::unexpected("AI service connection failed; check your connection and try again");
  }
  return std::move(*response);
}

// Statuses without a sentence of their own, such as 404 or 500, are reported as a temporary
// outage.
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

void notify_project_loaded(const PythonBridge& bridge, const std::string& project_root) {
  if (bridge.is_gateway()) return;
  const std::string body = sorted_json_text({{"event", "project_loaded"}, {"path", project_root}});
  // Best effort: the backend may be down or answer anything.
  (void)bridge.client().send(abandoned_at_shutdown(platform::HttpRequest::post_json(bridge.base_url() + "/events", body)));
}

void PythonBridge::notify_project_loaded(const std::string& project_root) const {
  // The namespace is spelled out because the member's name hides the free function here.
  ai::notify_project_loaded(*this, project_root);
}

void notify_project_loaded(AiBridgeSlot& slot, const std::string& project_root) {
  // Held until the backend answers or the request ends, so configure_ai_bridge and
  // current_ai_bridge wait meanwhile.
  std::lock_guard lock(slot.mutex);
  if (slot.value) notify_project_loaded(*slot.value, project_root);
}

}  // namespace ruvo::ai
