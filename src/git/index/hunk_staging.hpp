#pragma once
// Staging, unstaging and discarding single hunks and chosen lines of one file. Staging computes the new index version
// of the file as text and stores it as the file's index entry (the work tree is never written); discarding rewrites
// the work-tree file and leaves the index alone. Both first verify that the file still matches the hunk the page
// displayed and ask for a refresh when it does not.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "git/diff/diff_records.hpp"
#include "git/git_error.hpp"
#include "base/result.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

// Moves the chosen lines of `hunk` (positions in its `lines`) between the work tree and the index: staging
// (`is_staged` false) applies a hunk of the work-tree diff to the index version; unstaging removes a hunk of the
// staged diff from it. An empty position list succeeds at once. `worktree` is the open work tree; the caller holds
// the engine's open lock (the command's repository lease does).
GitResult<void> stage_partial(const std::string& worktree, std::string_view path, const DiffHunk& hunk,
                              const std::vector<std::size_t>& positions, bool is_staged);

// Throws away the chosen lines of a hunk of the work-tree diff by rewriting the work-tree file: chosen added lines
// disappear, chosen deleted lines come back. An untracked file left empty is deleted; a deleted file comes back with
// just the chosen lines. An empty selection succeeds at once. The caller holds the engine's open lock.
GitResult<void> discard_partial(const std::string& worktree, std::string_view path, const DiffHunk& hunk,
                                const std::vector<std::size_t>& selection);

// The text a partial staging rewrites: the index version of the path, else its HEAD version, else empty.
GitResult<std::string> read_base_text(git_repository* repo, const std::string& index_path);

// Stores `text` as the path's stage-0 index entry and writes the index. The mode comes from the existing entry, else
// HEAD, else the work-tree file's execute bit (unless core.filemode is false).
GitResult<void> write_index_blob(git_repository* repo, const std::string& index_path, std::string_view text);

GitResult<bool> path_exists_in_head(git_repository* repo, const std::string& index_path);

// Replaces a file's content without ever leaving it partly written: a temporary file in the same folder, with the
// original's permission bits, is synced and renamed over it. The error is the system's error text.
ruvo::Result<void, std::string> replace_file_contents(const std::string& path, std::string_view text);

}  // namespace ruvo::git
