#include "git/integrate/conflict_sides.hpp"

#include <git2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/index/locked_index.hpp"
#include "git/repo_objects.hpp"
#include "git/repo_paths.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

constexpr const char* kNotInConflict = "File is not in a merge conflict";

bool is_binary_content(std::string_view content) {
  return content.find('\0') != std::string_view::npos || !text::is_valid_utf8(content);
}

// The longest prefix of at most `limit` bytes that ends on a character boundary of valid UTF-8 text.
std::size_t whole_character_prefix(std::string_view content, std::size_t limit) {
  if (content.size() <= limit) return content.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

RUVO_JSON_RECORD(ConflictContents, base, ours, theirs, has_base, has_ours, has_theirs, is_binary, truncated)

std::optional<std::string> conflict_side_preview(const std::optional<std::string_view>& content, bool is_binary) {
  if (!content) return std::nullopt;
  if (is_binary) return std::string(kConflictBinaryNotice);
  const std::size_t kept = whole_character_prefix(*content, kConflictPreviewLimit);
  // Only the kept prefix is copied: a huge version never travels further than this.
  std::string preview(content->substr(0, kept));
  if (kept < content->size()) preview += kConflictPreviewTruncated;
  return preview;
}

bool any_conflict_side_too_large(const std::optional<std::string_view>& base, const std::optional<std::string_view>& ours,
                                 const std::optional<std::string_view>& theirs) {
  for (const auto* side : {&base, &ours, &theirs}) {
    if (*side && (*side)->size() > kConflictPreviewLimit) return true;
  }
  return false;
}

GitResult<int> conflict_side_stage(std::string_view side) {
  if (side == "base") return 1;
  if (side == "ours") return 2;
  if (side == "theirs") return 3;
  return std::unexpected(GitError::plain("Conflict side must be base, ours, or theirs"));
}

GitResult<ConflictContents> get_conflict_contents(const std::string& worktree, const std::string& path) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
  RUVO_ASSIGN_OR_RETURN(index, open_index(repo->get()));

  std::array<BlobPtr, 3> blobs;
  bool any = false;
  for (int stage = 1; stage <= 3; ++stage) {
    const git_index_entry* entry = git_index_get_bypath(index->get(), path.c_str(), stage);
    if (entry == nullptr) continue;
    RUVO_ASSIGN_OR_RETURN(blob, acquire(git_blob_lookup, repo->get(), &entry->id));
    blobs[stage - 1] = std::move(*blob);
    any = true;
  }
  if (!any) return std::unexpected(GitError::plain(kNotInConflict));

  std::array<std::optional<std::string_view>, 3> content;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    if (!blobs[i]) continue;
    const auto size = static_cast<std::size_t>(git_blob_rawsize(blobs[i].get()));
    const auto* data = static_cast<const char*>(git_blob_rawcontent(blobs[i].get()));
    content[i] = size == 0 || data == nullptr ? std::string_view() : std::string_view(data, size);
  }

  ConflictContents out;
  for (const auto& side : content) {
    if (side && is_binary_content(*side)) out.is_binary = true;
  }
  out.truncated = !out.is_binary && any_conflict_side_too_large(content[0], content[1], content[2]);
  out.base = conflict_side_preview(content[0], out.is_binary);
  out.ours = conflict_side_preview(content[1], out.is_binary);
  out.theirs = conflict_side_preview(content[2], out.is_binary);
  out.has_base = content[0].has_value();
  out.has_ours = content[1].has_value();
  out.has_theirs = content[2].has_value();
  return out;
}

namespace {

GitError os_error(int error_number) { return GitError::plain(text::os_error_text(error_number)); }

// The chosen side deleted the file: the work tree follows, judged by the file's own type (links are not followed).
GitResult<void> remove_deleted_side(const std::string& full_path) {
  struct stat info {};
  if (::lstat(full_path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(errno));
  }
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(GitError::plain("Refusing to remove a directory while resolving a file conflict"));
  }
  if (::unlink(full_path.c_str()) == 0) return {};
  const int unlink_error = errno;
  // Some systems report a link to a directory as one to be removed with rmdir.
  if (S_ISLNK(info.st_mode) && ::rmdir(full_path.c_str()) == 0) return {};
  return std::unexpected(os_error(S_ISLNK(info.st_mode) ? errno : unlink_error));
}

// Takes `path` out of conflict in `index` with the chosen stage (or deletes it when that side has none) and makes the
// work tree follow. The caller writes the index.
GitResult<void> resolve_in_index(git_repository* repo, git_index* index, const char* workdir, const std::string& path,
                                 int stage) {
  // A copy: the entry belongs to the index and is gone once the path is removed below.
  std::optional<git_index_entry> chosen;
  if (const git_index_entry* entry = git_index_get_bypath(index, path.c_str(), stage); entry != nullptr) {
    chosen = *entry;
  }
  if (!has_conflict_entry(index, path)) return std::unexpected(GitError::plain(kNotInConflict));

  // Drops any stage-0 entry and moves the conflict stages into the resolve-undo record.
  if (int rc = git_index_remove_bypath(index, path.c_str()); rc < 0) return failure(rc);

  if (chosen) {
    git_index_entry entry = *chosen;
    entry.path = path.c_str();
    entry.flags &= static_cast<std::uint16_t>(~GIT_INDEX_ENTRY_STAGEMASK);
    if (int rc = git_index_add(index, &entry); rc < 0) return failure(rc);

    git_checkout_options options;
    if (int rc = git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION); rc < 0) return failure(rc);
    // Exactly this path, its name taken literally, other conflicts left alone; the index is written by the caller,
    // once everything went well.
    options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH | GIT_CHECKOUT_DONT_WRITE_INDEX |
                                GIT_CHECKOUT_SKIP_UNMERGED;
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    char* names[] = {name.data()};
    options.paths = git_strarray{names, 1};
    if (int rc = git_checkout_index(repo, index, &options); rc < 0) return failure(rc);
    return {};
  }
  std::string full_path(workdir);
  if (!full_path.empty() && full_path.back() != '/') full_path += '/';
  full_path += path;
  return remove_deleted_side(full_path);
}

}  // namespace

GitResult<void> resolve_conflict_side(const std::string& worktree, const std::string& path, std::string_view side) {
  RUVO_ASSIGN_OR_RETURN(stage, conflict_side_stage(side));
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
  const char* workdir = git_repository_workdir(repo->get());
  if (workdir == nullptr) return std::unexpected(GitError::plain("Cannot resolve conflicts in a bare repository"));
  RUVO_RETURN_IF_ERROR(ensure_no_symlink_traversal(workdir, path));

  // index.lock is held from the read to the write: a `git add` meanwhile is never overwritten by a stale copy.
  return update_index(repo->get(), [&](git_index* index) {
    return resolve_in_index(repo->get(), index, workdir, path, *stage);
  });
}

}  // namespace ruvo::git
