#include "git/remotes.hpp"

#include <git2.h>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/url_redaction.hpp"
#include "runtime/blocking.hpp"
#include "text.hpp"

namespace ruvo::git {
namespace {

// A libgit2 string list that is disposed of on every path.
struct StrArray {
  git_strarray array{nullptr, 0};
  StrArray() = default;
  StrArray(const StrArray&) = delete;
  StrArray& operator=(const StrArray&) = delete;
  ~StrArray() { git_strarray_dispose(&array); }
};

// The NUL-terminated form libgit2 takes; text holding a NUL byte cannot be one.
GitResult<std::string> c_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  return std::string(text);
}

// A URL as the page may see it: redacted, none when libgit2 has none or it is not UTF-8.
std::optional<std::string> shown_url(const char* raw) {
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  return redact_url(raw);
}

GitResult<RemotePtr> lookup(git_repository* repo, const char* name) {
  git_remote* raw = nullptr;
  if (int rc = git_remote_lookup(&raw, repo, name); rc < 0) return std::unexpected(GitError::from_libgit2(rc));
  return RemotePtr(raw);
}

}  // namespace

Json to_json(const RemoteInfo& remote) {
  Json out = Json::object();
  out["name"] = remote.name;
  out["url"] = remote.url;
  out["push_url"] = remote.push_url ? Json(*remote.push_url) : Json(nullptr);
  return out;
}

GitResult<std::vector<RemoteInfo>> list_remotes(const std::string& repo_path) {
  auto repo = open_repo(repo_path);
  if (!repo) return std::unexpected(repo.error());
  StrArray names;
  if (int rc = git_remote_list(&names.array, repo->get()); rc < 0) return std::unexpected(GitError::from_libgit2(rc));
  std::vector<RemoteInfo> remotes;
  for (size_t i = 0; i < names.array.count; ++i) {
    const char* name = names.array.strings[i];
    if (!text::is_valid_utf8(name)) continue;
    // One remote that cannot be read fails the whole listing: a partial list would look complete to the page.
    auto remote = lookup(repo->get(), name);
    if (!remote) return std::unexpected(remote.error());
    remotes.push_back(RemoteInfo{name, shown_url(git_remote_url(remote->get())).value_or(""),
                                 shown_url(git_remote_pushurl(remote->get()))});
  }
  return remotes;
}

GitResult<std::vector<RemoteInfo>> load_remotes(const GitManager& manager) {
  const auto path = manager.current_repo_path();
  if (!path) return std::unexpected(GitError::plain("No repository loaded"));
  auto listed = runtime::run_blocking([&] { return list_remotes(*path); });
  if (!listed) return std::unexpected(GitError::plain(runtime::task_join_error(listed.error())));
  return *listed;
}

GitResult<std::string> find_origin_remote_url(const std::string& repo_path, std::string_view name) {
  auto repo = open_repo(repo_path);
  if (!repo) return std::unexpected(repo.error());
  auto c_name = c_string(name);
  if (!c_name) return std::unexpected(c_name.error());
  auto remote = lookup(repo->get(), c_name->c_str());
  if (!remote) return std::unexpected(remote.error());
  auto url = shown_url(git_remote_url(remote->get()));
  if (!url) return std::unexpected(GitError::plain("Remote has no URL"));
  return *url;
}

GitResult<void> add_remote(const std::string& repo_path, std::string_view name, std::string_view url) {
  auto repo = open_repo(repo_path);
  if (!repo) return std::unexpected(repo.error());
  auto c_name = c_string(name);
  if (!c_name) return std::unexpected(c_name.error());
  auto c_url = c_string(url);
  if (!c_url) return std::unexpected(c_url.error());
  git_remote* raw = nullptr;
  if (int rc = git_remote_create(&raw, repo->get(), c_name->c_str(), c_url->c_str()); rc < 0) {
    return std::unexpected(GitError::from_libgit2(rc));
  }
  RemotePtr created(raw);
  return {};
}

GitResult<void> remove_remote(const std::string& repo_path, std::string_view name) {
  auto repo = open_repo(repo_path);
  if (!repo) return std::unexpected(repo.error());
  auto c_name = c_string(name);
  if (!c_name) return std::unexpected(c_name.error());
  return check(git_remote_delete(repo->get(), c_name->c_str()));
}

GitResult<std::vector<std::string>> rename_remote(const std::string& repo_path, std::string_view old_name,
                                                  std::string_view new_name) {
  auto repo = open_repo(repo_path);
  if (!repo) return std::unexpected(repo.error());
  auto c_old = c_string(old_name);
  if (!c_old) return std::unexpected(c_old.error());
  auto c_new = c_string(new_name);
  if (!c_new) return std::unexpected(c_new.error());
  StrArray problems;
  if (int rc = git_remote_rename(&problems.array, repo->get(), c_old->c_str(), c_new->c_str()); rc < 0) {
    return std::unexpected(GitError::from_libgit2(rc));
  }
  std::vector<std::string> refspecs;
  for (size_t i = 0; i < problems.array.count; ++i) {
    if (text::is_valid_utf8(problems.array.strings[i])) refspecs.emplace_back(problems.array.strings[i]);
  }
  return refspecs;
}

GitResult<void> set_remote_url(const std::string& repo_path, std::string_view name, std::string_view url) {
  auto repo = open_repo(repo_path);
  if (!repo) return std::unexpected(repo.error());
  auto c_name = c_string(name);
  if (!c_name) return std::unexpected(c_name.error());
  auto c_url = c_string(url);
  if (!c_url) return std::unexpected(c_url.error());
  return check(git_remote_set_url(repo->get(), c_name->c_str(), c_url->c_str()));
}

GitResult<void> set_remote_push_url(const std::string& repo_path, std::string_view name,
                                    const std::optional<std::string>& url) {
  auto repo = open_repo(repo_path);
  if (!repo) return std::unexpected(repo.error());
  auto c_name = c_string(name);
  if (!c_name) return std::unexpected(c_name.error());
  std::optional<std::string> c_url;
  if (url) {
    auto checked = c_string(*url);
    if (!checked) return std::unexpected(checked.error());
    c_url = std::move(*checked);
  }
  return check(git_remote_set_pushurl(repo->get(), c_name->c_str(), c_url ? c_url->c_str() : nullptr));
}

}  // namespace ruvo::git
