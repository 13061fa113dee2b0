#include "git/index/hunk_staging.hpp"

#include <git2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>

#include <fmt/core.h>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/index/hunk_selection.hpp"
#include "git/index/locked_index.hpp"
#include "git/repo_objects.hpp"
#include "git/repo_paths.hpp"
#include "platform/file_io.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

constexpr const char* kNotUtf8 = "Line-level staging is unavailable for files that are not valid UTF-8";
constexpr const char* kInvalidUtf8Stream = "stream did not contain valid UTF-8";
constexpr const char* kFileChanged = "The file changed after its diff was displayed; refresh the diff and retry";
constexpr const char* kFileDisappeared =
    "The file disappeared after its diff was displayed; refresh the diff and retry";
constexpr const char* kDeletedFileChanged =
    "The deleted file changed after its diff was displayed; refresh the diff and retry";
constexpr const char* kAddedFileChanged =
    "The added file changed after its diff was displayed; refresh the diff and retry";
constexpr const char* kStagedAddedFileChanged =
    "The staged added file no longer matches its diff; refresh the diff and retry";
constexpr const char* kBareStaging = "Cannot stage in a bare repository";
constexpr const char* kBareDiscard = "Cannot discard in a bare repository";

template <typename T = void>
ruvo::Result<T, GitError> fail(std::string message) {
  return std::unexpected(GitError::plain(std::move(message)));
}

GitResult<std::string> blob_bytes(git_repository* repo, const git_oid& id) {
  RUVO_ASSIGN_OR_RETURN(blob, acquire(git_blob_lookup, repo, &id));
  const auto* data = static_cast<const char*>(git_blob_rawcontent(blob->get()));
  return std::string(data, static_cast<std::size_t>(git_blob_rawsize(blob->get())));
}

// A stale hunk must not resolve a conflict behind the user's back: adding a stage-0 entry moves the conflict stages
// away as if it had been resolved.
GitResult<void> refuse_conflicted_path(git_repository* repo, const std::string& index_path) {
  RUVO_ASSIGN_OR_RETURN(index, open_index(repo));
  if (has_conflict_entry(index->get(), index_path)) {
    return fail(fmt::format("Cannot stage lines of conflicted path '{}'; resolve the conflict explicitly", index_path));
  }
  return {};
}

// A preview cut by the diff's size limits lacks lines its counts promise; applying what is there would change only
// part of the hunk and still report success.
GitResult<void> refuse_incomplete_hunk(const DiffHunk& hunk) {
  std::uint64_t context = 0;
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
  for (const auto& line : hunk.lines) {
    if (line.line_type == "context") {
      ++context;
    } else if (line.line_type == "add") {
      ++added;
    } else if (line.line_type == "del") {
      ++deleted;
    }
  }
  if (context + deleted != hunk.old_lines || context + added != hunk.new_lines) {
    return fail("This hunk's preview is incomplete; stage or discard the whole file instead");
  }
  return {};
}

// The status of the path itself (a final symbolic link is not followed), or the errno of the failure.
ruvo::Result<struct stat, int> link_status(const std::string& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(errno);
  return info;
}

// Line operations hold whole texts several times over; larger files are staged whole.
constexpr std::size_t kLineOperationFileLimit = 256 * 1024 * 1024;

// The whole file as UTF-8 text; the error is the system's text, or the invalid-UTF-8 text. A FIFO or device put in
// the file's place is refused without waiting on it (the caller may hold index.lock).
ruvo::Result<std::string, std::string> read_text_file(const std::string& path) {
  auto content = platform::read_record_file(path, kLineOperationFileLimit, O_NOFOLLOW);
  if (!content) {
    switch (const int error = content.error().value()) {
      case EINVAL: return std::unexpected("the path is not a regular file");
      case EFBIG: return std::unexpected(fmt::format("the file is larger than {} bytes", kLineOperationFileLimit));
      default: return std::unexpected(text::os_error_text(error));
    }
  }
  if (!text::is_valid_utf8(*content)) return std::unexpected(kInvalidUtf8Stream);
  return std::move(*content);
}

GitResult<void> remove_from_index(git_repository* repo, const std::string& index_path) {
  RUVO_ASSIGN_OR_RETURN(index, open_index(repo));
  if (int rc = git_index_remove_bypath(index->get(), index_path.c_str()); rc < 0) return failure(rc);
  return check(git_index_write(index->get()));
}

std::uint32_t index_entry_mode(git_repository* repo, git_index* index, const std::string& index_path) {
  if (const git_index_entry* entry = git_index_get_bypath(index, index_path.c_str(), 0)) return entry->mode;
  if (auto tree = head_tree(repo); tree && *tree) {
    if (auto entry = acquire(git_tree_entry_bypath, tree->get(), index_path.c_str())) {
      return git_tree_entry_filemode(entry->get());
    }
  }

  if (auto config = acquire(git_repository_config_snapshot, repo)) {
    int filemode = 1;
    if (git_config_get_bool(&filemode, config->get(), "core.filemode") == 0 && filemode == 0) {
      return GIT_FILEMODE_BLOB;
    }
  }
  git_error_clear();

  const char* workdir = git_repository_workdir(repo);
  struct stat info{};
  if (workdir != nullptr && ::stat((std::string(workdir) + index_path).c_str(), &info) == 0 &&
      S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0) {
    return GIT_FILEMODE_BLOB_EXECUTABLE;
  }
  return GIT_FILEMODE_BLOB;
}

// The blocking part of staging and unstaging; every refusal leaves the index as it was.
// Runs with index.lock held (update_index): the index it reads is the one it replaces.
GitResult<void> stage_in_repository(git_repository* repo, const std::string& index_path, const DiffHunk& hunk,
                                    const std::vector<std::size_t>& positions, bool unstaging) {
  RUVO_RETURN_IF_ERROR(refuse_conflicted_path(repo, index_path));
  if (unstaging && hunk.is_deleted_file) {
    // The staged deletion is the hunk: when the index holds the path again (added back since), the hunk is stale and
    // unstaging it would put the old text over the new entry.
    RUVO_ASSIGN_OR_RETURN(index, open_index(repo));
    if (git_index_get_bypath(index->get(), index_path.c_str(), 0) != nullptr) {
      return fail(fmt::format(
          "The staged change of {} changed after its diff was displayed; refresh the diff and retry", index_path));
    }
  }
  RUVO_ASSIGN_OR_RETURN(base, read_base_text(repo, index_path));
  RUVO_RETURN_IF_ERROR(reject_mixed_line_endings(*base));

  const char* workdir = git_repository_workdir(repo);
  const std::string full_path = workdir != nullptr ? std::string(workdir) + index_path : std::string();

  if (!unstaging) {
    // The work-tree file must still be what the diff showed.
    if (workdir == nullptr) return fail(kBareStaging);
    RUVO_RETURN_IF_ERROR(ensure_no_symlink_traversal(workdir, index_path));
    auto status = link_status(full_path);
    if (!status) {
      if (status.error() != ENOENT) return fail(text::os_error_text(status.error()));
      if (!hunk.is_deleted_file) return fail(kFileDisappeared);
    } else {
      if (S_ISLNK(status->st_mode)) {
        return fail("Line staging is unavailable for symbolic links; stage the file instead");
      }
      if (hunk.is_deleted_file) return fail(kDeletedFileChanged);
      if (hunk.old_start != 0) {
        auto current = read_text_file(full_path);
        if (!current) return fail(fmt::format("Failed to verify the file before staging: {}", current.error()));
        RUVO_RETURN_IF_ERROR(reject_mixed_line_endings(*current));
        if (!remove_hunk_selection(*current, hunk, std::nullopt)) return fail(kFileChanged);
      }
    }
  }

  if (hunk.is_new_file) {
    const auto whole = apply_hunk_selection("", hunk, std::nullopt);
    if (!whole) return fail(whole.error());
    if (unstaging) {
      if (*base != *whole) return fail(kStagedAddedFileChanged);
    } else {
      if (workdir == nullptr) return fail(kBareStaging);
      auto current = read_text_file(full_path);
      if (!current) return fail(fmt::format("Failed to verify the added file before staging: {}", current.error()));
      if (*current != *whole) return fail(kAddedFileChanged);
    }
  }

  const LineSelection selection(positions);
  auto new_text = unstaging ? remove_hunk_selection(*base, hunk, selection)
                            : apply_hunk_selection(*base, hunk, selection);
  if (!new_text) return fail(new_text.error());

  if (new_text->empty()) {
    if (unstaging && hunk.is_new_file) {
      RUVO_ASSIGN_OR_RETURN(in_head, path_exists_in_head(repo, index_path));
      if (!*in_head) return remove_from_index(repo, index_path);  // untracked again
    } else if (!unstaging && hunk.is_deleted_file) {
      if (workdir == nullptr) return fail(kBareStaging);
      auto status = link_status(full_path);
      if (!status && status.error() == ENOENT) return remove_from_index(repo, index_path);
    }
  }
  return write_index_blob(repo, index_path, *new_text);
}

GitResult<void> restore_file_from_index(git_repository* repo, const std::string& relative) {
  RUVO_ASSIGN_OR_RETURN(index, open_index(repo));
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  // The plain safe strategy neither recreates a missing file nor writes one whose index entry differs from HEAD;
  // the path is meant literally, never as a pattern that could reach other files. The index is only read.
  options.checkout_strategy = GIT_CHECKOUT_SAFE | GIT_CHECKOUT_RECREATE_MISSING | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH |
                              GIT_CHECKOUT_DONT_WRITE_INDEX;
  char* paths[] = {const_cast<char*>(relative.c_str())};
  options.paths = {paths, 1};
  return check(git_checkout_index(repo, index->get(), &options));
}

// The blocking part of a partial discard; nothing is written before the new text is known.
GitResult<void> discard_in_worktree(const std::string& worktree, const std::string& relative, const DiffHunk& hunk,
                                    const std::vector<std::size_t>& positions) {
  RUVO_ASSIGN_OR_RETURN(opened, open_repo(worktree));
  git_repository* repo = opened->get();
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return fail(kBareDiscard);
  RUVO_RETURN_IF_ERROR(ensure_no_symlink_traversal(workdir, relative));
  const std::string full_path = std::string(workdir) + relative;

  bool missing = false;
  auto status = link_status(full_path);
  if (!status) {
    if (status.error() != ENOENT || !hunk.is_deleted_file) {
      return fail(fmt::format("Failed to inspect file before discarding lines: {}",
                              text::os_error_text(status.error())));
    }
    missing = true;
  } else if (!S_ISREG(status->st_mode)) {
    return fail("Partial discard is only supported for regular files");
  }

  std::string current;
  if (missing) {
    // The index must still hold exactly what the hunk deleted.
    const auto deleted = remove_hunk_selection("", hunk, std::nullopt);
    if (!deleted) return fail(deleted.error());
    RUVO_ASSIGN_OR_RETURN(index, open_index(repo));
    if (git_index_get_bypath(index->get(), relative.c_str(), 0) == nullptr) {
      return fail("Deleted path is no longer present in the index");
    }
    RUVO_ASSIGN_OR_RETURN(indexed, read_base_text(repo, relative));
    RUVO_RETURN_IF_ERROR(reject_mixed_line_endings(*indexed));
    if (*indexed != *deleted) return fail(kDeletedFileChanged);
  } else {
    auto read = read_text_file(full_path);
    if (!read) return fail(fmt::format("Failed to read file: {}", read.error()));
    current = std::move(*read);
  }
  RUVO_RETURN_IF_ERROR(reject_mixed_line_endings(current));

  if (hunk.is_new_file) {
    const auto whole = apply_hunk_selection("", hunk, std::nullopt);
    if (!whole) return fail(whole.error());
    if (current != *whole) return fail(kAddedFileChanged);
  } else if (hunk.is_deleted_file && !current.empty()) {
    return fail(kDeletedFileChanged);
  }

  auto new_text = remove_hunk_selection(current, hunk, LineSelection(positions));
  if (!new_text) return fail(new_text.error());

  if (hunk.is_new_file && new_text->empty()) {
    RUVO_ASSIGN_OR_RETURN(index, open_index(repo));
    if (git_index_get_bypath(index->get(), relative.c_str(), 0) == nullptr) {
      // Untracked: nothing of it is left to keep.
      if (::unlink(full_path.c_str()) != 0) {
        return fail(fmt::format("Failed to remove discarded untracked file: {}", text::os_error_text(errno)));
      }
      return {};
    }
  }

  if (missing) {
    // Recreated from the index first, so the file gets the mode the index records.
    RUVO_RETURN_IF_ERROR(restore_file_from_index(repo, relative));
  }
  if (auto written = replace_file_contents(full_path, *new_text); !written) {
    if (missing && ::unlink(full_path.c_str()) != 0 && errno != ENOENT) {
      return fail(fmt::format("Failed to write discarded lines: {}; also failed to restore the deleted path: {}",
                              written.error(), text::os_error_text(errno)));
    }
    return fail(fmt::format("Failed to write file: {}", written.error()));
  }
  return {};
}

std::uint64_t random_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

}  // namespace

GitResult<void> stage_partial(const std::string& worktree, std::string_view path, const DiffHunk& hunk,
                              const std::vector<std::size_t>& positions, bool is_staged) {
  if (positions.empty()) return {};
  RUVO_ASSIGN_OR_RETURN(relative, validate_repo_relative_path(path));
  RUVO_RETURN_IF_ERROR(refuse_incomplete_hunk(hunk));
  RUVO_ASSIGN_OR_RETURN(opened, open_repo(worktree));
  git_repository* repo = opened->get();
  return update_index(repo, [&](git_index*) {
    return stage_in_repository(repo, to_git_path(*relative), hunk, positions, is_staged);
  });
}

GitResult<void> discard_partial(const std::string& worktree, std::string_view path, const DiffHunk& hunk,
                                const std::vector<std::size_t>& selection) {
  if (selection.empty()) return {};
  RUVO_ASSIGN_OR_RETURN(relative, validate_repo_relative_path(path));
  RUVO_RETURN_IF_ERROR(refuse_incomplete_hunk(hunk));
  return discard_in_worktree(worktree, *relative, hunk, selection);
}

GitResult<std::string> read_base_text(git_repository* repo, const std::string& index_path) {
  RUVO_ASSIGN_OR_RETURN(index, open_index(repo));
  std::string bytes;
  if (const git_index_entry* entry = git_index_get_bypath(index->get(), index_path.c_str(), 0)) {
    RUVO_ASSIGN_OR_RETURN(read, blob_bytes(repo, entry->id));
    bytes = std::move(*read);
  } else {
    RUVO_ASSIGN_OR_RETURN(tree, head_tree(repo));
    if (*tree) {
      // Not in HEAD either (any lookup failure): the file starts empty.
      if (auto entry = acquire(git_tree_entry_bypath, tree->get(), index_path.c_str())) {
        RUVO_ASSIGN_OR_RETURN(read, blob_bytes(repo, *git_tree_entry_id(entry->get())));
        bytes = std::move(*read);
      }
    }
  }
  if (!text::is_valid_utf8(bytes)) return fail<std::string>(kNotUtf8);
  return bytes;
}

GitResult<void> write_index_blob(git_repository* repo, const std::string& index_path, std::string_view text) {
  RUVO_ASSIGN_OR_RETURN(index, open_index(repo));
  if (index_path.find('\0') != std::string::npos) return fail(kNulByteSentence);
  git_oid blob_id;
  if (int rc = git_blob_create_from_buffer(&blob_id, repo, text.data(), text.size()); rc < 0) return failure(rc);

  // No stat data: size 0 and time 0 mean "unknown", so git and libgit2 compare the file's content next time. The
  // blob's length would be wrong whenever a filter (line endings) makes the file differ in size from the blob, and
  // git trusts a size difference without looking at the content. (git_index_add_from_buffer sets the blob's length.)
  git_index_entry entry{};
  entry.mode = index_entry_mode(repo, index->get(), index_path);
  entry.file_size = 0;
  entry.id = blob_id;
  entry.flags = static_cast<std::uint16_t>(std::min<std::size_t>(index_path.size(), GIT_INDEX_ENTRY_NAMEMASK));
  entry.path = index_path.c_str();
  if (int rc = git_index_add(index->get(), &entry); rc < 0) return failure(rc);
  return check(git_index_write(index->get()));
}

GitResult<bool> path_exists_in_head(git_repository* repo, const std::string& index_path) {
  RUVO_ASSIGN_OR_RETURN(tree, head_tree(repo));
  if (!*tree) return false;
  RUVO_ASSIGN_OR_RETURN(entry, acquire_unless(GIT_ENOTFOUND, git_tree_entry_bypath, tree->get(), index_path.c_str()));
  return *entry != nullptr;
}

ruvo::Result<void, std::string> replace_file_contents(const std::string& path, std::string_view text) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat existing{};
  const bool exists = ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  std::string temporary;
  platform::UniqueFd fd;
  for (int attempt = 0; !fd.valid(); ++attempt) {
    temporary = fmt::format("{}/.ruvo-write-{:016x}.tmp", folder, random_suffix());
    // A new file gets 0666 less the creation mask, like any file the user's programs create.
    auto created = platform::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (created) {
      fd = std::move(*created);
    } else if (created.error().value() != EEXIST || attempt >= 16) {
      return std::unexpected(text::os_error_text(created.error().value()));
    }
  }
  auto abandon = [&](int error) -> ruvo::Result<void, std::string> {
    fd.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(text::os_error_text(error));
  };

  if (exists) {
    if (::fchmod(fd.get(), existing.st_mode & 0777) != 0) return abandon(errno);
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      // Keep the owner where the process may (it usually may not, and then the file changes hands like any edit).
      [[maybe_unused]] int ignored = ::fchown(fd.get(), existing.st_uid, existing.st_gid);
    }
  }
  if (auto error = platform::write_all(fd.get(), text)) return abandon(error.value());
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (auto error = fd.close()) return abandon(error.value());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(errno);

  // Make the rename itself durable; the content is already safe either way.
  platform::sync_directory(folder);
  return {};
}

}  // namespace ruvo::git
