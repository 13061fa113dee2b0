/*
 * Holds the one process-wide SessionAccess, starting with NotConfigured, which reports no session
 * and refuses tokens. The pointer is swapped atomically, so threads may install and fetch at the
 * same time, and a caller's fetched object stays alive after a swap.
 */
#include "auth/session_access.hpp"
#include "base/result.hpp"

#include <atomic>

namespace ruvo::auth {
namespace {

class NotConfigured final : public SessionAccess {
 public:
  ruvo::Result<void, std::string> account_config_usable() override { return std::unexpected(kAccountNotConfigured); }
  bool has_session() override { return false; }
  ruvo::Result<std::string, std::string> access_token(std::optional<std::chrono::steady_clock::time_point>) override {
    return std::unexpected(kSignInRequired);
  }
  std::uint64_t session_generation() override { return 0; }
  void expire_session_if_current(const std::string&) override {}
};

std::atomic<std::shared_ptr<SessionAccess>>& installed() {
  static std::atomic<std::shared_ptr<SessionAccess>> access{std::make_shared<NotConfigured>()};
  return access;
}

}  // namespace

std::shared_ptr<SessionAccess> session_access() { return installed().load(); }

void set_session_access(std::shared_ptr<SessionAccess> access) {
  // Null is replaced here, so what session_access() returns can be used without a check.
  installed().store(access ? std::move(access) : std::make_shared<NotConfigured>());
}

}  // namespace ruvo::auth
