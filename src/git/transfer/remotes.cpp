#include "git/transfer/remotes.hpp"

#include <git2.h>

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "git/buffers.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "platform/url_redaction.hpp"
#include "base/result.hpp"
#include "runtime/blocking.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

// The NUL-terminated form libgit2 takes; text holding a NUL byte cannot be one.
GitResult<std::string> c_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  return std::string(text);
}

// A URL as the page may see it: redacted, none when libgit2 has none or it is not UTF-8.
std::optional<std::string> shown_url(const char* raw) {
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  return platform::redact_url(raw);
}

// The UTF-8 strings of a libgit2 list, in its order; others are left out.
std::vector<std::string> utf8_strings(const StrArray& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (text::is_valid_utf8(list[i])) out.emplace_back(list[i]);
  }
  return out;
}

bool remote_exists(git_repository* repo, const std::string& name) {
  auto remote = acquire_unless(GIT_ENOTFOUND, git_remote_lookup, repo, name.c_str());
  return remote && *remote != nullptr;
}

// libgit2 moves or removes a remote's section one entry at a time and cannot delete a setting that has several
// values: with two fetch refspecs (or two push URLs) a rename stopped half way (the URL moved, the refspecs not) and
// a removal left a remote without a URL. Such settings are therefore taken out before the call and written back
// after it, under the new name after a rename or under the old one when the call failed.
struct SettingsSetAside {
  // Every value of each multi-valued setting of the repository's own file, in file order, by its name in the section.
  std::vector<std::pair<std::string, std::vector<std::string>>> settings;
  // The fetch refspecs written back (all but the default one, which stays in place for libgit2 to rewrite).
  std::vector<std::string> unmoved_fetch_refspecs;
};

std::string default_fetch_refspec(std::string_view remote) {
  return fmt::format("+refs/heads/*:refs/remotes/{}/*", remote);
}

GitResult<ConfigPtr> local_config(git_repository* repo) {
  RUVO_ASSIGN_OR_RETURN(all, acquire(git_repository_config, repo));
  return acquire(git_config_open_level, all->get(), GIT_CONFIG_LEVEL_LOCAL);
}

// The multi-valued settings of "remote.<name>.*" in the repository's own file.
GitResult<SettingsSetAside> multivalued_settings(git_config* config, const std::string& name) {
  const std::string prefix = "remote." + name + ".";
  SettingsSetAside aside;
  RUVO_ASSIGN_OR_RETURN(iterator, acquire(git_config_iterator_new, config));
  while (true) {
    git_config_entry* entry = nullptr;  // belongs to the iterator
    const int rc = git_config_next(&entry, iterator->get());
    if (rc == GIT_ITEROVER) {
      git_error_clear();
      break;
    }
    if (rc < 0) return failure(rc);
    const std::string_view key = entry->name;
    // Remote names may hold dots; setting names never do.
    if (!key.starts_with(prefix) || key.substr(prefix.size()).find('.') != std::string_view::npos) continue;
    const std::string variable(key.substr(prefix.size()));
    auto found = std::find_if(aside.settings.begin(), aside.settings.end(),
                              [&](const auto& setting) { return setting.first == variable; });
    if (found == aside.settings.end()) found = aside.settings.insert(aside.settings.end(), {variable, {}});
    found->second.emplace_back(entry->value != nullptr ? entry->value : "");
  }
  std::erase_if(aside.settings, [](const auto& setting) { return setting.second.size() < 2; });
  return aside;
}

// Takes the multi-valued settings out of "remote.<name>.*"; none when there are none. A multi-valued fetch setting
// keeps its default refspec (when it has one), so that libgit2 still rewrites it for a new name.
GitResult<std::optional<SettingsSetAside>> set_aside_multivalued_settings(git_repository* repo, const std::string& name) {
  RUVO_ASSIGN_OR_RETURN(config, local_config(repo));
  RUVO_ASSIGN_OR_RETURN(aside, multivalued_settings(config->get(), name));
  if (aside->settings.empty()) return std::optional<SettingsSetAside>();

  const std::string default_refspec = default_fetch_refspec(name);
  for (const auto& [variable, values] : aside->settings) {
    const std::string key = "remote." + name + "." + variable;
    if (int rc = git_config_delete_multivar(config->get(), key.c_str(), ".*"); rc < 0) return failure(rc);
    if (variable != "fetch") continue;
    bool kept_default = false;
    for (const auto& value : values) {
      if (value == default_refspec && !kept_default) {
        kept_default = true;
        if (int rc = git_config_set_string(config->get(), key.c_str(), value.c_str()); rc < 0) return failure(rc);
      } else {
        aside->unmoved_fetch_refspecs.push_back(value);
      }
    }
  }
  return std::optional<SettingsSetAside>(std::move(*aside));
}

// Writes the set-aside values under "remote.<name>.*", after what the section holds now.
GitResult<void> write_back(git_repository* repo, const std::string& name, const SettingsSetAside& aside) {
  RUVO_ASSIGN_OR_RETURN(config, local_config(repo));
  for (const auto& [variable, values] : aside.settings) {
    const std::string key = "remote." + name + "." + variable;
    for (const auto& value : variable == "fetch" ? aside.unmoved_fetch_refspecs : values) {
      // "$^" matches no value, so the value is added beside the existing ones.
      if (int rc = git_config_set_multivar(config->get(), key.c_str(), "$^", value.c_str()); rc < 0) return failure(rc);
    }
  }
  return {};
}

// A failed call whose set-aside settings go back under the old name.
GitError undo_set_aside(git_repository* repo, const std::string& name, const std::optional<SettingsSetAside>& aside,
                        GitError failure) {
  if (!aside) return failure;
  auto restored = write_back(repo, name, *aside);
  if (restored) return failure;
  return GitError::plain(fmt::format("{}. Rollback was incomplete: {}", failure.display(), restored.error().display()));
}

}  // namespace

RUVO_JSON_RECORD(RemoteInfo, name, url, push_url)

GitResult<std::vector<RemoteInfo>> list_remotes(const std::string& repo_path) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  StrArray names;
  if (int rc = git_remote_list(&names, repo->get()); rc < 0) return failure(rc);
  std::vector<RemoteInfo> remotes;
  for (const auto& name : utf8_strings(names)) {
    // One remote that cannot be read fails the whole listing: a partial list would look complete to the page.
    RUVO_ASSIGN_OR_RETURN(remote, acquire(git_remote_lookup, repo->get(), name.c_str()));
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
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(c_name, c_string(name));
  RUVO_ASSIGN_OR_RETURN(remote, acquire(git_remote_lookup, repo->get(), c_name->c_str()));
  auto url = shown_url(git_remote_url(remote->get()));
  if (!url) return std::unexpected(GitError::plain("Remote has no URL"));
  return *url;
}

GitResult<void> add_remote(const std::string& repo_path, std::string_view name, std::string_view url) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(c_name, c_string(name));
  RUVO_ASSIGN_OR_RETURN(c_url, c_string(url));
  RUVO_ASSIGN_OR_RETURN(created, acquire(git_remote_create, repo->get(), c_name->c_str(), c_url->c_str()));
  return {};
}

GitResult<void> remove_remote(const std::string& repo_path, std::string_view name) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(c_name, c_string(name));
  std::optional<SettingsSetAside> aside;
  if (remote_exists(repo->get(), *c_name)) {
    RUVO_ASSIGN_OR_RETURN(taken, set_aside_multivalued_settings(repo->get(), *c_name));
    aside = std::move(*taken);
  }
  if (int rc = git_remote_delete(repo->get(), c_name->c_str()); rc < 0) {
    return std::unexpected(undo_set_aside(repo->get(), *c_name, aside, GitError::from_libgit2(rc)));
  }
  return {};
}

GitResult<std::vector<std::string>> rename_remote(const std::string& repo_path, std::string_view old_name,
                                                  std::string_view new_name) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(c_old, c_string(old_name));
  RUVO_ASSIGN_OR_RETURN(c_new, c_string(new_name));

  // Settings are set aside only for a rename libgit2 will carry out; one it refuses (invalid or taken new name,
  // missing remote) it refuses before changing anything, with its own error.
  std::optional<SettingsSetAside> aside;
  int valid_name = 0;
  if (git_remote_name_is_valid(&valid_name, c_new->c_str()) == 0 && valid_name != 0 &&
      !remote_exists(repo->get(), *c_new) && remote_exists(repo->get(), *c_old)) {
    RUVO_ASSIGN_OR_RETURN(taken, set_aside_multivalued_settings(repo->get(), *c_old));
    aside = std::move(*taken);
  }

  StrArray problems;
  if (int rc = git_remote_rename(&problems, repo->get(), c_old->c_str(), c_new->c_str()); rc < 0) {
    return std::unexpected(undo_set_aside(repo->get(), *c_old, aside, GitError::from_libgit2(rc)));
  }
  std::vector<std::string> refspecs = utf8_strings(problems);
  if (aside) {
    if (auto moved = write_back(repo->get(), *c_new, *aside); !moved) {
      return std::unexpected(GitError::plain(
          fmt::format("The remote was renamed, but some of its settings could not be moved: {}", moved.error().display())));
    }
    // The fetch refspecs set aside were not rewritten: like libgit2's own problems they go back to the page.
    for (const auto& refspec : aside->unmoved_fetch_refspecs) {
      if (text::is_valid_utf8(refspec)) refspecs.push_back(refspec);
    }
  }
  return refspecs;
}

GitResult<void> set_remote_url(const std::string& repo_path, std::string_view name, std::string_view url) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(c_name, c_string(name));
  RUVO_ASSIGN_OR_RETURN(c_url, c_string(url));
  return check(git_remote_set_url(repo->get(), c_name->c_str(), c_url->c_str()));
}

GitResult<void> set_remote_push_url(const std::string& repo_path, std::string_view name,
                                    const std::optional<std::string>& url) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(c_name, c_string(name));
  std::optional<std::string> c_url;
  if (url) {
    RUVO_ASSIGN_OR_RETURN(checked, c_string(*url));
    c_url = std::move(*checked);
  }
  return check(git_remote_set_pushurl(repo->get(), c_name->c_str(), c_url ? c_url->c_str() : nullptr));
}

}  // namespace ruvo::git
