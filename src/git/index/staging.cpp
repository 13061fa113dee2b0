#include "git/index/staging.hpp"

#include <git2.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/core.h>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/io_error.hpp"
#include "git/index/blob_writer.hpp"
#include "git/index/locked_index.hpp"
#include "git/index/stored_content.hpp"
#include "git/pattern_files.hpp"
#include "git/repo_objects.hpp"
#include "git/repo_paths.hpp"
#include "platform/file_io.hpp"
#include "base/result.hpp"

namespace ruvo::git {
namespace {

// git_index_add_bypath asks the attribute files about every path once per content filter (line endings, ident,
// filter drivers), each time looking for .gitattributes in every folder up to the top and for the global and
// repository-wide files: about fifty system calls per path. When nothing can convert a file's content, the direct
// route below stages a regular file with one read and git_index_add_from_buffer, giving the index entry and blob
// git_index_add_bypath would give. Whether anything can convert it is known per folder (FilterFreeFolders: no
// attribute source names a filter's attribute) and otherwise asked of libgit2 with one attribute lookup.

// Files above this size go the streaming way rather than through memory.
constexpr off_t kDirectSizeLimit = 16 * 1024 * 1024;

// Whether the direct route may be used in this call at all: the index trusts file modes and links and is
// case-sensitive (so the per-path route keeps each mode as the file has it and the path as given), and
// core.autocrlf is off, since with no attribute set only that setting makes the line-ending filter convert.
bool direct_route_possible(git_repository* repo, git_index* index) {
  const int caps = git_index_caps(index);
  if ((caps & (GIT_INDEX_CAPABILITY_IGNORE_CASE | GIT_INDEX_CAPABILITY_NO_FILEMODE |
               GIT_INDEX_CAPABILITY_NO_SYMLINKS)) != 0) {
    return false;
  }
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) {
    git_error_clear();
    return false;
  }
  const ConfigPtr config(raw);
  git_config_entry* found = nullptr;
  const int rc = git_config_get_entry(&found, config.get(), "core.autocrlf");
  const ConfigEntryPtr entry(found);  // only whether the key is set matters here
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return true;
  }
  if (rc < 0) {
    git_error_clear();
    return false;
  }
  int autocrlf = 1;
  if (git_config_get_bool(&autocrlf, config.get(), "core.autocrlf") != 0) {
    git_error_clear();  // "input" or an unreadable value: the per-path route decides
    return false;
  }
  return autocrlf == 0;
}

// A path that both routes accept or refuse alike: plain ASCII letters, digits and a few marks, and no component
// starting with ".git" in any case. (The per-path route also applies libgit2's work-tree rules about names other
// file systems treat as ".git"; such names never pass this test.)
bool plain_path(std::string_view git_path) {
  bool component_start = true;
  for (std::size_t i = 0; i < git_path.size(); ++i) {
    const char c = git_path[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-' || c == '+' || c == ',' || c == '=' || c == '@' || c == '/';
    if (!plain) return false;
    if (component_start && c == '.' && git_path.size() - i >= 4) {
      const std::string_view rest = git_path.substr(i + 1, 3);
      auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
      if (lower(rest[0]) == 'g' && lower(rest[1]) == 'i' && lower(rest[2]) == 't') return false;
    }
    component_start = c == '/';
  }
  return true;
}

// True when no attribute a content filter reads is set for the path, so libgit2 would store the file as it is.
// A failing lookup answers false: the per-path route then meets the same failure and reports it.
bool content_unconverted(git_repository* repo, const std::string& git_path) {
  // Everything the content filters look at: the line-ending filter's attributes, ident's, the filter drivers'.
  const char* names[] = {"crlf", "eol", "text", "ident", "filter"};
  const char* values[std::size(names)] = {};
  if (git_attr_get_many(values, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, git_path.c_str(), std::size(names), names) !=
      0) {
    git_error_clear();
    return false;
  }
  for (const char* value : values) {
    if (git_attr_value(value) != GIT_ATTR_VALUE_UNSPECIFIED) return false;
  }
  return true;
}

// libgit2 opens what it stages and would wait for ever on a FIFO (or read a device without end): only regular
// files, symbolic links and folders (nested repositories) are staged.
GitResult<void> refuse_special_file(const std::string& git_path, const struct stat& st) {
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  return std::unexpected(GitError::plain(fmt::format("{} is not a regular file", git_path)));
}

// A folder the diff lists as an entry of its own holds a repository of its own. Staging records only a link to its
// commit, and a submodule update would then run what its own configuration says: only a submodule already in the
// index (one added as a submodule, whose commit changed) is staged that way.
GitResult<void> refuse_embedded_repository(git_index* index, const std::string& git_path) {
  const git_index_entry* entry = git_index_get_bypath(index, git_path.c_str(), 0);
  if (entry != nullptr && entry->mode == GIT_FILEMODE_COMMIT) return {};
  return std::unexpected(GitError::plain(fmt::format(
      "{} holds a repository of its own, so staging it would record only a link to its commit, which nobody who "
      "clones this repository could fetch. Add it as a submodule (with the URL of its repository) to track it that "
      "way, or remove its .git to stage its files.",
      git_path)));
}

// What one call knows about the work tree: the folders found to be real folders, and (direct route only) which
// folders no content filter applies to and the blobs stored so far.
struct StagingCall {
  git_repository* repo;
  git_index* index;
  std::string workdir;
  std::optional<FilterFreeFolders> folders;  // set for the direct route
  std::optional<BlobWriter> blobs;            // set for the direct route
  std::unordered_set<std::string> known_directories;
  std::unordered_set<std::string> guarded_folders;  // folders whose attribute and ignore files were looked at
  // Whether the index held a conflict when the call began; staging only ever resolves them.
  bool had_conflicts = true;
};

// Stages a regular file whose content no filter converts; none when the direct route does not apply (the caller
// then takes the per-path route). The entry holds the stat data libgit2 takes from lstat, the blob the file's bytes
// as read; a file that changes while it is read is left to the per-path route.
std::optional<GitResult<void>> stage_directly(StagingCall& call, const std::string& full, const std::string& git_path,
                                              const struct stat& st) {
  git_index* index = call.index;
  if (!S_ISREG(st.st_mode) || st.st_size > kDirectSizeLimit || !plain_path(git_path)) return std::nullopt;
  const std::size_t slash = git_path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : git_path.substr(0, slash);
  if (!call.folders->plain(folder) && !content_unconverted(call.repo, git_path)) return std::nullopt;
  auto file = platform::open_file(full, O_RDONLY | O_NOFOLLOW);
  if (!file) return std::nullopt;
  auto content = platform::read_exactly(file->get(), static_cast<std::size_t>(st.st_size));
  struct stat after {};
  if (!content || ::fstat(file->get(), &after) != 0 || after.st_size != st.st_size ||
      after.st_mtim.tv_sec != st.st_mtim.tv_sec || after.st_mtim.tv_nsec != st.st_mtim.tv_nsec ||
      after.st_ino != st.st_ino) {
    return std::nullopt;
  }
  git_index_entry entry{};
  entry.ctime.seconds = static_cast<int32_t>(st.st_ctim.tv_sec);
  entry.ctime.nanoseconds = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  entry.mtime.seconds = static_cast<int32_t>(st.st_mtim.tv_sec);
  entry.mtime.nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  entry.dev = static_cast<uint32_t>(st.st_rdev);  // libgit2 records st_rdev here; the entries must not differ
  entry.ino = static_cast<uint32_t>(st.st_ino);
  entry.mode = (st.st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  entry.uid = st.st_uid;
  entry.gid = st.st_gid;
  entry.file_size = static_cast<uint32_t>(st.st_size);
  entry.path = git_path.c_str();
  // A path in conflict keeps libgit2's own call, which also moves the conflict's sides to the resolve-undo records.
  if (call.had_conflicts && has_conflict_entry(index, git_path)) {
    return check(git_index_add_from_buffer(index, &entry, content->data(), content->size()));
  }
  // git_index_add_from_buffer stores the blob through a stream, creating and removing a temporary object file even
  // when the object is already stored; the writer hashes first and only freshens an object it finds. The entry is
  // then the one git_index_add_from_buffer makes for a path without conflict.
  RUVO_ASSIGN_OR_RETURN(id, call.blobs->store(*content));
  entry.id = *id;
  return check(git_index_add(index, &entry));
}

// Stages every change below a directory. git_index_add_all glob-matches its pathspec even when told not to (a
// folder named "[id]" would stage a root file "d"), so the changes come from a literal index-to-workdir diff and each
// one is added or removed by its own path. Ignored files that are not tracked yet stay out, as with `git add dir/`.
bool is_attributes_file(std::string_view git_path) {
  return git_path == ".gitattributes" || git_path.ends_with("/.gitattributes");
}

// Stages one regular file or link the direct way, else libgit2's; a .gitattributes file staged makes the folders'
// answers stale.
GitResult<void> add_file(StagingCall& call, const std::string& full, const std::string& git_path,
                         const struct stat& st) {
  std::optional<GitResult<void>> staged;
  if (call.folders) staged = stage_directly(call, full, git_path, st);
  if (!staged) staged = check(git_index_add_bypath(call.index, git_path.c_str()));
  if (call.folders && is_attributes_file(git_path)) call.folders->forget();
  return std::move(*staged);
}

GitResult<void> remove_path(StagingCall& call, const std::string& git_path) {
  auto removed = check(git_index_remove_bypath(call.index, git_path.c_str()));
  if (call.folders && is_attributes_file(git_path)) call.folders->forget();
  return removed;
}

GitResult<void> stage_directory(StagingCall& call, const std::string& git_path) {
  git_repository* repo = call.repo;
  git_index* index = call.index;
  const std::string& workdir = call.workdir;
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH | GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS |
                  GIT_DIFF_INCLUDE_TYPECHANGE;
  char* pathspec = const_cast<char*>(git_path.c_str());
  options.pathspec = {&pathspec, 1};
  RUVO_ASSIGN_OR_RETURN(diff, acquire(git_diff_index_to_workdir, repo, index, &options));

  const size_t count = git_diff_num_deltas(diff->get());
  for (size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff->get(), i);
    // Copy the path: the delta's strings belong to the diff, and index changes must not depend on them.
    std::string path = delta->old_file.path != nullptr ? delta->old_file.path : delta->new_file.path;
    // A nested repository is listed as an untracked folder "name/"; the index takes it by its plain name, as a link
    // to that repository's commit.
    while (!path.empty() && path.back() == '/') path.pop_back();
    bool remove = delta->status == GIT_DELTA_DELETED;
    if (delta->status == GIT_DELTA_CONFLICTED) {
      // A conflict is resolved with whatever the work tree holds now, which may be nothing.
      struct stat st {};
      const std::string full = workdir + path;
      if (::lstat(full.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(io_error_to_git_error(errno));
        remove = true;
      }
    }
    {
      struct stat st {};
      const std::string full = workdir + path;
      // libgit2 lists a FIFO in a tracked file's place as a deletion; neither that nor a new one is staged.
      if (::lstat(full.c_str(), &st) == 0) {
        RUVO_RETURN_IF_ERROR(refuse_special_file(path, st));
        if (!remove && S_ISDIR(st.st_mode)) RUVO_RETURN_IF_ERROR(refuse_embedded_repository(index, path));
        if (!remove) {
          RUVO_RETURN_IF_ERROR(add_file(call, full, path, st));
          continue;
        }
      }
    }
    RUVO_RETURN_IF_ERROR(remove ? remove_path(call, path) : check(git_index_add_bypath(index, path.c_str())));
  }
  return {};
}

GitResult<void> stage_one(StagingCall& call, std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  RUVO_ASSIGN_OR_RETURN(validated, validate_repo_relative_path(path));
  const std::string git_path = to_git_path(*validated);
  RUVO_RETURN_IF_ERROR(ensure_no_symlink_traversal(call.workdir, *validated, call.known_directories));
  guard_pattern_files_above(call.workdir, git_path, call.guarded_folders);

  struct stat st {};
  const std::string full = call.workdir + *validated;
  if (::lstat(full.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(io_error_to_git_error(errno));
    // Gone from disk: stage the deletion (nothing happens when the path was never tracked).
    return remove_path(call, git_path);
  }
  if (S_ISDIR(st.st_mode)) {
    // Staging a folder walks into its untracked folders, reading their .gitignore files.
    guard_pattern_files_below(call.workdir, git_path);
    return stage_directory(call, git_path);
  }
  RUVO_RETURN_IF_ERROR(refuse_special_file(git_path, st));
  // A regular file or a symbolic link (the link itself, never its target).
  return add_file(call, full, git_path, st);
}

GitResult<void> unstage_one(git_index* index, git_tree* tree, const std::string& path) {
  RUVO_ASSIGN_OR_RETURN(validated, validate_repo_relative_path(path));
  const std::string git_path = to_git_path(*validated);

  if (has_conflict_entry(index, git_path)) {
    return std::unexpected(
        GitError::plain(fmt::format("Cannot unstage conflicted path '{}'; resolve the conflict explicitly", path)));
  }
  if (tree == nullptr) {
    // Nothing committed yet: unstaging means leaving the index.
    git_index_remove_bypath(index, git_path.c_str());
    git_error_clear();
    return {};
  }

  RUVO_ASSIGN_OR_RETURN(found, acquire_unless(GIT_ENOTFOUND, git_tree_entry_bypath, tree, git_path.c_str()));
  if (!*found) return check(git_index_remove_bypath(index, git_path.c_str()));  // not in HEAD: leaves the index
  const TreeEntryPtr entry = std::move(*found);
  if (git_tree_entry_type(entry.get()) == GIT_OBJECT_TREE) {
    return std::unexpected(
        GitError::plain(fmt::format("Cannot unstage directory '{}'; select its files individually", path)));
  }

  // HEAD's mode and object with empty stat data, so the next status compares the file's content afresh.
  git_index_entry restored{};
  restored.path = git_path.c_str();
  restored.mode = static_cast<uint32_t>(git_tree_entry_filemode(entry.get()));
  git_oid_cpy(&restored.id, git_tree_entry_id(entry.get()));
  return check(git_index_add(index, &restored));
}

}  // namespace

GitResult<void> stage_files(const std::string& repo_path, const std::vector<std::string>& paths, StagingRoute route) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  const char* raw_workdir = git_repository_workdir(repo->get());
  if (raw_workdir == nullptr) return std::unexpected(GitError::plain("Cannot stage in a bare repository"));
  const std::string workdir = raw_workdir;
  return update_index(repo->get(), [&](git_index* index) -> GitResult<void> {
    StagingCall call{repo->get(), index, workdir, std::nullopt, std::nullopt, {}, {}, git_index_has_conflicts(index) != 0};
    if (route == StagingRoute::direct && direct_route_possible(repo->get(), index)) {
      RUVO_ASSIGN_OR_RETURN(blobs, BlobWriter::open(repo->get()));
      call.blobs.emplace(std::move(*blobs));
      call.folders.emplace(repo->get(), index, workdir);
    }
    for (const auto& path : paths) {
      RUVO_RETURN_IF_ERROR(stage_one(call, path));
    }
    return {};
  });
}

GitResult<void> unstage_files(const std::string& repo_path, const std::vector<std::string>& paths) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(tree, head_tree(repo->get()));
  return update_index(repo->get(), [&](git_index* index) -> GitResult<void> {
    for (const auto& path : paths) {
      RUVO_RETURN_IF_ERROR(unstage_one(index, tree->get(), path));
    }
    return {};
  });
}

}  // namespace ruvo::git
