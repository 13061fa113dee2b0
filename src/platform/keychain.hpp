#pragma once
// The OS keychain: on this platform the Secret Service (gnome-keyring and others) through libsecret. Items are found
// by service and account; the secret is the item's password text. Calls block until the service answers: run them
// on the blocking pool.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include "base/result.hpp"

namespace ruvo::platform {

struct KeychainEntry {
  std::string service;  // e.g. "com.ruvo.vevudo"
  std::string account;  // e.g. "ruvo_customer_access"
};

// Stores the secret, replacing the entry's earlier one. Errors carry the Secret Service's description.
ruvo::Result<void, std::string> keychain_store(const KeychainEntry& entry, std::string_view secret);
// The entry's secret, or none when there is no such item.
ruvo::Result<std::optional<std::string>, std::string> keychain_read(const KeychainEntry& entry);
// Removes the entry; true when an item was removed, false when there was none.
ruvo::Result<bool, std::string> keychain_delete(const KeychainEntry& entry);

}  // namespace ruvo::platform
