#pragma once
// Shared by the account session tests: a clock the test moves by hand (pacing and expiry without real waits) and the
// routes that send the built-in account issuer and customer gateway to loopback peers.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "auth/account_session.hpp"
#include "platform/http_test_settings.hpp"
#include "support/test_pki.hpp"

namespace ruvo::testing {

inline constexpr const char* kAccountHost = "account.ruvo.example";
inline constexpr const char* kGatewayHost = "gateway.ruvo.example";

class ManualAccountClock final : public auth::AccountClock {
 public:
  std::chrono::steady_clock::time_point steady_now() override {
    return start_ + std::chrono::seconds(offset_.load());
  }
  std::int64_t unix_now() override { return kUnixStart + offset_.load(); }
  void advance(std::chrono::seconds by) { offset_ += by.count(); }

  static constexpr std::int64_t kUnixStart = 1'800'000'000;

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

// https://account.ruvo.example to `account_port` and https://gateway.ruvo.example to `gateway_port`, trusting the test CA.
inline platform::HttpTestSettings account_routes(int account_port, int gateway_port) {
  platform::HttpTestSettings settings;
  settings.routes = {{kAccountHost, 443, account_port}, {kGatewayHost, 443, gateway_port}};
  settings.ca_file = test_pki().ca_file.string();
  return settings;
}

}  // namespace ruvo::testing
