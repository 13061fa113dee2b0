/*
 * Looks up, lists, sets and deletes Git settings through libgit2, opening a config handle per call
 * and keeping no state between calls. Both readers use the repository's merged configuration and
 * pass stored values through display_config_value, which tests the key first and then looks for
 * credentials in the value. Both writers get their handle from writable_config, which picks the
 * global file or the repository's configuration. Keys and written values are checked for NUL bytes
 * before they become C strings.
 */
#include "git/repo_config.hpp"

#include <git2.h>

#include <array>

#include "git/buffers.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/libgit2_setup.hpp"
#include "git/remote_url.hpp"
#include "platform/url_redaction.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

// Levels by name: libgit2's numbering moves between versions (1.5.1 numbers APP as 6 and has no worktree level).
const char* level_name(git_config_level_t level) {
  switch (level) {
    case GIT_CONFIG_LEVEL_SYSTEM: return "system";
    case GIT_CONFIG_LEVEL_GLOBAL: return "global";
    case GIT_CONFIG_LEVEL_LOCAL: return "local";
    // The user's XDG file has a level of its own in libgit2, so its entries show as "other", not
    // "global".
    default: return "other";
  }
}

// A string_view may hold a NUL byte, but c_str() is read only up to it: "user.name", a NUL and "x"
// would silently act on "user.name".
GitResult<void> check_no_nul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  return {};
}

GitResult<ConfigPtr> repository_config(const std::string& repo_path) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  return acquire(git_repository_config, repo->get());
}

// The user's global file: the XDG file when libgit2 found one, otherwise ~/.gitconfig.
GitResult<ConfigPtr> global_config() {
  // This path opens no repository, so the library is initialised here before its first call.
  ensure_libgit2_initialised();
  RUVO_ASSIGN_OR_RETURN(defaults, acquire(git_config_open_default));
  return acquire(git_config_open_global, defaults->get());
}

GitResult<ConfigPtr> writable_config(const std::optional<std::string>& repo_path, bool global, bool local_level_only) {
  if (global) return global_config();
  if (!repo_path) return std::unexpected(GitError::plain("Open a repository before changing repository-local Git configuration"));
  auto config = repository_config(*repo_path);
  if (!config || !local_level_only) return config;
  // With only this level in the handle, a delete cannot reach a global or system value of the same
  // key.
  return acquire(git_config_open_level, config->get(), GIT_CONFIG_LEVEL_LOCAL);
}

}  // namespace

// Checks whole dot-separated segments first, then the words of the last one.
// "http.corp.extraHeader" is lowered and its third segment equals "extraheader", so it is
// sensitive. Subsections count too: a remote named "secret" makes "remote.secret.url" sensitive.
bool is_sensitive_config_key(std::string_view key) {
  const std::string lowered = text::ascii_lower(key);
  if (lowered.starts_with("credential.")) return true;

  static constexpr std::array<std::string_view, 9> kSecretNames = {
      "token", "passwd", "secret", "cookie", "password", "privatekey", "extraheader", "clientsecret", "authorization"};
  static constexpr std::array<std::string_view, 3> kSecretEndings = {"_token", "_secret", "_password"};
  std::string_view rest = lowered;
  while (true) {
    const size_t dot = rest.find('.');
    const std::string_view segment = rest.substr(0, dot);
    for (auto name : kSecretNames) {
      if (segment == name) return true;
    }
    for (auto ending : kSecretEndings) {
      if (segment.ends_with(ending)) return true;
    }
    // Leaving before the cut keeps the last segment in `rest`, which the word loop below needs.
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }

  // `rest` is now the variable name. Git allows no "_" there, and folds its case (smtpPass is stored as
  // "smtppass"), so its words are the parts between "-"; a part ending in a secret word names a secret
  // ("oauth-token", "api-secret", "oauthtoken", "smtppass"), while "tokens" does not.
  static constexpr std::array<std::string_view, 5> kSecretWords = {"token", "secret", "password", "passwd", "pass"};
  while (true) {
    const size_t dash = rest.find('-');
    const std::string_view part = rest.substr(0, dash);
    for (auto word : kSecretWords) {
      if (part.ends_with(word)) return true;
    }
    if (dash == std::string_view::npos) return false;
    rest.remove_prefix(dash + 1);
  }
}

DisplayedValue display_config_value(std::string_view key, std::string_view value) {
  // Masking comes before the URL branch, so a remote URL found to carry credentials is replaced
  // whole instead of being partly redacted.
  if (is_sensitive_config_key(key) || url_has_embedded_credentials(value)) return {kRedactedMask, true};
  const std::string lowered = text::ascii_lower(key);
  if (lowered.starts_with("remote.") && (lowered.ends_with(".url") || lowered.ends_with(".pushurl"))) {
    // The flag stays false even when redact_url changes the text, because it marks only the full
    // mask.
    return {platform::redact_url(value), false};
  }
  return {std::string(value), false};
}

RUVO_JSON_RECORD(GitConfigEntry, key, key_is_redacted, value, value_is_redacted, level)

GitResult<std::optional<std::string>> get_git_config(const std::string& repo_path, std::string_view key) {
  RUVO_ASSIGN_OR_RETURN(config, repository_config(repo_path));
  RUVO_RETURN_IF_ERROR(check_no_nul(key));
  const std::string name(key);
  Buf value;
  if (int rc = git_config_get_string_buf(&value, config->get(), name.c_str()); rc < 0) {
    if (rc == GIT_ENOTFOUND) {
      // An unset key is a normal result, so its message is cleared and cannot be mistaken for a
      // later failure's.
      git_error_clear();
      return std::optional<std::string>();
    }
    return failure(rc);
  }
  // A single lookup reports invalid UTF-8 as an error, while list_git_config leaves such an entry
  // out.
  if (!text::is_valid_utf8(value.view())) return std::unexpected(GitError::plain("configuration value is not valid utf8"));
  return std::optional<std::string>(display_config_value(key, value.view()).value);
}

GitResult<std::vector<GitConfigEntry>> list_git_config(const std::string& repo_path) {
  RUVO_ASSIGN_OR_RETURN(config, repository_config(repo_path));
  RUVO_ASSIGN_OR_RETURN(iterator, acquire(git_config_iterator_new, config->get()));

  std::vector<GitConfigEntry> entries;
  while (true) {
    git_config_entry* entry = nullptr;
    const int rc = git_config_next(&entry, iterator->get());  // the entry belongs to the iterator
    if (rc == GIT_ITEROVER) {
      git_error_clear();
      break;
    }
    if (rc < 0) return failure(rc);
    if (entry->name == nullptr) continue;
    const std::string_view name = entry->name;
    // A variable written without "=" has no value at all; it reads as the empty text, as a lookup reports it.
    const std::string_view stored = entry->value != nullptr ? std::string_view(entry->value) : std::string_view();
    if (!text::is_valid_utf8(name) || !text::is_valid_utf8(stored)) continue;

    GitConfigEntry out;
    // A subsection can itself be a URL, as in insteadOf settings, so the key may carry a password
    // too.
    out.key_is_redacted = url_has_embedded_credentials(name);
    out.key = out.key_is_redacted ? platform::redact_url(name) : std::string(name);
    // Takes the stored name, not out.key, since redaction could alter the segment that marks the
    // value as secret.
    auto shown = display_config_value(name, stored);
    out.value = std::move(shown.value);
    out.value_is_redacted = shown.redacted;
    out.level = level_name(entry->level);
    entries.push_back(std::move(out));
  }
  return entries;
}

GitResult<void> set_git_config(const std::optional<std::string>& repo_path, std::string_view key,
                               std::string_view value, bool global) {
  // The merged handle is used here: libgit2 writes to its highest-priority level, usually the
  // repository's own file.
  RUVO_ASSIGN_OR_RETURN(config, writable_config(repo_path, global, false));
  RUVO_RETURN_IF_ERROR(check_no_nul(key));
  RUVO_RETURN_IF_ERROR(check_no_nul(value));
  const std::string name(key);
  const std::string text(value);
  return check(git_config_set_string(config->get(), name.c_str(), text.c_str()));
}

GitResult<void> unset_git_config(const std::optional<std::string>& repo_path, std::string_view key, bool global) {
  RUVO_ASSIGN_OR_RETURN(config, writable_config(repo_path, global, true));
  RUVO_RETURN_IF_ERROR(check_no_nul(key));
  const std::string name(key);
  if (int rc = git_config_delete_entry(config->get(), name.c_str()); rc < 0) {
    if (rc == GIT_ENOTFOUND) {
      git_error_clear();
      return {};
    }
    return failure(rc);
  }
  return {};
}

}  // namespace ruvo::git
