/*
 * Stores, reads and removes one password per service and account through libsecret's synchronous
 * calls. The three operations pass the same schema and attribute pair, so what one stores the
 * others find. Each call fills a raw GError slot, which goes into an owning pointer right after
 * it, so every return path frees the error.
 */
#include "platform/keychain.hpp"
#include "base/result.hpp"

#include <libsecret/secret.h>

#include <memory>

#include <fmt/core.h>

namespace ruvo::platform {
namespace {

// Items are matched on these two attributes; the schema name keeps them apart from other programs' items.
const SecretSchema* credential_schema() {
  // Static because the returned pointer must outlive the call; the attribute with the null name
  // ends the list.
  static const SecretSchema schema = {
      "com.ruvo.vevudo.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct ErrorDeleter {
  // unique_ptr runs this only on a non-null pointer, so a call that set no error frees nothing.
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

// libsecret's password strings are wiped when freed.
struct PasswordDeleter {
  void operator()(gchar* password) const noexcept { secret_password_free(password); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordDeleter>;

// keychain_store may come here with no error set, when the store merely returned FALSE; the fixed
// text covers that.
std::string describe(const ErrorPtr& error) {
  return error && error->message != nullptr ? std::string(error->message) : std::string("unknown keychain error");
}

}  // namespace

ruvo::Result<void, std::string> keychain_store(const KeychainEntry& entry, std::string_view secret) {
  // A string_view need not end in a NUL, and libsecret takes a C string, hence the copy.
  const std::string password(secret);
  const std::string label = fmt::format("{} ({})", entry.account, entry.service);
  GError* raw_error = nullptr;
  // The last nullptr ends the variadic list of attribute names and values.
  const gboolean stored =
      secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
                                 &raw_error, "service", entry.service.c_str(), "account", entry.account.c_str(), nullptr);
  const ErrorPtr error(raw_error);
  if (!stored || error) return std::unexpected(describe(error));
  return {};
}

ruvo::Result<std::optional<std::string>, std::string> keychain_read(const KeychainEntry& entry) {
  GError* raw_error = nullptr;
  const PasswordPtr password(secret_password_lookup_sync(credential_schema(), nullptr, &raw_error, "service",
                                                         entry.service.c_str(), "account", entry.account.c_str(),
                                                         nullptr));
  const ErrorPtr error(raw_error);
  if (error) return std::unexpected(describe(error));
  // A null password means "no such item" only because an error was ruled out just before.
  if (!password) return std::optional<std::string>();
  return std::optional<std::string>(password.get());
}

ruvo::Result<bool, std::string> keychain_delete(const KeychainEntry& entry) {
  GError* raw_error = nullptr;
  const gboolean removed = secret_password_clear_sync(credential_schema(), nullptr, &raw_error, "service",
                                                      entry.service.c_str(), "account", entry.account.c_str(), nullptr);
  const ErrorPtr error(raw_error);
  // FALSE comes back both for a failure and for no match, so the error is looked at first.
  if (error) return std::unexpected(describe(error));
  return removed != FALSE;
}

}  // namespace ruvo::platform
