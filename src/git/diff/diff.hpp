#pragma once
// Diffs for the page: the collector that turns a libgit2 diff into DiffFile records with bounded previews, the
// rename switch read from configuration, and the three diff operations (working tree, commit, two revisions).
#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/diff/diff_records.hpp"
#include "git/git_error.hpp"

namespace ruvo::git {

// Per-file preview limits: what is dropped still counts in additions/deletions and sets preview_truncated.
inline constexpr std::size_t kMaxHunksPerFile = 1000;
inline constexpr std::size_t kMaxLinesPerFile = 10000;
inline constexpr std::size_t kMaxBytesPerFile = 2 * 1024 * 1024;

// Walks the diff in patch form; `staged` is copied into the "add" and "del" lines. A non-UTF-8 path anywhere fails
// the whole collection. A modified file whose content turns out to be the index's once converted is left out, as git
// leaves it out; `work_tree` (the repository whose work tree the diff compares) hashes such a file libgit2 did not
// read (binary by its attributes).
GitResult<std::vector<DiffFile>> collect_diff_files(git_diff* diff, bool staged, git_repository* work_tree = nullptr);

// The same records as JSON text: exactly what append_json_text writes for collect_diff_files' records, each file
// written as soon as its deltas are walked, so only one file's records are alive at a time.
GitResult<std::string> collect_diff_text(git_diff* diff, bool staged, git_repository* work_tree = nullptr);

// The status word of a delta ("added", "renamed", ... "unknown").
const char* delta_status_word(git_delta_t status);

// Whether renames are detected: on unless the key (for "status.renames": falling back to "diff.renames") reads as
// 0/no/off/false. Only a failure to open the configuration is an error.
GitResult<bool> rename_detection_enabled(git_repository* repo, const char* key);

// Runs rename detection (renames only, default thresholds) on a tree diff when "diff.renames" allows it.
GitResult<void> find_renames_if_enabled(git_repository* repo, git_diff* diff);

// How the unstaged diff of the whole work tree is made; every setting gives the same answer. By default the changed
// and untracked paths are found first (find_working_candidates: stat data on several threads, each untracked
// folder once) and libgit2 compares only those; `listed_paths` false lets libgit2 walk the whole work tree, as does
// a list longer than `max_listed_per_thousand` of the index's entries unless its files are compared from their
// bytes (`content_alone`). The text of at least `pieces_min_paths`
// listed paths is written in pieces of about `piece_paths` paths (0: chosen from the size) by `piece_threads`
// threads (0: one per processor, at most 4), each comparing its own paths, unless the paths can pair as renames.
struct WorkingDiffTuning {
  bool listed_paths = true;
  unsigned threads = 0;  // finding the paths; 0: one per processor, at most 4
  std::size_t max_listed_per_thousand = 250;
  std::size_t pieces_min_paths = 64;
  unsigned piece_threads = 0;
  std::size_t piece_paths = 0;
  // In pieces, when no attributes file and no line-ending setting exists, a tracked regular file is compared as its
  // index blob against its bytes as read, without libgit2's per-file attribute lookups and mapping.
  bool content_alone = true;
};

// HEAD against the index (`staged`) or the index against the work tree with untracked files; `pathspec` is matched
// literally (a file, or a folder and everything below it).
GitResult<std::vector<DiffFile>> get_working_diff(const std::string& repo_path, const std::optional<std::string>& pathspec,
                                                  bool staged, const WorkingDiffTuning& tuning = {});

// Commit `to` against commit `from` (both full ids), or against nothing when `from` is empty.
GitResult<std::vector<DiffFile>> get_diff(const std::string& repo_path, const std::string& from, const std::string& to);

// The tree of `to_ref` against the tree of `from_ref`, both any revision expression that leads to a commit.
GitResult<std::vector<DiffFile>> get_ref_diff(const std::string& repo_path, const std::string& from_ref,
                                              const std::string& to_ref);

// How a diff of two trees is written as text: with at least `parallel_min_deltas` deltas, by `threads` threads (0:
// one per processor, at most 4) in pieces of about `chunk_deltas` deltas (0: chosen from the size).
struct DiffTuning {
  std::size_t parallel_min_deltas = 128;
  unsigned threads = 0;
  std::size_t chunk_deltas = 0;
};

// Tests only: runs before each reading of the index by a working diff (0 the first, 1 the one retry).
using BeforeIndexRead = std::function<void(int attempt)>;

// Where the text of a diff made in pieces goes as the pieces are joined, in order, instead of into one string: the
// caller hands each part on at once, so that a large answer is never held whole. Called on the calling thread only,
// and only once every piece's worker has started (a worker that cannot start may still let the single walk answer).
// Parts written before an error belong to an answer that failed: the caller drops them.
using TextParts = std::function<void(std::string_view part)>;

// What a working diff met besides its answer: files whose stat data differs from the index's although their content
// does not (compared from their bytes). The index is stale for them, and every later diff reads them again until it
// is refreshed, as `git diff` then does.
struct WorkingDiffFindings {
  std::size_t stat_only_files = 0;
};

// The three operations above answering the records' JSON text (collect_diff_text) instead of the records. With
// `parts`, a diff made in pieces writes its whole text through them and returns empty text; one made in one walk
// returns its text as usual.
GitResult<std::string> get_working_diff_text(const std::string& repo_path, const std::optional<std::string>& pathspec,
                                             bool staged, const BeforeIndexRead& before = {},
                                             const WorkingDiffTuning& tuning = {}, const TextParts& parts = {},
                                             WorkingDiffFindings* findings = nullptr);
GitResult<std::string> get_diff_text(const std::string& repo_path, const std::string& from, const std::string& to,
                                     const DiffTuning& tuning = {}, const TextParts& parts = {});
GitResult<std::string> get_ref_diff_text(const std::string& repo_path, const std::string& from_ref,
                                         const std::string& to_ref, const DiffTuning& tuning = {},
                                         const TextParts& parts = {});

}  // namespace ruvo::git
