#pragma once
// Test-only settings of the HTTP layer: send requests for the program's built-in host names to loopback peers
// (libcurl's connect-to), trust a test certificate authority instead of the system's, and shorten the limits of the
// services' requests.
//
// Only test code installs them, through this C++ interface. No environment variable or configuration key reaches
// them: an outside setting that could route requests elsewhere would be a way to redirect a user's tokens.
//
// While settings are installed, a request to a host that is neither loopback nor routed fails before anything is
// sent, so a test can never reach a real service by mistake.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace ruvo::platform {

// Limits that tests install in place of the services' own. Each service keeps the time and size limits of its
// requests in a type of its own whose default values are the program's (auth::AccountHttpLimits ...); a test
// installs a whole value of that type, which http_limits<T>() then answers.
class HttpTestLimits {
 public:
  template <typename Limits>
  HttpTestLimits& set(Limits limits) {
    values_[std::type_index(typeid(Limits))] = std::make_shared<const Limits>(std::move(limits));
    return *this;
  }
  template <typename Limits>
  std::shared_ptr<const Limits> find() const {
    const auto found = values_.find(std::type_index(typeid(Limits)));
    if (found == values_.end()) return nullptr;
    return std::static_pointer_cast<const Limits>(found->second);
  }

 private:
  std::map<std::type_index, std::shared_ptr<const void>> values_;
};

struct HttpHostRoute {
  std::string host;  // as written in request URLs, e.g. "api.github.com"
  int port = 443;    // the port requests name (443 for https:// without one)
  int loopback_port = 0;  // where 127.0.0.1 answers instead
};

struct HttpTestSettings {
  std::vector<HttpHostRoute> routes;
  // A PEM file of the certificate authorities trusted for every TLS request, in place of the system's store.
  std::optional<std::string> ca_file;
  // Replaces the limits of the services named in it.
  HttpTestLimits limits;
  // The loopback port the built-in tool server is reached at instead of the local AI backend's fixed one, so that
  // a test reaches only a port it owns; read when the application state is built.
  std::optional<std::uint16_t> builtin_tool_server_port;
  // Likewise the local AI backend's own port, used when nothing configures the AI address.
  std::optional<std::uint16_t> local_ai_backend_port;
};

// Replaces any settings installed before. Affects requests that start afterwards, on every thread.
void install_http_test_settings(HttpTestSettings settings);
// Back to the program's behaviour.
void remove_http_test_settings();
// The installed settings, or null (always null in the program).
std::shared_ptr<const HttpTestSettings> http_test_settings();

// A service's limits in force: its own (`Limits{}`), unless a test installed others. Read them through this, never
// as literals, so tests can shorten them.
template <typename Limits>
Limits http_limits() {
  if (const auto settings = http_test_settings()) {
    if (const auto installed = settings->limits.find<Limits>()) return *installed;
  }
  return Limits{};
}

}  // namespace ruvo::platform
