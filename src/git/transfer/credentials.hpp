#pragma once
// Network credentials for one transfer, in a fixed order: Git's credential helpers, the signed-in provider's token
// (only for that provider's own https host), the SSH agent (offered once per transfer), then the system's default
// credentials.
#include <git2.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "git/git_error.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "base/result.hpp"

namespace ruvo::git {

inline constexpr const char* kAuthenticationFailed =
    "Authentication failed. Configure a Git credential helper, SSH agent, or Ruvo OAuth account.";

// What the credentials callback owns for one transfer.
struct CredentialContext {
  CredentialContext(ConfigPtr config, std::optional<ProviderToken> token)
      : config(std::move(config)), token(std::move(token)) {}

  ConfigPtr config;  // the configuration whose credential helpers are asked; null when it could not be opened
  std::optional<ProviderToken> token;
  bool agent_offered = false;  // an agent that holds no accepted key would otherwise be asked forever
  std::optional<GitError> refusal;

  // The error of a failed transfer: the callback's own sentence when it ended the transfer, else libgit2's.
  GitError take_error(int rc);
};

// The credentials callback (libgit2's signature, with the context as payload).
int provide_git_credentials(git_credential** out, const char* url, const char* username_from_url,
                            unsigned int allowed_types, void* payload);

// The remote callbacks of one transfer together with what they point at: the credentials callback over its own
// context and, when set, a transfer-progress observer and the two push callbacks. Movable; the callbacks stay valid
// while this object lives.
class RemoteCallbacks {
 public:
  using ProgressObserver = std::function<void(const git_indexer_progress&)>;
  // Sees the ref updates a push is about to send, before any object goes out; an error aborts the push with its
  // message.
  using PushNegotiation = std::function<GitResult<void>(std::span<const git_push_update* const> updates)>;
  // Sees the server's verdict on each pushed ref: `status` is null when the ref was accepted.
  using PushUpdateObserver = std::function<void(const char* refname, const char* status)>;

  RemoteCallbacks(ConfigPtr config, std::optional<ProviderToken> token);

  // Reports transfer progress; the observer never cancels the transfer, whatever it does.
  void observe_transfer_progress(ProgressObserver observer);
  void negotiate_push(PushNegotiation negotiation);
  void observe_push_updates(PushUpdateObserver observer);

  const git_remote_callbacks& callbacks() const { return callbacks_; }
  CredentialContext& credentials() { return payload_->credentials; }

  // The error of a failed transfer: the push negotiation's own refusal when it ended the transfer, else the
  // credentials callback's sentence, else libgit2's error.
  GitError take_error(int rc);

 private:
  struct Payload {
    CredentialContext credentials;
    ProgressObserver progress;
    PushNegotiation negotiation;
    PushUpdateObserver push_updates;
    std::optional<GitError> negotiation_refusal;
  };
  std::unique_ptr<Payload> payload_;
  git_remote_callbacks callbacks_;
};

// Remote callbacks whose only callback is the credentials callback over a new context of `config` and `token`.
RemoteCallbacks make_remote_callbacks(ConfigPtr config, std::optional<ProviderToken> token);

struct HelperCredentials {
  std::string username;
  std::string password;
};

// How long one credential helper may take: generous, since a helper may wait for a person (a keychain prompt).
inline constexpr std::chrono::milliseconds kCredentialHelperLimit = std::chrono::minutes(5);
inline constexpr const char* kCredentialHelperStoppedSentence =
    "A credential helper was stopped because the application is shutting down";

// "A credential helper did not answer within 5 minutes and was stopped" for the limit given.
std::string credential_helper_timeout_sentence(std::chrono::milliseconds limit);

// Git's credential helpers (action "get") configured for `url`; none when they do not supply both values or when a
// field would carry a line break or NUL into the helper protocol. A helper that runs past `limit`, or past the
// application's shutdown, is killed with its session and the transfer ends with the sentence as the error.
ruvo::Result<std::optional<HelperCredentials>, std::string> credentials_from_helpers(
    git_config* config, std::string_view url, const std::optional<std::string>& username_from_url,
    std::chrono::milliseconds limit = kCredentialHelperLimit);

// The protocol lines sent to a helper, or none when a field cannot be sent safely.
std::optional<std::string> credential_helper_input(std::string_view url, const std::optional<std::string>& username,
                                                   bool send_path);

}  // namespace ruvo::git
