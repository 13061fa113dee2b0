#pragma once
// The AI backend client: a local backend on the loopback interface or the account service's gateway.
//
// Copies of a bridge share its HTTP client and its connected flag, so a probe through one copy is seen by all.
// The application state keeps one bridge in its ai_bridge slot, made on first use and kept until the program ends.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/http_client.hpp"
#include "base/result.hpp"
#include "runtime/locked.hpp"

namespace ruvo::ai {

// The limits of the backend's requests, read through platform::http_limits<AiHttpLimits>() so tests can shorten them.
struct AiHttpLimits {
  // Whole request (probes, one-shot answers, plain chat, notices).
  platform::Milliseconds request{std::chrono::seconds(120)};
  // Streamed answers: until the first response byte, then the longest silence between bytes. A long answer that
  // keeps arriving is never cut.
  platform::Milliseconds stream_first_byte{std::chrono::seconds(120)};
  platform::Milliseconds stream_gap{std::chrono::seconds(60)};
  // Streamed answers: the outer bounds of one stream, so a backend that drips or never stops cannot hold a command or
  // the memory for ever. A long real answer (100,000 tokens, about 25 MB of events, under an hour even at 30 tokens
  // a second) stays far inside both: 2 hours and 64 MiB of body.
  platform::Milliseconds stream_whole{std::chrono::hours(2)};
  std::size_t stream_bytes = 64u << 20;
  // The page's backend check: the whole check, obtaining the account token included.
  platform::Milliseconds check{std::chrono::seconds(20)};
};

// The backend's HTTP client: the whole-request limit, no redirects; fails only when libcurl cannot be initialised.
ruvo::Result<platform::HttpClient, std::string> make_ai_client();

inline constexpr int kProbeAttempts = 3;
inline constexpr std::chrono::milliseconds kProbePause{500};

class PythonBridge {
 public:
  // `base_url` loses its trailing "/" characters; request paths are appended to it as they are.
  PythonBridge(std::string base_url, bool gateway, std::shared_ptr<const platform::HttpClient> client);

  const std::string& base_url() const { return base_url_; }
  bool is_gateway() const { return gateway_; }
  const platform::HttpClient& client() const { return *client_; }
  bool connected() const { return connected_->load(); }
  void set_connected(bool value) const { connected_->store(value); }
  // Tells a local backend which project is open; the outcome is ignored (see the free function below).
  void notify_project_loaded(const std::string& project_root) const;

 private:
  std::string base_url_;
  bool gateway_ = false;
  std::shared_ptr<const platform::HttpClient> client_;
  std::shared_ptr<std::atomic<bool>> connected_;
};

// A bridge for the configured address (see backend_address.hpp), with the AI client profile (make_ai_client:
// the AI request limit, no redirects). Makes no request.
ruvo::Result<PythonBridge, std::string> build_python_bridge();

// The application state's ai_bridge slot: empty until first AI use.
using AiBridgeSlot = runtime::Locked<std::shared_ptr<PythonBridge>>;

// Fills the slot when it is empty, and replaces a bridge chosen by default (no RUVO_AI_URL) once the account session
// no longer matches it. A refused address leaves the slot as it was (and is tried again on the next call); the reason
// is not reported.
void configure_ai_bridge(AiBridgeSlot& slot);

// A copy of the bridge chat uses now (configured as above; copies share its client and connected flag), or none when
// none can be made.
std::optional<PythonBridge> current_ai_bridge(AiBridgeSlot& slot);

// Health probe. Local backend: nothing when already connected, else up to three GETs of "/health", 500 ms apart.
// Gateway: one GET of "/v1/customer/health" on every call, with the session's authorisation.
ruvo::Result<void, std::string> connect_ai_backend(const PythonBridge& bridge);

// What a caller may want to know of a failed send beyond its sentence.
struct AiSendDetails {
  // The HTTP client's failure when the request was sent and failed in transport (also after the response head had
  // arrived: `status` is then set); none for session refusals.
  std::optional<platform::HttpError> transport;
};

// Sends a request to the backend: on the gateway with the account session's token, abandoned when the session
// changes under it. Any status is a response; only transport and session failures are errors. With a deadline, the
// token and the request together end by it (the request's limit is shortened to what is left).
ruvo::Result<platform::HttpResponse, std::string> send_ai_request(
    const PythonBridge& bridge, platform::HttpRequest request, AiSendDetails* details = nullptr,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The user's sentence for a gateway answer outside 200..299.
std::string managed_ai_status_message(long status);

// Tells a local backend that a project was opened (POST "/events"); waits for the answer and ignores it. Does nothing
// for the gateway.
void notify_project_loaded(const PythonBridge& bridge, const std::string& project_root);
// The same for the slot's client, holding the slot's lock; nothing when no client has been made yet.
void notify_project_loaded(AiBridgeSlot& slot, const std::string& project_root);

}  // namespace ruvo::ai
