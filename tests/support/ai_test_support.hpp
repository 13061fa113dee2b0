#pragma once
// Shared by the AI tests: RUVO_AI_URL for one test, and a stand-in for the account session.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/session_access.hpp"
#include "base/result.hpp"

namespace ruvo::testing {

// Sets RUVO_AI_URL (or unsets it) for one test and restores the previous value.
class ScopedAiUrl {
 public:
  explicit ScopedAiUrl(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("RUVO_AI_URL")) previous_ = old;
    if (value) {
      setenv("RUVO_AI_URL", value->c_str(), 1);
    } else {
      unsetenv("RUVO_AI_URL");
    }
  }
  ~ScopedAiUrl() {
    if (previous_) {
      setenv("RUVO_AI_URL", previous_->c_str(), 1);
    } else {
      unsetenv("RUVO_AI_URL");
    }
  }

 private:
  std::optional<std::string> previous_;
};

// A stand-in for the account session, installed for one test.
class FakeSession : public ruvo::auth::SessionAccess {
 public:
  ruvo::Result<void, std::string> account_config_usable() override {
    if (configured) return {};
    return std::unexpected("Invalid account issuer");
  }
  bool has_session() override { return signed_in; }
  ruvo::Result<std::string, std::string> access_token(std::optional<std::chrono::steady_clock::time_point>) override {
    ++token_calls;
    if (on_token) on_token();
    if (!token) return std::unexpected(token.error());
    return *token;
  }
  std::uint64_t session_generation() override { return generation.load(); }
  void expire_session_if_current(const std::string& sent) override { expired.push_back(sent); }

  bool configured = true;
  bool signed_in = true;
  ruvo::Result<std::string, std::string> token = "tok-1";
  std::function<void()> on_token;
  std::atomic<std::uint64_t> generation = 7;
  std::atomic<int> token_calls = 0;
  std::vector<std::string> expired;  // written by the request's thread; read after it ended
};

class InstalledSession {
 public:
  InstalledSession() : session(std::make_shared<FakeSession>()) { ruvo::auth::set_session_access(session); }
  ~InstalledSession() { ruvo::auth::set_session_access(nullptr); }
  std::shared_ptr<FakeSession> session;
};

}  // namespace ruvo::testing
