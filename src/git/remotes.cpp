#include "git/remotes.hpp"

#include <git2.h>

#include <fmt/core.h>

#include <algorithm>
#include <utility>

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

// Settings of a remote's section that have several values in the repository's own configuration file.
struct SettingsSetAside {
  // Every value of each such setting, in file order, keyed by the setting's name within the section ("fetch").
  std::vector<std::pair<std::string, std::vector<std::string>>> settings;
  // The fetch refspecs that stay set aside after the rename (all but the default one, which libgit2 rewrites).
  std::vector<std::string> unmoved_fetch_refspecs;
};

std::string default_fetch_refspec(std::string_view remote) {
  return fmt::format("+refs/heads/*:refs/remotes/{}/*", remote);
}

// True when libgit2 will accept the rename; otherwise it refuses before changing anything and nothing is set aside.
bool rename_can_succeed(git_repository* repo, const std::string& old_name, const std::string& new_name) {
  int valid = 0;
  if (git_remote_name_is_valid(&valid, new_name.c_str()) < 0 || valid == 0) return false;
  if (lookup(repo, new_name.c_str())) return false;
  auto existing = lookup(repo, old_name.c_str());
  return existing.has_value();
}

GitResult<ConfigPtr> local_config(git_repository* repo) {
  git_config* raw = nullptr;
  if (int rc = git_repository_config(&raw, repo); rc < 0) return std::unexpected(GitError::from_libgit2(rc));
  ConfigPtr all(raw);
  git_config* local = nullptr;
  if (int rc = git_config_open_level(&local, all.get(), GIT_CONFIG_LEVEL_LOCAL); rc < 0) {
    return std::unexpected(GitError::from_libgit2(rc));
  }
  return ConfigPtr(local);
}

// Takes the multi-valued settings out of "remote.<name>.*". A multi-valued fetch setting keeps only its default
// refspec (when it has one), so that libgit2 still rewrites it for the new name.
GitResult<std::optional<SettingsSetAside>> set_aside_multivalued_settings(git_repository* repo, const std::string& name) {
  auto config = local_config(repo);
  if (!config) return std::unexpected(config.error());
  const std::string prefix = "remote." + name + ".";
  SettingsSetAside aside;
  {
    git_config_iterator* raw = nullptr;
    if (int rc = git_config_iterator_new(&raw, config->get()); rc < 0) return std::unexpected(GitError::from_libgit2(rc));
    ConfigIteratorPtr entries(raw);
    git_config_entry* entry = nullptr;
    int rc = 0;
    while ((rc = git_config_next(&entry, entries.get())) == 0) {
      const std::string_view key = entry->name;
      if (!key.starts_with(prefix) || key.substr(prefix.size()).find('.') != std::string_view::npos) continue;
      const std::string variable(key.substr(prefix.size()));
      auto found = std::find_if(aside.settings.begin(), aside.settings.end(),
                                [&](const auto& setting) { return setting.first == variable; });
      if (found == aside.settings.end()) found = aside.settings.insert(aside.settings.end(), {variable, {}});
      found->second.emplace_back(entry->value != nullptr ? entry->value : "");
    }
    if (rc != GIT_ITEROVER) return std::unexpected(GitError::from_libgit2(rc));
  }
  std::erase_if(aside.settings, [](const auto& setting) { return setting.second.size() < 2; });
  if (aside.settings.empty()) return std::optional<SettingsSetAside>();

  const std::string default_refspec = default_fetch_refspec(name);
  for (const auto& [variable, values] : aside.settings) {
    const std::string key = prefix + variable;
    if (int rc = git_config_delete_multivar(config->get(), key.c_str(), ".*"); rc < 0) {
      return std::unexpected(GitError::from_libgit2(rc));
    }
    if (variable != "fetch") continue;
    bool kept_default = false;
    for (const auto& value : values) {
      if (value == default_refspec && !kept_default) {
        kept_default = true;
        if (int rc = git_config_set_string(config->get(), key.c_str(), value.c_str()); rc < 0) {
          return std::unexpected(GitError::from_libgit2(rc));
        }
      } else {
        aside.unmoved_fetch_refspecs.push_back(value);
      }
    }
  }
  return std::optional<SettingsSetAside>(std::move(aside));
}

// Writes the set-aside values under "remote.<name>.*" again, after what the section holds now.
GitResult<void> restore_settings(git_repository* repo, const std::string& name, const SettingsSetAside& aside) {
  auto config = local_config(repo);
  if (!config) return std::unexpected(config.error());
  const std::string prefix = "remote." + name + ".";
  for (const auto& [variable, values] : aside.settings) {
    const std::string key = prefix + variable;
    const bool fetch = variable == "fetch";
    for (const auto& value : fetch ? aside.unmoved_fetch_refspecs : values) {
      // "$^" matches no value, so the value is added beside the existing ones.
      if (int rc = git_config_set_multivar(config->get(), key.c_str(), "$^", value.c_str()); rc < 0) {
        return std::unexpected(GitError::from_libgit2(rc));
      }
    }
  }
  return {};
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
  // libgit2 removes the section one entry at a time and cannot delete a setting that has several values: it stopped
  // after the URL, leaving a remote without one. Such settings are taken out first (and put back on failure).
  std::optional<SettingsSetAside> set_aside;
  if (lookup(repo->get(), c_name->c_str())) {
    auto taken = set_aside_multivalued_settings(repo->get(), *c_name);
    if (!taken) return std::unexpected(taken.error());
    set_aside = std::move(*taken);
  }
  if (int rc = git_remote_delete(repo->get(), c_name->c_str()); rc < 0) {
    GitError failure = GitError::from_libgit2(rc);
    if (set_aside) {
      if (auto restored = restore_settings(repo->get(), *c_name, *set_aside); !restored) {
        return std::unexpected(GitError::plain(fmt::format("Removing the remote failed: {}. Rollback was incomplete: {}",
                                                           failure.display(), restored.error().display())));
      }
    }
    return std::unexpected(failure);
  }
  return {};
}

GitResult<std::vector<std::string>> rename_remote(const std::string& repo_path, std::string_view old_name,
                                                  std::string_view new_name) {
  auto repo = open_repo(repo_path);
  if (!repo) return std::unexpected(repo.error());
  auto c_old = c_string(old_name);
  if (!c_old) return std::unexpected(c_old.error());
  auto c_new = c_string(new_name);
  if (!c_new) return std::unexpected(c_new.error());

  // libgit2 moves the remote's section one entry at a time and cannot delete a setting that has several values: with
  // two fetch refspecs (or two push URLs) it stopped half way and left both remotes broken. Such settings are
  // taken out before the rename and written under the new name after it.
  std::optional<SettingsSetAside> set_aside;
  if (rename_can_succeed(repo->get(), *c_old, *c_new)) {
    auto taken = set_aside_multivalued_settings(repo->get(), *c_old);
    if (!taken) return std::unexpected(taken.error());
    set_aside = std::move(*taken);
  }

  StrArray problems;
  if (int rc = git_remote_rename(&problems.array, repo->get(), c_old->c_str(), c_new->c_str()); rc < 0) {
    GitError failure = GitError::from_libgit2(rc);
    if (set_aside) {
      if (auto restored = restore_settings(repo->get(), *c_old, *set_aside); !restored) {
        return std::unexpected(GitError::plain(fmt::format("Renaming the remote failed: {}. Rollback was incomplete: {}",
                                                           failure.display(), restored.error().display())));
      }
    }
    return std::unexpected(failure);
  }
  std::vector<std::string> refspecs;
  for (size_t i = 0; i < problems.array.count; ++i) {
    if (text::is_valid_utf8(problems.array.strings[i])) refspecs.emplace_back(problems.array.strings[i]);
  }
  if (set_aside) {
    if (auto restored = restore_settings(repo->get(), *c_new, *set_aside); !restored) {
      return std::unexpected(GitError::plain(fmt::format("The remote was renamed, but its settings could not all be moved: {}",
                                                         restored.error().display())));
    }
    // The fetch refspecs set aside were not rewritten: like libgit2's own problems they come back to the page.
    for (const auto& refspec : set_aside->unmoved_fetch_refspecs) {
      if (text::is_valid_utf8(refspec)) refspecs.push_back(refspec);
    }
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
