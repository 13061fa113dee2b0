#include "git/linked/submodules.hpp"

#include <git2.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/core.h>

#include "git/buffers.hpp"
#include "git/transfer/credentials.hpp"
#include "git/git_link.hpp"
#include "git/git_runner.hpp"
#include "git/preflight.hpp"
#include "git/remote_url.hpp"
#include "git/repo_objects.hpp"
#include "git/record_files.hpp"
#include "git/repo_paths.hpp"
#include "platform/url_redaction.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

constexpr const char* kValidUrlRequired = "A valid submodule URL is required";
constexpr const char* kEmbeddedCredentials =
    "Submodule URLs are stored in the versioned .gitmodules file; remove embedded credentials and authenticate with a "
    "credential helper, SSH agent, or Vevudo account";
constexpr const char* kValidPathRequired = "A valid repository-relative path is required";
constexpr const char* kNormalComponentsOnly = "Submodule path must contain only normal relative path components";
constexpr const char* kPathExists = "Submodule path already exists; choose an empty directory path";
constexpr const char* kResolvesOutside = "Submodule path resolves outside the repository";

std::string lossy(const char* text) { return text != nullptr ? text::to_utf8_lossy(text) : std::string(); }

// libgit2's message alone (no class or code), with the URL the operation used never shown raw.
GitError transfer_error(GitError error, const std::vector<std::string_view>& urls) {
  std::string message = std::move(error.message);
  for (const auto url : urls) message = platform::redact_url_in_text(message, url);
  return GitError::plain(std::move(message));
}

// The submodules libgit2 knows (index, HEAD, .gitmodules, configuration), each looked up anew by its name.
GitResult<std::vector<SubmodulePtr>> enumerate_submodules(git_repository* repo) {
  // libgit2 reads .gitmodules whole and would wait on a FIFO: it must be a regular file of a sane size first.
  if (const char* workdir = git_repository_workdir(repo); workdir != nullptr) {
    RUVO_RETURN_IF_ERROR(read_record(std::string(workdir) + ".gitmodules", kRecordFileLimit, ".gitmodules"));
  }
  std::vector<std::string> names;
  const int rc = git_submodule_foreach(
      repo,
      [](git_submodule*, const char* name, void* payload) -> int {
        static_cast<std::vector<std::string>*>(payload)->emplace_back(name != nullptr ? name : "");
        return 0;
      },
      &names);
  if (rc < 0) return failure(rc);
  std::vector<SubmodulePtr> submodules;
  submodules.reserve(names.size());
  for (const auto& name : names) {
    RUVO_ASSIGN_OR_RETURN(found, acquire(git_submodule_lookup, repo, name.c_str()));
    submodules.push_back(std::move(*found));
  }
  return submodules;
}

// The work tree's commit is read from the submodule's own repository, which is not opened when `open` is false.
std::optional<std::string> first_commit(git_submodule* submodule, bool open) {
  for (const git_oid* id : {open ? git_submodule_wd_id(submodule) : nullptr, git_submodule_index_id(submodule),
                            git_submodule_head_id(submodule)}) {
    if (id != nullptr) return oid_hex(*id);
  }
  return std::nullopt;
}

SubmoduleInfo describe_submodule(git_repository* repo, git_submodule* submodule) {
  SubmoduleInfo info;
  const char* raw_name = git_submodule_name(submodule);
  const char* raw_url = git_submodule_url(submodule);
  info.path = lossy(git_submodule_path(submodule));
  info.name = raw_name != nullptr && text::is_valid_utf8(raw_name) ? std::string(raw_name) : info.path;
  if (raw_url != nullptr && text::is_valid_utf8(raw_url)) info.url = platform::redact_url(raw_url);

  const char* workdir = git_repository_workdir(repo);
  // libgit2 reads the link files whole as it opens the submodule's repository: one git refuses is never opened.
  bool openable = true;
  if (!validate_repo_relative_path(info.path)) {
    info.state = "unknown";
    info.status_error = kUnsafeSubmodulePath;
  } else if (auto links = workdir != nullptr ? check_submodule_links(workdir, git_submodule_path(submodule))
                                              : GitResult<void>{};
             !links) {
    openable = false;
    info.state = "unknown";
    info.status_error = std::move(links.error().message);
  } else {
    unsigned int status = 0;
    // The name as libgit2 gave it, so that a name that is not UTF-8 still finds its submodule.
    if (const int rc = git_submodule_status(&status, repo, raw_name != nullptr ? raw_name : "", GIT_SUBMODULE_IGNORE_NONE);
        rc < 0) {
      std::string message = GitError::from_libgit2(rc).message;
      if (raw_url != nullptr) message = platform::redact_url_in_text(message, raw_url);
      info.state = "unknown";
      info.status_error = std::move(message);
    } else {
      info.state = submodule_state(status);
    }
  }
  info.head_sha = first_commit(submodule, openable);
  return info;
}

// Components of an added submodule's path, as the platform's path parser reads them: repeated and trailing slashes
// add nothing and a "." counts only as the first component. Every component must be a plain name and none may be
// .git in any case. Answers the components joined with "/", or none.
std::optional<std::string> plain_relative_path(std::string_view path) {
  if (path.front() == '/') return std::nullopt;
  std::string joined;
  bool first = true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    if (part == ".." || text::iequals_ascii(part, ".git")) return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined.append(part);
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

bool has_control_character(std::string_view text) {
  bool found = false;
  text::for_each_code_point(text, [&](int32_t c, std::string_view) {
    if (c < 32 || (c >= 127 && c <= 159)) found = true;  // an invalid sequence (-1) counts too
  });
  return found;
}

// True when `inner` is `outer` or lies below it, compared component by component.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty last element of a path ending in "/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

ruvo::Result<std::filesystem::path, int> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::unexpected(errno);
  return std::filesystem::path(resolved.get());
}

// The repository's configuration for the credential helpers; none when libgit2 cannot open it.
ConfigPtr repository_config(git_repository* repo) {
  auto config = acquire(git_repository_config, repo);
  if (!config) return ConfigPtr();
  return std::move(*config);
}

// Update options: default checkout, default fetch except that credentials come from `callbacks`; fetching allowed.
git_submodule_update_options update_options(const RemoteCallbacks& callbacks) {
  git_submodule_update_options options;
  git_submodule_update_options_init(&options, GIT_SUBMODULE_UPDATE_OPTIONS_VERSION);
  options.fetch_opts.callbacks = callbacks.callbacks();
  options.allow_fetch = 1;
  return options;
}

// git's rule for the file protocol: protocol.file.allow, else protocol.allow, else "user"; a submodule operation is
// never the user's own request, so only "always" lets it through. Unreadable configuration allows nothing.
bool file_protocol_always(git_repository* repo) {
  auto config = acquire(git_repository_config_snapshot, repo);
  if (!config) {
    git_error_clear();
    return false;
  }
  for (const char* key : {"protocol.file.allow", "protocol.allow"}) {
    auto entry = config_entry(config->get(), key);
    if (!entry) return false;
    if (*entry) return (*entry)->value != nullptr && text::iequals_ascii((*entry)->value, "always");
  }
  return false;
}

// Whether HEAD's tree has an entry at `path` (false on an unborn branch).
GitResult<bool> committed_in_head(git_repository* repo, const std::string& path) {
  RUVO_ASSIGN_OR_RETURN(tree, head_tree(repo));
  if (*tree == nullptr) return false;
  git_tree_entry* raw = nullptr;
  const int rc = git_tree_entry_bypath(&raw, tree->get(), path.c_str());
  const TreeEntryPtr entry(raw);
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return false;
  }
  if (rc < 0) return failure(rc);
  return true;
}

// Folders made for a nested submodule path; whatever is still listed and empty at the end is removed, innermost
// first.
struct MadeFolders {
  std::vector<std::filesystem::path> folders;  // outermost first
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders() {
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) ::rmdir(folder->c_str());
  }
};

}  // namespace

RUVO_JSON_RECORD(SubmoduleInfo, name, path, url, head_sha, state, status_error)

std::string_view submodule_state(unsigned int status) {
  constexpr unsigned int present = GIT_SUBMODULE_STATUS_IN_WD | GIT_SUBMODULE_STATUS_WD_UNINITIALIZED;
  constexpr unsigned int content_changed =
      GIT_SUBMODULE_STATUS_WD_INDEX_MODIFIED | GIT_SUBMODULE_STATUS_WD_WD_MODIFIED | GIT_SUBMODULE_STATUS_WD_UNTRACKED;
  constexpr unsigned int commit_changed = GIT_SUBMODULE_STATUS_INDEX_MODIFIED | GIT_SUBMODULE_STATUS_WD_MODIFIED;
  if ((status & present) != GIT_SUBMODULE_STATUS_IN_WD) return "not_initialized";
  if ((status & content_changed) != 0) return "modified";
  if ((status & commit_changed) != 0) return "new_commits";
  return "clean";
}

bool is_local_submodule_url(std::string_view url) {
  if (text::iequals_ascii(url.substr(0, 7), "file://")) return true;
  if (url.find("://") != std::string_view::npos) return false;
  // As git reads it: a ":" before the first "/" makes the scp-like form host:path (SSH); otherwise it is a path.
  const size_t colon = url.find(':');
  const size_t slash = url.find('/');
  return colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon);
}

GitResult<void> ensure_submodule_url_allowed(git_repository* repo, const char* url) {
  Buf resolved;
  if (const int rc = git_submodule_resolve_url(&resolved, repo, url); rc < 0) {
    return std::unexpected(transfer_error(GitError::from_libgit2(rc), {url}));
  }
  if (!is_local_submodule_url(resolved.view())) return {};
  if (file_protocol_always(repo)) return {};
  return std::unexpected(GitError::plain(kLocalSubmoduleUrlsDisabled));
}

GitResult<std::vector<SubmoduleInfo>> list_submodules(const std::string& repo_path) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(submodules, enumerate_submodules(repo->get()));
  std::vector<SubmoduleInfo> out;
  out.reserve(submodules->size());
  for (const auto& submodule : *submodules) out.push_back(describe_submodule(repo->get(), submodule.get()));
  return out;
}

GitResult<void> submodule_remove(const std::string& repo_path, std::string_view path) {
  RUVO_ASSIGN_OR_RETURN(validated, validate_repo_relative_path(path));
  const std::string wanted = to_git_path(*validated);

  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_RETURN_IF_ERROR(ensure_no_operation_in_progress(repo->get(), "remove a submodule"));
  RUVO_ASSIGN_OR_RETURN(submodules, enumerate_submodules(repo->get()));
  const auto found = std::find_if(submodules->begin(), submodules->end(), [&](const SubmodulePtr& submodule) {
    return to_git_path(lossy(git_submodule_path(submodule.get()))) == wanted;
  });
  if (found == submodules->end()) return std::unexpected(GitError::plain(kSubmodulePathNotFound));

  // git refuses to remove a submodule that was added but never committed (its index entry differs from HEAD). When
  // the submodule's own work tree is clean nothing is lost and git is told to go ahead; otherwise say what is in the
  // way instead of git's advice about --cached and -f.
  std::vector<std::string> args{"rm"};
  RUVO_ASSIGN_OR_RETURN(committed, committed_in_head(repo->get(), wanted));
  if (!*committed) {
    unsigned int status = 0;
    const char* name = git_submodule_name(found->get());
    if (const int rc = git_submodule_status(&status, repo->get(), name != nullptr ? name : "", GIT_SUBMODULE_IGNORE_NONE);
        rc < 0) {
      return failure(rc);
    }
    constexpr unsigned int own_changes =
        GIT_SUBMODULE_STATUS_WD_INDEX_MODIFIED | GIT_SUBMODULE_STATUS_WD_WD_MODIFIED | GIT_SUBMODULE_STATUS_WD_UNTRACKED;
    if ((status & own_changes) != 0) {
      return std::unexpected(GitError::plain(fmt::format(
          "The submodule {} was never committed and has changes of its own that removing it would lose; commit or "
          "discard them inside the submodule first",
          wanted)));
    }
    args.emplace_back("-f");
  }
  args.insert(args.end(), {"--", wanted});
  // git removes the work-tree folder and the .gitmodules entry and stages both.
  RUVO_ASSIGN_OR_RETURN(removed, run_git(repo_path, args));
  return {};
}

GitResult<void> submodule_add(const std::string& repo_path, std::string_view raw_url, std::string_view raw_path,
                              const std::optional<ProviderToken>& token) {
  const std::string url = text::trim(raw_url);
  const std::string path = text::trim(raw_path);
  if (url.empty() || has_control_character(url)) return std::unexpected(GitError::plain(kValidUrlRequired));
  if (url_has_embedded_credentials(url)) return std::unexpected(GitError::plain(kEmbeddedCredentials));
  if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kValidPathRequired));

  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  const char* workdir = git_repository_workdir(repo->get());
  if (workdir == nullptr) return std::unexpected(GitError::plain("Bare repositories cannot contain submodules"));

  const auto relative = plain_relative_path(path);
  if (!relative) return std::unexpected(GitError::plain(kNormalComponentsOnly));

  const std::filesystem::path destination = std::filesystem::path(workdir) / *relative;
  struct stat info{};
  if (::lstat(destination.c_str(), &info) == 0) return std::unexpected(GitError::plain(kPathExists));
  if (errno != ENOENT) {
    return std::unexpected(
        GitError::plain(fmt::format("Cannot inspect submodule destination: {}", text::os_error_text(errno))));
  }
  const std::filesystem::path parent = destination.parent_path();
  if (parent.empty()) return std::unexpected(GitError::plain("Submodule path has no parent"));
  const auto root = real_path(workdir);
  if (!root) {
    return std::unexpected(GitError::plain(fmt::format("Resolve repository path: {}", text::os_error_text(root.error()))));
  }
  // As git does, folders above a nested path are made; the nearest folder that exists decides where the path lands.
  std::filesystem::path existing = parent;
  std::vector<std::filesystem::path> missing;  // innermost first
  auto real_parent = real_path(existing.string());
  while (!real_parent && real_parent.error() == ENOENT && existing.has_relative_path() &&
         ::lstat(existing.c_str(), &info) != 0 && errno == ENOENT) {
    missing.push_back(existing);
    existing = existing.parent_path();
    real_parent = real_path(existing.string());
  }
  if (!real_parent) {
    return std::unexpected(GitError::plain(
        fmt::format("Submodule parent directory must already exist: {}", text::os_error_text(real_parent.error()))));
  }
  if (!is_within(*real_parent, *root)) return std::unexpected(GitError::plain(kResolvesOutside));

  // Nothing is written before the URL passed every rule, the protocol rule included.
  RUVO_RETURN_IF_ERROR(ensure_submodule_url_allowed(repo->get(), url.c_str()));

  // The folders made here are removed again (when still empty) if the addition fails.
  MadeFolders made;
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (::mkdir(folder->c_str(), 0777) != 0) {
      return std::unexpected(GitError::plain(
          fmt::format("Cannot create submodule parent directory: {}", text::os_error_text(errno))));
    }
    made.folders.push_back(*folder);
  }

  auto submodule = acquire(git_submodule_add_setup, repo->get(), url.c_str(), relative->c_str(), 1);
  if (!submodule) return std::unexpected(transfer_error(std::move(submodule.error()), {url}));

  RemoteCallbacks callbacks = make_remote_callbacks(repository_config(repo->get()), token);
  const git_submodule_update_options options = update_options(callbacks);
  git_repository* raw_clone = nullptr;
  const int cloned = git_submodule_clone(&raw_clone, submodule->get(), &options);
  const RepositoryPtr clone(raw_clone);
  // A refusal of the credentials callback explains the failure better than libgit2's last error.
  if (cloned < 0) return std::unexpected(transfer_error(callbacks.credentials().take_error(cloned), {url}));
  if (const int rc = git_submodule_add_finalize(submodule->get()); rc < 0) {
    return std::unexpected(transfer_error(GitError::from_libgit2(rc), {url}));
  }
  made.folders.clear();
  return {};
}

// A submodule's folder is written by the update (clone, checkout), and a symbolic link in its path would carry those
// writes wherever it points, outside the work tree included. Components that do not exist yet cannot be links.
GitResult<void> ensure_no_symlinked_component(git_repository* repo, const std::string& index_path) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return std::unexpected(GitError::plain("Bare repositories cannot contain submodules"));
  std::string prefix = workdir;
  std::size_t start = 0;
  while (start < index_path.size()) {
    const std::size_t end = std::min(index_path.find('/', start), index_path.size());
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix.append(index_path, start, end - start);
    start = end + 1;
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(GitError::plain(text::os_error_text(errno)));
    }
    if (S_ISLNK(info.st_mode)) {
      return std::unexpected(GitError::plain(fmt::format(fmt::runtime(kSymlinkedSubmodulePath), index_path)));
    }
  }
  return {};
}

GitResult<bool> update_submodules_recursive(git_repository* repo, const SubmoduleUpdateRequest& request,
                                            std::vector<std::string>& entries) {
  RUVO_ASSIGN_OR_RETURN(submodules, enumerate_submodules(repo));
  bool selected_any = false;
  for (const auto& submodule : *submodules) {
    const std::string path_text = lossy(git_submodule_path(submodule.get()));
    RUVO_RETURN_IF_ERROR(validate_repo_relative_path(path_text));
    const std::string index_path = to_git_path(path_text);
    if (request.filter && index_path != *request.filter) continue;
    // Only what .gitmodules declares is updated: a gitlink without a declaration is a repository someone staged
    // as it was (git's embedded repository), whose own configuration an update would carry out.
    unsigned int location = 0;
    if (git_submodule_location(&location, submodule.get()) != 0) {
      git_error_clear();
      continue;
    }
    if ((location & GIT_SUBMODULE_STATUS_IN_CONFIG) == 0) continue;
    selected_any = true;
    RUVO_RETURN_IF_ERROR(ensure_no_symlinked_component(repo, index_path));

    const char* url = git_submodule_url(submodule.get());
    if (url != nullptr) {
      RUVO_RETURN_IF_ERROR(ensure_submodule_url_allowed(repo, url));
    }
    RemoteCallbacks callbacks = make_remote_callbacks(repository_config(repo), request.token);
    git_submodule_update_options options = update_options(callbacks);
    if (const int rc = git_submodule_update(submodule.get(), request.init ? 1 : 0, &options); rc < 0) {
      GitError error = callbacks.credentials().take_error(rc);
      if (url == nullptr) return std::unexpected(GitError::plain(std::move(error.message)));
      return std::unexpected(transfer_error(std::move(error), {url}));
    }

    // The submodule object still holds what it read before the update: look it up again for the new commit.
    const char* name = git_submodule_name(submodule.get());
    auto fresh = acquire(git_submodule_lookup, repo, name);
    const git_oid* head = git_submodule_wd_id(fresh ? fresh->get() : submodule.get());
    if (!fresh) git_error_clear();
    entries.push_back(fmt::format("{} \u2192 {}", index_path, head != nullptr ? oid_hex(*head).substr(0, 7) : "unknown"));

    if (!request.recursive) continue;
    auto nested = request.open ? request.open(submodule.get()) : acquire(git_submodule_open, submodule.get());
    if (!nested) {
      if (!request.init) continue;  // a submodule left uninitialised has no nested level to update
      return std::unexpected(GitError::plain(
          fmt::format("Submodule '{}' was updated but could not be opened for recursive initialization: {}", index_path,
                      nested.error().display())));
    }
    SubmoduleUpdateRequest inner = request;
    inner.filter.reset();
    inner.recursive = true;
    std::vector<std::string> nested_entries;
    if (auto done = update_submodules_recursive(nested->get(), inner, nested_entries); !done) {
      return std::unexpected(GitError::plain(fmt::format("Failed to recursively update submodules within '{}': {}",
                                                         index_path, done.error().display())));
    }
    for (const auto& entry : nested_entries) entries.push_back(index_path + "/" + entry);
  }
  return !request.filter || selected_any;
}

GitResult<std::string> submodule_update(const std::string& repo_path, const std::optional<std::string>& path,
                                        SubmoduleUpdateRequest request) {
  request.filter.reset();
  if (path) {
    RUVO_ASSIGN_OR_RETURN(validated, validate_repo_relative_path(*path));
    request.filter = to_git_path(*validated);
  }
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  std::vector<std::string> entries;
  RUVO_ASSIGN_OR_RETURN(found, update_submodules_recursive(repo->get(), request, entries));
  if (!*found) return std::unexpected(GitError::plain(fmt::format("Submodule not found: {}", *request.filter)));
  if (entries.empty()) return std::string(kNoSubmodulesToUpdate);
  std::string joined;
  for (const auto& entry : entries) {
    if (!joined.empty()) joined += '\n';
    joined += entry;
  }
  return joined;
}

}  // namespace ruvo::git
