/*
 * Answers the callbacks libgit2 makes during a remote transfer: which credentials to use, how far
 * the download is, whether a push may go ahead and what became of each pushed ref. A credential
 * request tries the configured Git helpers first, then the provider token, then the SSH choices
 * and the platform default, limited to the types libgit2 allows. The callbacks reach their state
 * through one heap-allocated payload, where a refusal is stored in our own words. Observers have
 * to be installed before the transfer starts. After a failure, take_error prefers a stored refusal
 * to libgit2's last error.
 */
#include "git/transfer/credentials.hpp"

#include <git2.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "git/handles.hpp"
#include "git/providers.hpp"
#include "platform/curl_handles.hpp"
#include "platform/http_test_settings.hpp"
#include "platform/process.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "runtime/shutdown_signal.hpp"
#include "git/repo_objects.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::git {
namespace {

struct UrlParts {
  std::string scheme;
  std::string host;  // with ":port" when the URL has one
  std::string path;  // without the leading "/"
};

// Components are percent-decoded, as Git hands them to helpers. A component that does not decode cleanly (curl
// refuses decoded control characters) makes the whole address unusable for helpers.
struct Part {
  // Stays true for a component the address simply lacks; value is then empty.
  bool ok = true;
  std::string value;
};

// A missing port, host or scheme counts as an empty component, while any other curl error clears
// ok, so split_url drops the address. Scheme and port are read without percent-decoding.
Part url_part(CURLU* url, CURLUPart part) {
  auto value = platform::curl_url_part(url, part, part == CURLUPART_SCHEME || part == CURLUPART_PORT ? 0 : CURLU_URLDECODE);
  if (!value) {
    const auto rc = value.error();
    return Part{rc == CURLUE_NO_PORT || rc == CURLUE_NO_HOST || rc == CURLUE_NO_SCHEME, {}};
  }
  return Part{true, std::move(*value)};
}

// Splits an address into the fields a helper is asked with. Scheme https, host "host", port 8443
// and path "/org/repo.git" become "https", "host:8443" and "org/repo.git". The flag admits schemes
// curl itself cannot transfer, such as ssh.
std::optional<UrlParts> split_url(std::string_view url) {
  const platform::CurlUrlPtr parsed = platform::parse_curl_url(url, CURLU_NON_SUPPORT_SCHEME);
  if (!parsed) return std::nullopt;
  const Part scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  const Part host = url_part(parsed.get(), CURLUPART_HOST);
  const Part port = url_part(parsed.get(), CURLUPART_PORT);
  const Part path = url_part(parsed.get(), CURLUPART_PATH);
  if (!scheme.ok || !host.ok || !port.ok || !path.ok) return std::nullopt;
  UrlParts parts{scheme.value, host.value, path.value};
  if (!port.value.empty()) parts.host += ":" + port.value;
  if (!parts.path.empty() && parts.path.front() == '/') parts.path.erase(0, 1);
  return parts;
}

// A key that is missing or not a boolean gives nullopt, which lets the caller go on to a more
// general key. The error is cleared so that it cannot be taken for the cause of a later failure.
std::optional<bool> config_bool(git_config* config, const std::string& key) {
  int value = 0;
  if (git_config_get_bool(&value, config, key.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return value != 0;
}

// The first value set under "credential.<url>.<key>", "credential.<scheme>://<host>.<key>", "credential.<key>".
std::vector<std::string> credential_keys(std::string_view url, const UrlParts& parts, std::string_view key) {
  // The first key holds the address text exactly as given; the second is built from the decoded
  // parts, port included.
  return {fmt::format("credential.{}.{}", url, key), fmt::format("credential.{}://{}.{}", parts.scheme, parts.host, key),
          fmt::format("credential.{}", key)};
}

// The explicit length 3 keeps the NUL in the search set: a view made from the literal alone would
// end before it and hold two characters.
bool safe_field(std::string_view value) { return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos; }

// Takes the name of the effective user from the password database, then USER, then "git", so the
// result is usable even for a user id without an entry.
std::string login_name() {
  // Transfers run on several threads at once: the reentrant lookup, with a buffer of our own.
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    // pw_name points into buffer, so the name has to be copied into the returned string before
    // buffer is destroyed.
    return found->pw_name;
  }
  if (const char* user = std::getenv("USER")) return user;
  return "git";
}

// The URL is parsed as libcurl reads it and the parsed host compared exactly: cutting the text by hand took
// "https://evil?@github.com/" for github.com.
bool provider_host_matches(std::string_view url, ProviderKind kind) {
  const platform::CurlUrlPtr parsed = platform::parse_curl_url(url);
  if (!parsed) return false;
  auto scheme = platform::curl_url_part(parsed.get(), CURLUPART_SCHEME);
  auto host = platform::curl_url_part(parsed.get(), CURLUPART_HOST);
  // Any scheme but https is turned down even for the right host, so the token is not offered over
  // plain http.
  if (!scheme || text::ascii_lower(*scheme) != "https" || !host) return false;
  const std::string_view web_host = provider_info(kind).web_host;
  // Only the parsed host is lowered here, so web_host has to be lower case itself to match.
  if (text::ascii_lower(*host) == web_host) return true;
  // Test programs route the provider's host to a loopback peer (platform/http_test_settings.hpp, installed only from
  // C++ test code); the token follows the route to that peer's exact port and nowhere else.
  if (const auto settings = platform::http_test_settings(); settings && text::ascii_lower(*host) == "localhost") {
    auto port = platform::curl_url_part(parsed.get(), CURLUPART_PORT);
    for (const auto& route : settings->routes) {
      if (route.host == web_host && port && *port == std::to_string(route.loopback_port)) return true;
    }
  }
  return false;
}

// A field holding a line break or NUL could inject protocol lines into what the helper reads.
std::optional<std::string> helper_input(const UrlParts& parts, const std::optional<std::string>& username,
                                        bool send_path) {
  // The path is checked only when it will be sent: a line break in an unsent path does not keep
  // the helpers from being asked.
  if (!safe_field(parts.scheme) || !safe_field(parts.host) || (send_path && !safe_field(parts.path)) ||
      (username && !safe_field(*username))) {
    return std::nullopt;
  }
  std::string input = fmt::format("protocol={}\nhost={}\n", parts.scheme, parts.host);
  if (send_path) input += fmt::format("path={}\n", parts.path);
  if (username) input += fmt::format("username={}\n", *username);
  return input;
}

// Leaves the refusal in the context for take_error and gives libgit2 the same sentence. The
// negative result ends the authentication attempt.
int refuse_credentials(CredentialContext& context) {
  context.refusal = GitError::plain(kAuthenticationFailed);
  git_error_set_str(GIT_ERROR_NONE, kAuthenticationFailed);
  return GIT_ERROR;
}

}  // namespace

// Hands a stored refusal over once and clears it, so a later failure on the same context is not
// explained by an old one.
GitError CredentialContext::take_error(int rc) {
  if (refusal) return *std::exchange(refusal, std::nullopt);
  return GitError::from_libgit2(rc);
}

std::optional<std::string> credential_helper_input(std::string_view url, const std::optional<std::string>& username,
                                                   bool send_path) {
  auto parts = split_url(url);
  if (!parts) return std::nullopt;
  return helper_input(*parts, username, send_path);
}

// Whole minutes are named as minutes, anything else as whole seconds with the fraction dropped:
// 60000 ms gives "1 minute", 90000 ms "90 seconds" and 1500 ms "1 second".
std::string credential_helper_timeout_sentence(std::chrono::milliseconds limit) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  std::string span = limit % std::chrono::minutes(1) == std::chrono::milliseconds(0)
                         ? fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s")
                         : fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
  return fmt::format("A credential helper did not answer within {} and was stopped", span);
}

// Has three outcomes: a complete pair; nullopt when no helper supplied one, so the caller tries
// its other sources; or an error sentence when a helper timed out or was stopped, which ends the
// transfer.
ruvo::Result<std::optional<HelperCredentials>, std::string> credentials_from_helpers(
    git_config* config, std::string_view url, const std::optional<std::string>& username_from_url,
    std::chrono::milliseconds limit) {
  if (config == nullptr) return std::nullopt;
  auto parts = split_url(url);
  if (!parts) return std::nullopt;

  std::optional<std::string> username = username_from_url;
  if (!username) {
    for (const auto& key : credential_keys(url, *parts, "username")) {
      if ((username = config_string(config, key))) break;
    }
  }
  bool send_path = false;
  for (const auto& key : credential_keys(url, *parts, "useHttpPath")) {
    if (auto value = config_bool(config, key)) {
      // The first key that is set decides, even when it says false: a false for one host overrides
      // a general true.
      send_path = *value;
      break;
    }
  }
  auto input = helper_input(*parts, username, send_path);
  if (!input) {
    log::warn(log::targets::git, "Credential helpers were not asked: the remote address holds a line break or NUL");
    return std::nullopt;
  }

  // A username already known from the address or the configuration is kept over the helper's. Both
  // values live outside the loop, so one helper may supply the username and a later one the
  // password.
  std::optional<std::string> found_user = username;
  std::optional<std::string> found_password;
  for (const auto& key : credential_keys(url, *parts, "helper")) {
    auto helper = config_string(config, key);
    if (!helper || helper->empty()) continue;
    std::string command;
    // "!cmd -x" runs "cmd -x get", an absolute path runs as written with " get" added, and "store
    // --file f" runs "git credential-store --file f get". The shell splits the arguments.
    if ((*helper)[0] == '!') {
      command = helper->substr(1);
    } else if ((*helper)[0] == '/') {
      command = *helper;
    } else {
      command = "git credential-" + *helper;
    }
    platform::ProcessOptions options;
    options.program = "sh";
    options.args = {"-c", command + " get"};
    // A helper must never wait for a person at a terminal.
    options.env_set = {{"GIT_TERMINAL_PROMPT", "0"}};
    options.new_session = true;
    platform::RunLimits limits;
    // The limit starts anew for each helper, so with all three keys set the call can last nearly
    // three times as long.
    limits.timeout = limit;
    limits.stop = runtime::shutdown_token();
    auto output = platform::run_process(options, *input, limits);
    // A timeout or a shutdown ends the whole search, whereas a helper that cannot start or exits
    // with an error only passes the turn to the next key.
    if (output && output->end == platform::RunEnd::timed_out) return std::unexpected(credential_helper_timeout_sentence(limit));
    if (output && output->end == platform::RunEnd::stopped) return std::unexpected(std::string(kCredentialHelperStoppedSentence));
    if (!output || !output->status.success()) {
      // Only the error stream is logged, since the normal output may hold a password.
      if (output && !output->err.empty()) log::debug(log::targets::git, "Credential helper failed: {}", text::trim(text::to_utf8_lossy(output->err)));
      continue;
    }
    size_t start = 0;
    const std::string& out = output->out;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      // A last line without a line break still counts; start then moves past the end and the loop
      // stops.
      if (end == std::string::npos) end = out.size();
      std::string_view line(out.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A value with a NUL would be cut short on its way into libgit2: it is no value.
      const bool usable = line.find('\0') == std::string_view::npos;
      // Both prefixes are nine characters long, so substr(9) is the value. The first line of each
      // kind wins, and an empty value counts as found.
      if (usable && line.starts_with("username=") && !found_user) found_user = std::string(line.substr(9));
      if (usable && line.starts_with("password=") && !found_password) found_password = std::string(line.substr(9));
      start = end + 1;
    }
    if (found_user && found_password) return HelperCredentials{*found_user, *found_password};
  }
  return std::nullopt;
}

// Fills *out and returns 0 for the first source that works; a nonzero result leaves libgit2
// without a credential. libgit2 may call again when the server rejects what it was given, so state
// that must survive between calls lives in the context.
int provide_git_credentials(git_credential** out, const char* url, const char* username_from_url,
                            unsigned int allowed_types, void* payload) {
  auto& context = *static_cast<CredentialContext*>(payload);
  const std::string_view url_text = url != nullptr ? url : "";
  std::optional<std::string> url_user;
  if (username_from_url != nullptr && *username_from_url != '\0') url_user = username_from_url;

  // This name accompanies the token and the SSH agent's key: the address's user first, then the
  // token provider's fixed user, then "git".
  std::string default_user = url_user ? *url_user
                             : context.token ? std::string(provider_info(context.token->provider).token_user)
                                             : std::string("git");
  const bool token_host = context.token && provider_host_matches(url_text, context.token->provider);

  if (allowed_types & GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
    // url_user is passed rather than default_user, so that for an address without a user the
    // configuration or the helper can still name one.
    auto helper = credentials_from_helpers(context.config.get(), url_text, url_user);
    if (!helper) {
      // The transfer ends with the sentence: libgit2 keeps an error a callback has set.
      git_error_set_str(GIT_ERROR_CALLBACK, helper.error().c_str());
      return GIT_EUSER;
    }
    if (*helper) {
      if (git_credential_userpass_plaintext_new(out, (*helper)->username.c_str(), (*helper)->password.c_str()) == 0) return 0;
      git_error_clear();
    }
    // Reached when no helper supplied a usable pair. The result is returned directly, so a failure
    // here does not fall through to the SSH choices.
    if (token_host) return git_credential_userpass_plaintext_new(out, default_user.c_str(), context.token->access_token.c_str());
  }
  // An SSH address without a user: name the local login, as OpenSSH does.
  if ((allowed_types & GIT_CREDENTIAL_USERNAME) && !url_user) {
    // libgit2 asks again with this name as username_from_url, and that second call reaches the
    // agent step below.
    if (git_credential_username_new(out, login_name().c_str()) == 0) return 0;
    git_error_clear();
  }
  if ((allowed_types & GIT_CREDENTIAL_SSH_KEY) && !context.agent_offered) {
    // Set before the attempt, so the agent is offered once per context even if creating the
    // credential fails. Without it, a server that rejects the agent's keys would be offered them
    // again at each repeated request.
    context.agent_offered = true;
    if (git_credential_ssh_key_from_agent(out, default_user.c_str()) == 0) return 0;
    git_error_clear();
  }
  if (allowed_types & GIT_CREDENTIAL_DEFAULT) {
    if (git_credential_default_new(out) == 0) return 0;
    git_error_clear();
  }
  return refuse_credentials(context);
}

RemoteCallbacks::RemoteCallbacks(ConfigPtr config, std::optional<ProviderToken> token)
    : payload_(std::make_unique<Payload>(Payload{CredentialContext(std::move(config), std::move(token)), {}, {}, {}, {}})) {
  git_remote_init_callbacks(&callbacks_, GIT_REMOTE_CALLBACKS_VERSION);
  // libgit2 gets this raw pointer back in each callback. The payload is on the heap, so its
  // address holds even if the owning object is moved, but that object must outlive the transfer.
  callbacks_.payload = payload_.get();
  callbacks_.credentials = [](git_credential** out, const char* url, const char* user, unsigned int allowed,
                              void* payload) {
    return provide_git_credentials(out, url, user, allowed, &static_cast<Payload*>(payload)->credentials);
  };
}

// Call this before the fetch options are built, as clone_into_folder does: they hold the callback
// table by value, so a callback set later would not be in them. The catch also keeps C++
// exceptions out of libgit2's C frames.
void RemoteCallbacks::observe_transfer_progress(ProgressObserver observer) {
  payload_->progress = std::move(observer);
  callbacks_.transfer_progress = [](const git_indexer_progress* stats, void* payload) -> int {
    try {
      static_cast<Payload*>(payload)->progress(*stats);
    } catch (...) {
      // Progress reporting never cancels the transfer.
    }
    return 0;
  };
}

// Lets the caller inspect the planned updates before anything is pushed. Success lets the push go
// on; an error or an exception becomes a stored refusal and GIT_EUSER stops the push.
void RemoteCallbacks::negotiate_push(PushNegotiation negotiation) {
  payload_->negotiation = std::move(negotiation);
  callbacks_.push_negotiation = [](const git_push_update** updates, size_t len, void* payload) -> int {
    auto& self = *static_cast<Payload*>(payload);
    GitResult<void> verdict;
    try {
      // A null array becomes an empty span whatever len says, so the negotiation never walks a
      // null pointer.
      verdict = self.negotiation(std::span<const git_push_update* const>(updates, updates != nullptr ? len : 0));
    } catch (const std::exception& e) {
      verdict = std::unexpected(GitError::plain(e.what()));
    } catch (...) {
      verdict = std::unexpected(GitError::plain("Push negotiation failed"));
    }
    if (verdict) return 0;
    // Kept here as well: libgit2 reports the callback's message, but the sentence must not depend on that.
    self.negotiation_refusal = std::move(verdict.error());
    git_error_set_str(GIT_ERROR_NONE, self.negotiation_refusal->message.c_str());
    return GIT_EUSER;
  };
}

// A null status means the remote accepted the ref, and a text is its reason for rejecting it. Both
// are passed on unchanged and the callback returns 0 either way, so the observer has to collect
// rejections itself.
void RemoteCallbacks::observe_push_updates(PushUpdateObserver observer) {
  payload_->push_updates = std::move(observer);
  callbacks_.push_update_reference = [](const char* refname, const char* status, void* payload) -> int {
    try {
      static_cast<Payload*>(payload)->push_updates(refname, status);
    } catch (...) {
      // Collecting the verdicts never stops the transfer.
    }
    return 0;
  };
}

// A refused negotiation comes before a credential refusal, and both before libgit2's own error for
// rc. Reading clears the stored refusal, so call this once per failure.
GitError RemoteCallbacks::take_error(int rc) {
  if (payload_->negotiation_refusal) return *std::exchange(payload_->negotiation_refusal, std::nullopt);
  return payload_->credentials.take_error(rc);
}

RemoteCallbacks make_remote_callbacks(ConfigPtr config, std::optional<ProviderToken> token) {
  return RemoteCallbacks(std::move(config), std::move(token));
}

}  // namespace ruvo::git
