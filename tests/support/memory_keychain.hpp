#pragma once
// A keychain in memory for the sign-in tests, with refusals chosen per account and operation: only for the failures
// the real Secret Service cannot be made to give (tests of what is stored use the private gnome-keyring).
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "auth/token_store.hpp"
#include "base/result.hpp"

namespace ruvo::testing {

class MemoryKeychain final : public auth::TokenKeychain {
 public:
  ruvo::Result<void, std::string> store(const std::string& account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (refused_stores.contains(account)) return std::unexpected(refusal(account));
    items[account] = std::string(secret);
    return {};
  }
  ruvo::Result<std::optional<std::string>, std::string> read(const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (refused_reads.contains(account)) return std::unexpected(refusal(account));
    if (auto it = items.find(account); it != items.end()) return std::optional<std::string>(it->second);
    return std::optional<std::string>();
  }
  ruvo::Result<void, std::string> remove(const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (refused_removals.contains(account)) return std::unexpected(refusal(account));
    items.erase(account);
    return {};
  }
  static std::string refusal(const std::string& account) { return "The keychain refused " + account; }

  std::map<std::string, std::string> items;
  std::set<std::string> refused_stores, refused_reads, refused_removals;

 private:
  std::mutex mutex_;
};

}  // namespace ruvo::testing
