#pragma once
// Test-side use of the HTTP layer's test settings: install them for a scope, send built-in host names to a loopback
// fake, shorten the services' limits.
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/http_test_settings.hpp"
#include "support/fake_http_server.hpp"

namespace ruvo::testing {

// Installs `settings` for the life of the object, then puts back what was installed before (the test programs
// install the bare network guard at start: loopback only).
class ScopedHttpTestSettings {
 public:
  explicit ScopedHttpTestSettings(platform::HttpTestSettings settings);
  ~ScopedHttpTestSettings();
  ScopedHttpTestSettings(const ScopedHttpTestSettings&) = delete;
  ScopedHttpTestSettings& operator=(const ScopedHttpTestSettings&) = delete;

 private:
  std::shared_ptr<const platform::HttpTestSettings> previous_;
};

// Routes that send https://HOST (port 443) for each host to `server`.
platform::HttpTestSettings routes_to(const FakeHttpServer& server, std::initializer_list<std::string> hosts);

// Every time limit of every service's requests set to `limit` (a stream's outer bounds aside), for tests that wait for
// one to run out.
platform::HttpTestLimits uniform_http_limits(std::chrono::milliseconds limit);

}  // namespace ruvo::testing
