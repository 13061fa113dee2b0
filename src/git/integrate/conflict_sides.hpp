#pragma once
// The three versions of a conflicted file as the index records them (base: stage 1, ours: stage 2, theirs: stage 3):
// bounded text previews for the page's conflict view, and settling a path by taking one version whole.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "git/git_error.hpp"
#include "base/json.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

// Longer versions are cut to this many bytes in a preview.
inline constexpr std::size_t kConflictPreviewLimit = 1048576;
inline constexpr const char* kConflictPreviewTruncated =
    "\n\n[... preview truncated; choose a side to preserve the full file ...]";
inline constexpr const char* kConflictBinaryNotice = "(binary content; choose a side to resolve)";

// Field order is the key order of the answer.
struct ConflictContents {
  std::optional<std::string> base;
  std::optional<std::string> ours;
  std::optional<std::string> theirs;
  bool has_base = false;
  bool has_ours = false;
  bool has_theirs = false;
  bool is_binary = false;  // a present version holds a NUL byte or is not UTF-8: every present preview is the notice
  bool truncated = false;  // no version is binary and at least one is longer than the preview limit
};
Json to_json(const ConflictContents& contents);

// One version's preview: null when absent, the notice when `is_binary`, else at most the limit's bytes cut back to a
// whole character, followed by the truncation note when anything was left out.
std::optional<std::string> conflict_side_preview(const std::optional<std::string_view>& content, bool is_binary);

// True when a present version is longer than the preview limit.
bool any_conflict_side_too_large(const std::optional<std::string_view>& base, const std::optional<std::string_view>& ours,
                                 const std::optional<std::string_view>& theirs);

// `path` is an already validated repository-relative path. Blocking; the repository is opened for this call.
GitResult<ConflictContents> get_conflict_contents(const std::string& worktree, const std::string& path);

// `side` is "base", "ours" or "theirs" exactly. Writes that version into the work tree and the index as the path's
// resolved content, or deletes the file when that version does not exist. The index file is written last, so a
// refusal leaves it as it was.
GitResult<void> resolve_conflict_side(const std::string& worktree, const std::string& path, std::string_view side);

// The index stage a side name stands for, or "Conflict side must be base, ours, or theirs".
GitResult<int> conflict_side_stage(std::string_view side);

}  // namespace ruvo::git
