#include "git/transfer/fetch.hpp"

#include <git2.h>

#include <fmt/core.h>

#include <string_view>
#include <vector>

#include "git/buffers.hpp"
#include "git/handles.hpp"
#include "git/transfer/git_transfer.hpp"
#include "platform/url_redaction.hpp"
#include "base/result.hpp"
#include "runtime/blocking.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

GitResult<std::vector<std::string>> remote_names(git_repository* repo, const std::optional<std::string>& remote_name) {
  if (remote_name) return std::vector<std::string>{*remote_name};
  StrArray list;
  if (int rc = git_remote_list(&list, repo); rc < 0) return failure(rc);
  std::vector<std::string> names;
  for (size_t i = 0; i < list.size(); ++i) {
    if (text::is_valid_utf8(list[i])) names.emplace_back(list[i]);
  }
  return names;
}

// One remote's transfer; the error is the message its failure entry shows (URL redacted, no class or code).
GitResult<void> fetch_one(git_repository* repo, const std::string& workdir, const std::string& name,
                          const std::optional<ProviderToken>& token, bool prune) {
  if (name.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  auto remote = acquire(git_remote_lookup, repo, name.c_str());
  if (!remote) return std::unexpected(GitError::plain(std::move(remote.error().message)));

  // The raw address is what peers and libgit2 quote, so it is what gets masked, UTF-8 or not.
  const char* raw_url = git_remote_url(remote->get());
  const std::string url = raw_url != nullptr ? raw_url : "";
  const bool https = text::is_valid_utf8(url) && url.starts_with("https://");

  // Local remotes need no credentials, and git's local transport is many times faster than libgit2's.
  if (is_local_transport_url(url)) {
    auto fetched = fetch_with_git(workdir, name, prune);
    if (fetched) return {};
    return std::unexpected(GitError::plain(platform::redact_url_in_text(fetched.error().message, url)));
  }

  // Without the repository's configuration the credential helpers are simply not asked.
  auto config = acquire(git_repository_config, repo);
  auto callbacks = make_remote_callbacks(config ? std::move(*config) : ConfigPtr(), token);
  const git_fetch_options options = transfer_fetch_options(callbacks, prune);

  const git_strarray no_refspecs{nullptr, 0};
  const int rc = git_remote_fetch(remote->get(), &no_refspecs, &options, nullptr);
  if (rc >= 0) return {};

  // A refusal by the credentials callback is reported in its own words, not as libgit2's wrapper of them.
  std::string message = platform::redact_url_in_text(callbacks.credentials().take_error(rc).message, url);
  if (!token && https &&
      (message.contains("authentication") || message.contains("credentials") || message.contains("403"))) {
    message = kFetchAuthenticationFailed;
  }
  return std::unexpected(GitError::plain(std::move(message)));
}

}  // namespace

git_fetch_options transfer_fetch_options(const RemoteCallbacks& callbacks, bool prune) {
  git_fetch_options options;
  git_fetch_options_init(&options, GIT_FETCH_OPTIONS_VERSION);
  options.prune = prune ? GIT_FETCH_PRUNE : GIT_FETCH_PRUNE_UNSPECIFIED;
  options.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_UNSPECIFIED;
  options.update_fetchhead = 1;
  options.follow_redirects = GIT_REMOTE_REDIRECT_INITIAL;
  options.proxy_opts.type = GIT_PROXY_NONE;
  options.callbacks = callbacks.callbacks();
  return options;
}

GitResult<void> fetch_remotes(const std::string& repo_path, const std::optional<std::string>& remote_name,
                              const std::optional<ProviderToken>& token, bool prune) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(names, remote_names(repo->get(), remote_name));
  if (names->empty()) return std::unexpected(GitError::plain(kNoRemotesConfigured));

  std::vector<std::string> fetched;
  std::vector<std::string> failures;
  for (const auto& name : *names) {
    // Each remote gets its own callbacks, options and copy of the token.
    auto outcome = fetch_one(repo->get(), repo_path, name, token, prune);
    if (outcome) {
      log::info(log::targets::git, "Fetched from {}", name);
      fetched.push_back(name);
    } else {
      log::warn(log::targets::git, "Fetch from {} failed: {}", name, outcome.error().message);
      failures.push_back(fmt::format("{}: {}", name, outcome.error().message));
    }
  }
  if (failures.empty()) return {};
  const std::string succeeded = fetched.empty() ? "" : fmt::format(" Successfully fetched: {}.", text::join(fetched, ", "));
  return std::unexpected(
      GitError::plain(fmt::format("Fetch failed for {} remote(s): {}.{}", failures.size(), text::join(failures, "; "), succeeded)));
}

GitResult<void> fetch_from_remotes(const GitManager& manager, const std::optional<std::string>& remote_name, bool prune) {
  const std::optional<ProviderToken> token = manager.auth_token();
  const std::optional<std::string> path = manager.current_repo_path();
  if (!path) return std::unexpected(GitError::plain("No repository loaded"));
  auto outcome = runtime::run_blocking([&] { return fetch_remotes(*path, remote_name, token, prune); });
  if (!outcome) return std::unexpected(GitError::plain(runtime::task_join_error(outcome.error())));
  return std::move(*outcome);
}

}  // namespace ruvo::git
