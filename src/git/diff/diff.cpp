#include "git/diff/diff.hpp"

#include <git2.h>

#include <git2/sys/repository.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>

#include "git/buffers.hpp"
#include "git/diff/working_candidates.hpp"
#include "git/git_manager.hpp"
#include "git/filter_drivers.hpp"
#include "git/handles.hpp"
#include "git/libgit2_setup.hpp"
#include "git/pattern_files.hpp"
#include "git/racily_clean.hpp"
#include "git/repo_objects.hpp"
#include "platform/unique_fd.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "platform/processors.hpp"

namespace ruvo::git {
namespace {

void add_saturating(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

std::uint32_t non_negative(int value) { return value < 0 ? 0 : static_cast<std::uint32_t>(value); }

std::optional<std::uint32_t> line_number(int value) {
  if (value < 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Records are either all kept (`text` null) or written out file by file: with `text` set only the record of the
// path being walked is kept (at position 0), and it is appended to `text` as JSON once a delta of another path
// begins, so a large diff never holds more than one file's records.
struct CollectState {
  std::vector<DiffFile> files;
  std::unordered_map<std::string, std::size_t> by_path;
  std::string* text = nullptr;
  std::size_t files_written = 0;
  // Deltas of the whole answer, to size its text once (see reserve_for_kept_record); 0 in a piece, whose text is
  // short-lived and grows as a string does.
  std::size_t deltas = 0;
  // Kept beside the records so the limits are tested without walking the hunks.
  std::vector<std::size_t> stored_lines;
  std::vector<std::size_t> stored_bytes;
  // Per record, as above: kSameContent once its one delta turned out to leave the file's content as the index has
  // it (see settle_last_delta), kKept once a second delta joined it.
  std::vector<char> content_marks;
  // The repository a work-tree file can be hashed through, when the diff compares the work tree.
  git_repository* work_tree_repo = nullptr;
  bool staged = false;
  std::string stop_message;
  bool no_hunk = false;
  const git_diff_delta* last_delta = nullptr;
  std::size_t last_position = 0;
  std::exception_ptr failure;
};

enum class Walk { go_on, stop };

// Makes room for `needed` more bytes when the text lacks it: at once twice what the text of `done` of `total` parts
// projects for all of them. A large first part projects a huge text, so the room reserved ahead stays within 1 GiB
// of what is written and the allocation can always be made.
void reserve_projected(std::string& text, std::size_t needed, std::size_t done, std::size_t total) {
  if (text.capacity() - text.size() >= needed) return;
  std::size_t wanted = text.size() + needed;
  if (done > 0 && total > done) {
    constexpr double kMaxRoomAhead = 1024.0 * 1024.0 * 1024.0;
    const double per_part = static_cast<double>(text.size()) / static_cast<double>(done);
    const double projected =
        std::min(per_part * static_cast<double>(total) * 2, static_cast<double>(text.size()) + kMaxRoomAhead);
    wanted = std::max(wanted, static_cast<std::size_t>(projected));
  }
  text.reserve(wanted);
}

// Makes room in the text for the kept record. A string that runs out of room doubles, copying everything written so
// far and holding it twice for a moment (answers reach 150 MB); instead the text grows at once to twice the size the
// files written so far project for the whole diff, so that it rarely grows again late, when a copy is large. Room
// reserved but never written costs no memory (the pages of a large block are only mapped when first written).
void reserve_for_kept_record(CollectState& state) {
  std::string& text = *state.text;
  const DiffFile& file = state.files.front();
  // About what the record's text takes: its lines' content and their fields, each hunk's fields, the file's.
  const std::size_t estimate = 2 * (state.stored_bytes.front() + 120 * state.stored_lines.front() +
                                    250 * file.hunks.size() + file.path.size() + 300);
  reserve_projected(text, estimate, state.files_written, state.deltas);
}

constexpr char kSameContent = 1;
constexpr char kKept = 2;

// Writes the record kept in text mode, if any, and lets it go; one whose file holds the index's content is left out.
void write_kept_record(CollectState& state) {
  if (state.files.empty()) return;
  if (state.content_marks.front() != kSameContent) {
    reserve_for_kept_record(state);
    if (state.files_written++ > 0) *state.text += ',';
    append_json_text(*state.text, state.files.front());
  }
  state.files.clear();
  state.stored_lines.clear();
  state.stored_bytes.clear();
  state.content_marks.clear();
}

// Whether a modification without lines leaves the work-tree file's content as the index holds it. libgit2 calls a
// tracked file modified when its size differs from the recorded one, without reading it; under line-ending
// conversion (core.autocrlf, an eol attribute) or a clean filter the converted content can still be the index's,
// and git then leaves the file out of its diff. Printing the delta loaded the file and hashed the converted content
// (the new side's id); a file not loaded (binary by its attributes) is hashed here the same way.
bool same_content_after_all(const CollectState& state, const git_diff_delta* delta) {
  if (delta->status != GIT_DELTA_MODIFIED && delta->status != GIT_DELTA_UNMODIFIED) return false;
  const git_diff_file& old_file = delta->old_file;
  const git_diff_file& new_file = delta->new_file;
  if (old_file.mode != new_file.mode || old_file.mode == GIT_FILEMODE_COMMIT || old_file.mode == GIT_FILEMODE_TREE ||
      (old_file.flags & GIT_DIFF_FLAG_VALID_ID) == 0) {
    return false;
  }
  if ((new_file.flags & GIT_DIFF_FLAG_VALID_ID) != 0) return git_oid_equal(&old_file.id, &new_file.id);
  if (state.work_tree_repo == nullptr || new_file.path == nullptr || old_file.mode == GIT_FILEMODE_LINK) return false;
  git_oid hashed;
  if (git_repository_hashfile(&hashed, state.work_tree_repo, new_file.path, GIT_OBJECT_BLOB, nullptr) < 0) {
    git_error_clear();
    return false;  // unreadable now: the record stays as libgit2 made it
  }
  return git_oid_equal(&old_file.id, &hashed);
}

// Called once the walk is past the last delta's lines, while that delta is still alive: marks its record when the
// delta alone made it, printed no hunk and leaves the content as it is in the index.
void settle_last_delta(CollectState& state) {
  const git_diff_delta* delta = state.last_delta;
  if (delta == nullptr || state.last_position >= state.files.size()) return;
  char& mark = state.content_marks[state.last_position];
  if (mark == 0 && state.files[state.last_position].hunks.empty() && same_content_after_all(state, delta)) {
    mark = kSameContent;
  }
}

// The records kept whole, less those marked as holding the index's content.
std::vector<DiffFile> changed_records(CollectState& state) {
  std::vector<DiffFile> kept;
  kept.reserve(state.files.size());
  for (std::size_t i = 0; i < state.files.size(); ++i) {
    if (state.content_marks[i] != kSameContent) kept.push_back(std::move(state.files[i]));
  }
  return kept;
}

std::nullopt_t stop_with(CollectState& state, std::string message) {
  state.stop_message = std::move(message);
  return std::nullopt;
}

// The path a delta's record is kept under (its deltas are grouped and written by it): the new side's, else the old
// side's; null when it has neither.
const char* record_path(const git_diff_delta* delta) {
  return delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
}

// Finds (or creates) the record of a line's delta; none stops the walk on a path the page cannot be given.
std::optional<std::size_t> record_for(CollectState& state, const git_diff_delta* delta) {
  // Every line of one delta resolves to the same record.
  if (delta == state.last_delta) return state.last_position;
  // The delta before is done (its lines printed) and still alive.
  settle_last_delta(state);
  const char* raw_path = record_path(delta);
  if (raw_path == nullptr) return stop_with(state, "Git diff contains a file without a path");
  const std::string_view path(raw_path);
  if (!text::is_valid_utf8(path)) {
    return stop_with(state, fmt::format("Git diff contains a non-UTF-8 path: {}", text::escape_bytes(path)));
  }
  std::optional<std::string> old_path;
  if (delta->status == GIT_DELTA_RENAMED) {
    if (delta->old_file.path == nullptr) return stop_with(state, "Git diff contains a rename without a source path");
    const std::string_view old(delta->old_file.path);
    if (!text::is_valid_utf8(old)) {
      return stop_with(state, fmt::format("Git diff contains a rename from a non-UTF-8 path: {}", text::escape_bytes(old)));
    }
    old_path = std::string(old);
  }

  std::size_t position = 0;
  if (state.text != nullptr && !state.files.empty() && state.files.front().path == path) {
    // As below; in text mode the deltas of one path follow one another (see collect_diff_text).
    state.content_marks.front() = kKept;
  } else if (auto found = state.text == nullptr ? state.by_path.find(std::string(path)) : state.by_path.end();
             found != state.by_path.end()) {
    // A later delta of the same path joins the first delta's record, whose status and flags stay.
    position = found->second;
    state.content_marks[position] = kKept;
  } else {
    if (state.text != nullptr) write_kept_record(state);
    DiffFile file;
    file.path = std::string(path);
    file.old_path = std::move(old_path);
    file.status = delta_status_word(delta->status);
    // Patch printing has loaded both sides before the delta's first line arrives, so these flags are final.
    file.is_binary = ((delta->new_file.flags | delta->old_file.flags) & GIT_DIFF_FLAG_BINARY) != 0;
    position = state.files.size();
    state.files.push_back(std::move(file));
    state.stored_lines.push_back(0);
    state.stored_bytes.push_back(0);
    state.content_marks.push_back(0);
    if (state.text == nullptr) state.by_path.emplace(path, position);
  }
  state.last_delta = delta;
  state.last_position = position;
  return position;
}

Walk accumulate_diff_line(CollectState& state, const git_diff_delta* delta, const git_diff_hunk* hunk,
                          const git_diff_line* line) {
  const auto position = record_for(state, delta);
  if (!position) return Walk::stop;
  DiffFile& file = state.files[*position];
  if (file.is_binary) return Walk::go_on;

  const std::string_view content(line->content, line->content_len);
  if (!text::is_valid_utf8(content)) {
    // Text the page cannot show: the file is treated as binary from here on.
    file.is_binary = true;
    file.hunks.clear();
    file.additions = 0;
    file.deletions = 0;
    return Walk::go_on;
  }

  if (hunk == nullptr) return Walk::go_on;  // file header or binary notice

  const std::uint32_t old_start = non_negative(hunk->old_start);
  const std::uint32_t old_lines = non_negative(hunk->old_lines);
  const std::uint32_t new_start = non_negative(hunk->new_start);
  const std::uint32_t new_lines = non_negative(hunk->new_lines);

  // The header text is the hunk's identity; it is made of the four numbers alone, so comparing them is the same
  // test without formatting a header for every line.
  const auto same_hunk = [&](const DiffHunk& last) {
    return last.old_start == old_start && last.old_lines == old_lines && last.new_start == new_start &&
           last.new_lines == new_lines;
  };
  if (file.hunks.empty() || !same_hunk(file.hunks.back())) {
    if (file.hunks.size() >= kMaxHunksPerFile) {
      file.preview_truncated = true;
      if (line->origin == GIT_DIFF_LINE_ADDITION) add_saturating(file.additions);
      if (line->origin == GIT_DIFF_LINE_DELETION) add_saturating(file.deletions);
      return Walk::go_on;
    }
    DiffHunk created;
    created.old_start = old_start;
    created.old_lines = old_lines;
    created.new_start = new_start;
    created.new_lines = new_lines;
    created.is_new_file = file.status == "added" || file.status == "copied" || file.status == "untracked";
    created.is_deleted_file = file.status == "deleted";
    created.header = hunk_header(old_start, old_lines, new_start, new_lines);
    file.hunks.push_back(std::move(created));
  }
  if (file.hunks.empty()) {
    state.no_hunk = true;
    return Walk::stop;
  }

  if (line->origin == GIT_DIFF_LINE_HUNK_HDR) return Walk::go_on;

  DiffLine kept;
  switch (line->origin) {
    case GIT_DIFF_LINE_CONTEXT:
      kept.line_type = "context";
      kept.old_line_number = line_number(line->old_lineno);
      kept.new_line_number = line_number(line->new_lineno);
      break;
    case GIT_DIFF_LINE_ADDITION:
      add_saturating(file.additions);
      kept.line_type = "add";
      kept.new_line_number = line_number(line->new_lineno);
      kept.staged = state.staged;
      break;
    case GIT_DIFF_LINE_DELETION:
      add_saturating(file.deletions);
      kept.line_type = "del";
      kept.old_line_number = line_number(line->old_lineno);
      kept.staged = state.staged;
      break;
    default:
      return Walk::go_on;  // end-of-file newline notices are not lines
  }

  DiffHunk& last = file.hunks.back();
  if (content.empty() || (content.back() != '\n' && content.back() != '\r')) last.has_no_newline_marker = true;

  std::size_t& lines = state.stored_lines[*position];
  std::size_t& bytes = state.stored_bytes[*position];
  const std::size_t room = kMaxBytesPerFile - std::min(bytes, kMaxBytesPerFile);
  if (lines >= kMaxLinesPerFile || content.size() > room) {
    // Each line is judged by itself: a later, shorter line may still fit.
    file.preview_truncated = true;
    return Walk::go_on;
  }
  ++lines;
  bytes += content.size();
  kept.content = std::string(content);
  last.lines.push_back(std::move(kept));
  return Walk::go_on;
}

int print_line(const git_diff_delta* delta, const git_diff_hunk* hunk, const git_diff_line* line, void* payload) {
  auto& state = *static_cast<CollectState*>(payload);
  // Nothing may unwind through libgit2's frames: a failure is carried out and raised again after the walk.
  try {
    return accumulate_diff_line(state, delta, hunk, line) == Walk::go_on ? 0 : GIT_EUSER;
  } catch (...) {
    state.failure = std::current_exception();
    return GIT_EUSER;
  }
}

// A commit named by its id text (short text is zero-padded, so only a full id finds a commit).
GitResult<TreePtr> tree_of_commit_id(git_repository* repo, const std::string& text) {
  git_oid id;
  if (int rc = git_oid_fromstrn(&id, text.data(), text.size()); rc < 0) return failure(rc);
  RUVO_ASSIGN_OR_RETURN(commit, acquire(git_commit_lookup, repo, &id));
  return commit_tree(commit->get());
}

GitResult<CommitPtr> commit_of_revision(git_repository* repo, const std::string& revision) {
  if (revision.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  RUVO_ASSIGN_OR_RETURN(object, acquire(git_revparse_single, repo, revision.c_str()));
  return peel_to_commit(object->get());
}

GitResult<void> find_similar(git_diff* diff, std::uint32_t flags) {
  git_diff_find_options options;
  if (int rc = git_diff_find_options_init(&options, GIT_DIFF_FIND_OPTIONS_VERSION); rc < 0) return failure(rc);
  options.flags = flags;
  return check(git_diff_find_similar(diff, &options));
}

GitResult<git_diff_options> base_diff_options() {
  git_diff_options options;
  if (int rc = git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION); rc < 0) return failure(rc);
  options.flags |= GIT_DIFF_INCLUDE_TYPECHANGE;
  return options;
}

}  // namespace

const char* delta_status_word(git_delta_t status) {
  switch (status) {
    case GIT_DELTA_ADDED: return "added";
    case GIT_DELTA_DELETED: return "deleted";
    case GIT_DELTA_MODIFIED: return "modified";
    case GIT_DELTA_RENAMED: return "renamed";
    case GIT_DELTA_COPIED: return "copied";
    case GIT_DELTA_UNTRACKED: return "untracked";
    case GIT_DELTA_TYPECHANGE: return "typechanged";
    default: return "unknown";
  }
}

namespace {

// What a printing walk's return code means: a failure raised in the collector is raised again, a stop carries the
// collector's sentence, anything else libgit2's words.
GitResult<void> walk_result(int rc, CollectState& state) {
  if (state.failure) {
    git_error_clear();
    std::rethrow_exception(state.failure);
  }
  if (rc == GIT_EUSER && (!state.stop_message.empty() || state.no_hunk)) {
    git_error_clear();
    if (!state.stop_message.empty()) return std::unexpected(GitError::plain(std::move(state.stop_message)));
    return std::unexpected(GitError::plain("Git returned a diff line without a corresponding hunk"));
  }
  if (rc < 0) return failure(rc);
  return {};
}

GitResult<void> walk_diff(git_diff* diff, CollectState& state) {
  RUVO_RETURN_IF_ERROR(walk_result(git_diff_print(diff, GIT_DIFF_FORMAT_PATCH, print_line, &state), state));
  settle_last_delta(state);
  return {};
}

// A printed patch's delta is done; it is freed with the patch, and the next one may be given the same address.
GitResult<void> walk_patch(git_patch* patch, CollectState& state) {
  auto walked = walk_result(git_patch_print(patch, print_line, &state), state);
  if (walked) settle_last_delta(state);
  state.last_delta = nullptr;
  return walked;
}

// Whether the deltas of every path follow one another. libgit2 keeps deltas sorted by path, so they do; the text
// writer relies on it (a later delta of a path joins that path's record) and checks rather than assumes it.
bool deltas_grouped_by_path(git_diff* diff) {
  std::unordered_set<std::string_view> seen;
  std::string_view previous;
  const std::size_t count = git_diff_num_deltas(diff);
  for (std::size_t i = 0; i < count; ++i) {
    const char* raw_path = record_path(git_diff_get_delta(diff, i));
    if (raw_path == nullptr) return false;  // the records' route reports it
    const std::string_view path(raw_path);
    if (i > 0 && path == previous) continue;
    if (!seen.insert(path).second) return false;
    previous = path;
  }
  return true;
}

}  // namespace

GitResult<std::vector<DiffFile>> collect_diff_files(git_diff* diff, bool staged, git_repository* work_tree) {
  CollectState state;
  state.staged = staged;
  state.work_tree_repo = work_tree;
  RUVO_RETURN_IF_ERROR(walk_diff(diff, state));
  return changed_records(state);
}

GitResult<std::string> collect_diff_text(git_diff* diff, bool staged, git_repository* work_tree) {
  std::string text;
  if (!deltas_grouped_by_path(diff)) {
    RUVO_ASSIGN_OR_RETURN(files, collect_diff_files(diff, staged, work_tree));
    append_json_text(text, *files);
    return text;
  }
  CollectState state;
  state.staged = staged;
  state.work_tree_repo = work_tree;
  state.text = &text;
  state.deltas = git_diff_num_deltas(diff);
  text += '[';
  RUVO_RETURN_IF_ERROR(walk_diff(diff, state));
  write_kept_record(state);
  text += ']';
  return text;
}

GitResult<bool> rename_detection_enabled(git_repository* repo, const char* key) {
  RUVO_ASSIGN_OR_RETURN(config, acquire(git_repository_config, repo));

  // A key written without a value reads as the empty text; one that cannot be read counts as not set.
  auto read = [&](const char* name) -> std::optional<std::string> {
    auto entry = config_entry(config->get(), name);
    if (!entry || !*entry) return std::nullopt;
    return (*entry)->value != nullptr ? std::string((*entry)->value) : std::string();
  };

  auto value = read(key);
  if (!value && std::string_view(key) == "status.renames") value = read("diff.renames");
  if (!value) return true;
  const std::string normalised = text::ascii_lower(text::trim(text::to_utf8_lossy(*value)));
  return !(normalised == "0" || normalised == "no" || normalised == "off" || normalised == "false");
}

GitResult<void> find_renames_if_enabled(git_repository* repo, git_diff* diff) {
  RUVO_ASSIGN_OR_RETURN(enabled, rename_detection_enabled(repo, "diff.renames"));
  if (!*enabled) return {};
  return find_similar(diff, GIT_DIFF_FIND_RENAMES);
}

namespace {

// A diff made and the repository it reads from (declared first, so it is freed last); for two trees compared,
// their ids (no `from`: against nothing).
struct MadeDiff {
  RepositoryPtr repo;
  DiffPtr diff;
  std::optional<git_oid> from_tree;
  std::optional<git_oid> to_tree;
  // An unstaged diff left to be made in pieces (no `diff`): the index compared and the paths listed in it; with
  // `one_piece`, the paths that had to be one diff (they can pair as renames, or hold a gitlink).
  IndexPtr index;
  std::vector<std::string> listed;
  bool one_piece = false;
  // An unstaged diff reads the .gitignore of each untracked folder it walks into, and its text the .gitattributes
  // above each untracked file: their search runs as long as the diff is made and written.
  std::optional<PatternFileSearch> untracked_patterns;
};

// Two trees compared, renames found as configured.
GitResult<DiffPtr> tree_diff(git_repository* repo, git_tree* from, git_tree* to, const git_diff_options& options) {
  RUVO_ASSIGN_OR_RETURN(diff, acquire(git_diff_tree_to_tree, repo, from, to, &options));
  RUVO_RETURN_IF_ERROR(find_renames_if_enabled(repo, diff->get()));
  return std::move(*diff);
}

// The index an unstaged diff compares, and the paths that diff can list (see find_working_candidates).
struct ListedPaths {
  IndexPtr index;
  WorkingCandidates candidates;
};

bool content_alone_decides(git_repository* repo, git_index* index, const std::vector<std::string>& listed);

// None when the paths cannot be listed or are too many to gain anything: the whole work tree is walked instead.
// Any failure here leaves it to that walk, which meets the same failure and words it. Many listed paths still gain
// when `from_bytes` and content alone decides: their files are then compared from their bytes (make_plain_piece),
// far cheaper than libgit2's per-file route, which hashes every file whose stat data differs.
std::optional<ListedPaths> list_working_paths(git_repository* repo, const WorkingDiffTuning& tuning, bool from_bytes) {
  if (!tuning.listed_paths) return std::nullopt;
  Buf index_path;
  if (git_repository_item_path(&index_path, repo, GIT_REPOSITORY_ITEM_INDEX) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  const std::string index_file(index_path.view());
  // Racily clean files are judged by the time the loaded index was written: the file must be the same one before
  // and after it is loaded.
  struct stat before;
  if (::stat(index_file.c_str(), &before) != 0) return std::nullopt;
  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, repo) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  IndexPtr index(raw_index);
  const auto read_at = mtime_if_unchanged(index_file.c_str(), before);
  if (!read_at) return std::nullopt;
  // Set before any path is listed: the diffs of the listed paths compare this index, in pieces on several threads.
  mark_racily_clean_entries(index.get(), *read_at, git_repository_workdir(repo));
  // The folders the walk reads pattern files in: those of the index here, the untracked ones listed below.
  (void)guard_pattern_files_of_index(repo, index.get());
  auto candidates = find_working_candidates(repo, index.get(), *read_at, tuning.threads);
  if (!candidates) return std::nullopt;
  if (candidates->paths.size() > candidates->index_entries * tuning.max_listed_per_thousand / 1000 + 16 &&
      (!from_bytes || !tuning.content_alone || !content_alone_decides(repo, index.get(), candidates->paths))) {
    return std::nullopt;
  }
  return ListedPaths{std::move(index), std::move(*candidates)};
}

git_diff_options unstaged_options(git_diff_options options) {
  options.flags |= GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
  return options;
}

// The unstaged diff of `paths` (sorted, literal) against `index`.
GitResult<DiffPtr> listed_diff(git_repository* repo, git_index* index, git_diff_options options,
                               std::span<std::string> paths) {
  // Nothing listed: nothing changed, and an empty path list would mean the whole tree.
  if (paths.empty()) return acquire(git_diff_tree_to_tree, repo, nullptr, nullptr, &options);
  std::vector<char*> strings;
  strings.reserve(paths.size());
  for (auto& path : paths) strings.push_back(path.data());
  options.pathspec.strings = strings.data();
  options.pathspec.count = strings.size();
  options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  return acquire(git_diff_index_to_workdir, repo, index, &options);
}

GitResult<void> find_unstaged_renames(git_repository* repo, git_diff* diff, bool staged) {
  RUVO_ASSIGN_OR_RETURN(renames, rename_detection_enabled(repo, "diff.renames"));
  if (!*renames) return {};
  // On the unstaged side an untracked file can be the new name of a deleted one.
  const std::uint32_t flags = GIT_DIFF_FIND_RENAMES | (staged ? 0u : static_cast<std::uint32_t>(GIT_DIFF_FIND_FOR_UNTRACKED));
  return find_similar(diff, flags);
}

// With `in_pieces`, a whole-tree unstaged diff whose listed paths cannot pair as renames (no tracked file is gone,
// or renames are off) is left to be made in pieces (see working_pieces_text), any other listed one as one piece.
GitResult<MadeDiff> make_working_diff(const std::string& repo_path, const std::optional<std::string>& pathspec,
                                      bool staged, const WorkingDiffTuning& tuning, bool in_pieces) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(options, base_diff_options());

  std::string pathspec_text;
  char* pathspec_entries[1] = {nullptr};
  if (pathspec) {
    if (pathspec->find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
    pathspec_text = *pathspec;
    pathspec_entries[0] = pathspec_text.data();
    options->pathspec.strings = pathspec_entries;
    options->pathspec.count = 1;
    options->flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  }

  GitResult<DiffPtr> made = DiffPtr();
  std::optional<PatternFileSearch> untracked_patterns;
  if (staged) {
    RUVO_ASSIGN_OR_RETURN(tree, head_tree(repo->get()));  // none before the first commit: everything staged is new
    RUVO_ASSIGN_OR_RETURN(index, current_index(repo->get()));
    made = acquire(git_diff_tree_to_index, repo->get(), tree->get(), index->get(), &*options);
  } else {
    const git_diff_options unstaged = unstaged_options(*options);
    auto listed = pathspec ? std::nullopt : list_working_paths(repo->get(), tuning, in_pieces);
    const char* top = git_repository_workdir(repo->get());
    const std::string workdir = top != nullptr ? top : "";
    if (!listed) {
      std::unordered_set<std::string> indexed;
      RUVO_ASSIGN_OR_RETURN(index, current_index(repo->get(), &indexed));
      RUVO_RETURN_IF_ERROR(
          check_submodule_git_links(repo->get(), index->get(), unstaged.pathspec.count > 0 ? &unstaged.pathspec : nullptr));
      if (pathspec) {
        guard_pattern_files_above(workdir, *pathspec, indexed);
        untracked_patterns.emplace(workdir, *pathspec);
      } else {
        untracked_patterns.emplace(workdir, std::move(indexed));
      }
      made = acquire(git_diff_index_to_workdir, repo->get(), index->get(), &unstaged);
    } else {
      auto& paths = listed->candidates.paths;
      std::vector<std::string> untracked_folders;
      for (const auto& path : paths) {
        if (path.ends_with('/')) untracked_folders.push_back(path);
      }
      untracked_patterns.emplace(workdir, std::move(untracked_folders));
      RUVO_RETURN_IF_ERROR(check_submodule_git_links(repo->get(), listed->index.get()));
      // Submodules are compared through the repository's own index, which the pieces' threads would share.
      bool pieces = in_pieces && paths.size() >= tuning.pieces_min_paths && !listed->candidates.gitlinks;
      if (pieces && listed->candidates.missing_entries) {
        RUVO_ASSIGN_OR_RETURN(renames, rename_detection_enabled(repo->get(), "diff.renames"));
        pieces = !*renames;
      }
      // One piece on this thread: its files may still be compared from their bytes.
      if (pieces || (in_pieces && tuning.content_alone && !paths.empty())) {
        MadeDiff result{std::move(*repo), DiffPtr()};
        result.index = std::move(listed->index);
        result.listed = std::move(paths);
        result.one_piece = !pieces;
        result.untracked_patterns = std::move(untracked_patterns);
        return result;
      }
      made = listed_diff(repo->get(), listed->index.get(), unstaged, paths);
    }
  }
  if (!made) return std::unexpected(std::move(made.error()));
  MadeDiff result{std::move(*repo), std::move(*made)};
  result.untracked_patterns = std::move(untracked_patterns);
  RUVO_RETURN_IF_ERROR(find_unstaged_renames(result.repo.get(), result.diff.get(), staged));
  return result;
}

// The index can be caught unreadable for the instant of one read while another Git program replaces it ("invalid
// data in index"): the diff is made once more before that becomes the answer.
GitResult<MadeDiff> made_working_diff(const std::string& repo_path, const std::optional<std::string>& pathspec,
                                      bool staged, const BeforeIndexRead& before, const WorkingDiffTuning& tuning,
                                      bool in_pieces) {
  if (before) before(0);
  auto made = make_working_diff(repo_path, pathspec, staged, tuning, in_pieces);
  if (made || made.error().klass != GIT_ERROR_INDEX) return made;
  if (before) before(1);
  return make_working_diff(repo_path, pathspec, staged, tuning, in_pieces);
}

GitResult<MadeDiff> make_commit_diff(const std::string& repo_path, const std::string& from, const std::string& to) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(to_tree, tree_of_commit_id(repo->get(), to));
  RUVO_ASSIGN_OR_RETURN(options, base_diff_options());

  TreePtr from_tree;
  if (!from.empty()) {
    RUVO_ASSIGN_OR_RETURN(found, tree_of_commit_id(repo->get(), from));
    from_tree = std::move(*found);
  }
  RUVO_ASSIGN_OR_RETURN(diff, tree_diff(repo->get(), from_tree.get(), to_tree->get(), *options));
  std::optional<git_oid> from_id;
  if (from_tree) from_id = *git_tree_id(from_tree.get());
  return MadeDiff{std::move(*repo), std::move(*diff), from_id, *git_tree_id(to_tree->get())};
}

GitResult<MadeDiff> make_ref_diff(const std::string& repo_path, const std::string& from_ref, const std::string& to_ref) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(from_commit, commit_of_revision(repo->get(), from_ref));
  RUVO_ASSIGN_OR_RETURN(to_commit, commit_of_revision(repo->get(), to_ref));
  RUVO_ASSIGN_OR_RETURN(from_tree, commit_tree(from_commit->get()));
  RUVO_ASSIGN_OR_RETURN(to_tree, commit_tree(to_commit->get()));

  RUVO_ASSIGN_OR_RETURN(options, base_diff_options());
  RUVO_ASSIGN_OR_RETURN(diff, tree_diff(repo->get(), from_tree->get(), to_tree->get(), *options));
  return MadeDiff{std::move(*repo), std::move(*diff), *git_tree_id(from_tree->get()), *git_tree_id(to_tree->get())};
}

template <typename Collect>
auto collected(GitResult<MadeDiff>&& made, bool staged, Collect collect)
    -> decltype(collect(nullptr, staged, nullptr)) {
  if (!made) return std::unexpected(std::move(made.error()));
  return collect(made->diff.get(), staged, made->repo.get());
}

// The same two trees compared again in a repository of the worker's own (libgit2 objects stay on one thread).
struct WorkerDiff {
  RepositoryPtr repo;
  DiffPtr diff;
};

GitResult<WorkerDiff> worker_tree_diff(const std::string& repo_path, const MadeDiff& made) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  TreePtr from;
  if (made.from_tree) {
    RUVO_ASSIGN_OR_RETURN(found, acquire(git_tree_lookup, repo->get(), &*made.from_tree));
    from = std::move(*found);
  }
  RUVO_ASSIGN_OR_RETURN(to, acquire(git_tree_lookup, repo->get(), &*made.to_tree));
  RUVO_ASSIGN_OR_RETURN(options, base_diff_options());
  RUVO_ASSIGN_OR_RETURN(diff, tree_diff(repo->get(), from.get(), to->get(), *options));
  return WorkerDiff{std::move(*repo), std::move(*diff)};
}

bool same_file(const git_diff_file& a, const git_diff_file& b) {
  return git_oid_equal(&a.id, &b.id) && a.mode == b.mode &&
         std::string_view(a.path != nullptr ? a.path : "") == std::string_view(b.path != nullptr ? b.path : "");
}

// Whether a worker's diff lists exactly the deltas of the first one.
bool same_deltas(git_diff* a, git_diff* b) {
  const std::size_t count = git_diff_num_deltas(a);
  if (git_diff_num_deltas(b) != count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const git_diff_delta* x = git_diff_get_delta(a, i);
    const git_diff_delta* y = git_diff_get_delta(b, i);
    if (x->status != y->status || !same_file(x->old_file, y->old_file) || !same_file(x->new_file, y->new_file)) {
      return false;
    }
  }
  return true;
}

// Deltas git_diff_print passes over (tree diffs made with our options hold none of these; kept for certainty).
bool printed_delta(const git_diff_delta* delta) {
  return delta->status != GIT_DELTA_UNMODIFIED && delta->status != GIT_DELTA_IGNORED &&
         delta->status != GIT_DELTA_UNTRACKED && delta->status != GIT_DELTA_UNREADABLE;
}

// One piece of the answer: the records of deltas [first, end) as JSON text, or what stopped them.
struct Chunk {
  std::size_t first = 0;
  std::size_t end = 0;
  std::string text;
  std::optional<GitError> error;
  std::exception_ptr failure;
  bool done = false;
  std::size_t stat_only_files = 0;  // compared from their bytes and found as the index has them
};

// What git_diff_print does for the deltas of one chunk (one patch each, printed through the same callbacks), with
// the records written as text. A failure raised in the collector is raised again (the worker keeps it).
void collect_chunk(git_diff* diff, Chunk& chunk) {
  CollectState state;
  state.text = &chunk.text;
  for (std::size_t i = chunk.first; i < chunk.end; ++i) {
    if (!printed_delta(git_diff_get_delta(diff, i))) continue;
    git_patch* raw = nullptr;
    if (int rc = git_patch_from_diff(&raw, diff, i); rc < 0) {
      chunk.error = failure(rc).error();
      return;
    }
    const PatchPtr patch(raw);
    if (auto walked = walk_patch(patch.get(), state); !walked) {
      chunk.error = std::move(walked.error());
      return;
    }
  }
  write_kept_record(state);
}

// Pieces of about `size` deltas, each ending where a path ends (a path's deltas form one record).
std::vector<Chunk> plan_chunks(git_diff* diff, std::size_t size) {
  std::vector<Chunk> chunks;
  const std::size_t count = git_diff_num_deltas(diff);
  // Only called once deltas_grouped_by_path has found a path for every delta.
  const auto path_of = [&](std::size_t i) { return std::string_view(record_path(git_diff_get_delta(diff, i))); };
  std::size_t first = 0;
  while (first < count) {
    std::size_t end = std::min(count, first + size);
    while (end < count && path_of(end) == path_of(end - 1)) ++end;
    chunks.push_back(Chunk{.first = first, .end = end});
    first = end;
  }
  return chunks;
}

// Writes one piece into its chunk; each worker thread has its own (libgit2 objects stay on one thread).
using PieceWriter = std::function<void(std::size_t index, Chunk& chunk)>;

// What the workers wrote, joined: the answer's text, or why a worker could not start (the caller decides).
struct JoinedPieces {
  std::optional<GitError> start_error;
  std::string text;
};

// Runs `threads` workers over `chunks`: each starts its own writer (`start`), then takes the next piece, at most
// twice as many pieces ahead of the one being joined as there are threads, so a slow piece does not let the others
// pile up. The pieces are joined in order as they finish, so only the pieces in flight are held besides the answer;
// the first piece in order that stopped decides the error. `progress(i)` is how far piece i is into the whole answer
// (done, total), to size the text once. With `parts`, the joined text goes through them instead (see TextParts),
// and nothing goes before every worker has started.
GitResult<JoinedPieces> join_pieces_in_order(std::vector<Chunk>& chunks, unsigned threads,
                                             const std::function<GitResult<PieceWriter>()>& start,
                                             const std::function<std::pair<std::size_t, std::size_t>(std::size_t)>& progress,
                                             const TextParts& parts) {
  const std::size_t window = std::size_t(threads) * 2;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;    // the next piece to take
  std::size_t joined = 0;  // pieces joined into the answer
  unsigned started = 0;    // workers whose writer is ready
  bool stop = false;
  JoinedPieces result;

  const auto work = [&] {
    auto writer = start();
    std::unique_lock lock(mutex);
    if (!writer) {
      if (!result.start_error) result.start_error = std::move(writer.error());
      stop = true;
      changed.notify_all();
      return;
    }
    ++started;
    changed.notify_all();
    while (true) {
      changed.wait(lock, [&] { return stop || next >= chunks.size() || next < joined + window; });
      if (stop || next >= chunks.size()) return;
      const std::size_t i = next++;
      lock.unlock();
      try {
        (*writer)(i, chunks[i]);
      } catch (...) {
        chunks[i].failure = std::current_exception();
      }
      lock.lock();
      chunks[i].done = true;
      changed.notify_all();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([&work, filter_scope = FilterLimitScope::current()] {
      const FilterLimitScope budget(filter_scope);
      work();
    });
  }

  std::string& text = result.text;
  if (!parts) text.push_back('[');  // empty so far
  bool any = false;
  std::optional<GitError> error;
  std::exception_ptr raised;
  {
    std::unique_lock lock(mutex);
    while (joined < chunks.size()) {
      changed.wait(lock, [&] { return stop || (chunks[joined].done && started == threads); });
      if (stop) break;
      Chunk& chunk = chunks[joined];
      if (chunk.error || chunk.failure) {
        error = std::move(chunk.error);
        raised = chunk.failure;
        stop = true;
        changed.notify_all();
        break;
      }
      lock.unlock();
      if (!chunk.text.empty() && parts) {
        chunk.text.insert(0, 1, any ? ',' : '[');
        any = true;
        parts(chunk.text);
        std::string().swap(chunk.text);
      } else if (!chunk.text.empty()) {
        const auto [done, total] = progress(joined);
        reserve_projected(text, chunk.text.size() + 1, done, total);
        if (any) text += ',';
        any = true;
        text += chunk.text;
        std::string().swap(chunk.text);
      }
      lock.lock();
      ++joined;
      changed.notify_all();
    }
  }
  for (auto& worker : workers) worker.join();
  if (raised) std::rethrow_exception(raised);
  if (error) return std::unexpected(std::move(*error));
  if (!result.start_error) {
    if (!parts) {
      text += ']';
    } else {
      parts(any ? "]" : "[]");
    }
  }
  return result;
}

// The text of a tree diff written by several threads, each reading the blobs of its own pieces through a
// repository of its own; the pieces are joined in order as they finish, so only the pieces in flight are held
// besides the answer. Byte for byte what collect_diff_text gives, errors included: the first piece in order that
// stopped decides, as the first delta that stops a single walk does.
GitResult<std::string> collect_tree_diff_text(const std::string& repo_path, const MadeDiff& made,
                                              const DiffTuning& tuning, const TextParts& parts) {
  git_diff* diff = made.diff.get();
  const std::size_t count = git_diff_num_deltas(diff);
  // More than four threads buy nothing: they wait on libgit2's lock around pack reads.
  unsigned threads = tuning.threads != 0 ? tuning.threads : std::min(4u, platform::usable_processors());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
  if (!made.to_tree || count < tuning.parallel_min_deltas || threads < 2 || !deltas_grouped_by_path(diff)) {
    return collect_diff_text(diff, false);
  }
  const std::size_t size =
      tuning.chunk_deltas != 0 ? tuning.chunk_deltas : std::max<std::size_t>(4, count / (std::size_t(threads) * 64));
  std::vector<Chunk> chunks = plan_chunks(diff, size);
  const auto start = [&]() -> GitResult<PieceWriter> {
    RUVO_ASSIGN_OR_RETURN(own, worker_tree_diff(repo_path, made));
    if (!same_deltas(diff, own->diff.get())) return std::unexpected(GitError::plain("the trees compared differently"));
    auto held = std::make_shared<WorkerDiff>(std::move(*own));
    return PieceWriter([held](std::size_t, Chunk& chunk) { collect_chunk(held->diff.get(), chunk); });
  };
  const auto progress = [&](std::size_t i) { return std::pair{chunks[i].first, count}; };
  RUVO_ASSIGN_OR_RETURN(joined, join_pieces_in_order(chunks, threads, start, progress, parts));
  // A worker that could not compare the trees the same way: the single walk answers.
  if (joined->start_error) return collect_diff_text(diff, false);
  return std::move(joined->text);
}

// Pieces of about `size` listed paths. A listed path also stands for everything below it ("d" for "d/x"), so a
// piece never ends between a path and the listed paths below it: each delta then belongs to one piece, and the
// pieces' deltas follow one another in the order of a single diff.
std::vector<std::span<std::string>> plan_path_pieces(std::vector<std::string>& paths, std::size_t size) {
  std::vector<std::span<std::string>> pieces;
  std::size_t first = 0;
  std::size_t reach = 0;  // the last path below an earlier path of the current piece
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string below = paths[i];
    if (!below.ends_with('/')) below += '/';
    below.back() = '/' + 1;  // just past every path starting with "<path>/"
    const auto end = std::lower_bound(paths.begin() + static_cast<std::ptrdiff_t>(i) + 1, paths.end(), below);
    reach = std::max(reach, static_cast<std::size_t>(end - paths.begin()) - 1);
    if (i + 1 - first >= size && reach <= i) {
      pieces.emplace_back(paths.data() + first, i + 1 - first);
      first = i + 1;
    }
  }
  if (first < paths.size()) pieces.emplace_back(paths.data() + first, paths.size() - first);
  return pieces;
}

// Whether the last name of `path` (a folder's may end in "/") is ".gitattributes".
bool names_attributes_file(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == ".gitattributes";
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether nothing but a tracked file's content can change its unstaged diff: no attributes file anywhere libgit2
// looks (each folder's ".gitattributes" in the index or the work tree, "info/attributes", core.attributesFile, the
// user's and the system's), so no filter, diff driver or binary attribute applies, and no line-ending conversion
// (core.autocrlf false or unset, core.eol unset). Then the work-tree file is its bytes as read, and libgit2's default
// driver judges binary by content, as it does for two buffers.
bool content_alone_decides(git_repository* repo, git_index* index, const std::vector<std::string>& listed) {
  const std::size_t entries = git_index_entrycount(index);
  for (std::size_t i = 0; i < entries; ++i) {
    if (names_attributes_file(git_index_get_byindex(index, i)->path)) return false;
  }
  // Untracked (ignored ones too: git reads them all the same).
  for (const auto& path : listed) {
    if (names_attributes_file(path)) return false;
  }
  Buf info;
  if (git_repository_item_path(&info, repo, GIT_REPOSITORY_ITEM_INFO) < 0) {
    git_error_clear();
    return false;
  }
  std::string info_dir(info.view());
  if (!info_dir.ends_with('/')) info_dir += '/';
  if (path_exists(info_dir + "attributes")) return false;
  const auto outside = search_path_attribute_files();
  if (!outside || std::ranges::any_of(*outside, path_exists)) return false;
  auto config = acquire(git_repository_config_snapshot, repo);
  if (!config) return false;
  for (const char* key : {"core.attributesFile", "core.eol"}) {
    auto entry = config_entry(config->get(), key);
    if (!entry || *entry) return false;
  }
  auto autocrlf = config_entry(config->get(), "core.autocrlf");
  if (!autocrlf) return false;
  if (*autocrlf) {
    int on = 1;
    // A key without a value reads as true.
    if ((*autocrlf)->value == nullptr || git_config_parse_bool(&on, (*autocrlf)->value) < 0) {
      git_error_clear();
      return false;
    }
    if (on != 0) return false;
  }
  return true;
}

// A listed path that content alone can decide: a tracked regular file at stage 0 only, with no flag that changes how
// its work-tree file is looked at (assume-unchanged, skip-worktree, intent-to-add).
struct PlainEntry {
  bool eligible = false;
  bool executable = false;
  git_oid id{};
};

std::vector<PlainEntry> plain_entries(git_index* index, const std::vector<std::string>& listed) {
  std::vector<PlainEntry> entries(listed.size());
  const bool conflicts = git_index_has_conflicts(index) != 0;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const char* path = listed[i].c_str();
    if (listed[i].ends_with('/')) continue;
    const git_index_entry* entry = git_index_get_bypath(index, path, 0);
    if (entry == nullptr || (entry->mode != GIT_FILEMODE_BLOB && entry->mode != GIT_FILEMODE_BLOB_EXECUTABLE)) continue;
    if ((entry->flags & GIT_INDEX_ENTRY_VALID) != 0 ||
        (entry->flags_extended & (GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_SKIP_WORKTREE)) != 0) {
      continue;
    }
    // A path without a conflict stage sets libgit2's error three times over: asked only when a conflict exists.
    if (conflicts && (git_index_get_bypath(index, path, 1) != nullptr || git_index_get_bypath(index, path, 2) != nullptr ||
                      git_index_get_bypath(index, path, 3) != nullptr)) {
      continue;
    }
    entries[i] = PlainEntry{true, entry->mode == GIT_FILEMODE_BLOB_EXECUTABLE, entry->id};
  }
  return entries;
}

// Larger files go through libgit2's own route.
constexpr off_t kMaxPlainFileBytes = 64 * 1024 * 1024;

// A work-tree file's bytes as read (no mapping); none when it is not a regular file or cannot be read whole.
std::optional<std::string> read_regular_file(const std::string& path) {
  const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  const int fd = file.get();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPlainFileBytes) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) bytes.resize(bytes.size() + 4096);  // the file grew since fstat
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

// The records of one piece when content alone decides: each tracked regular file whose type and executable bit are
// unchanged is compared as its index blob against its bytes (git_patch_from_buffers, the diff's own options), the
// other paths by one libgit2 diff of the piece, their records joined in the order of a single diff. A file can be
// taken out of libgit2's diff only where the piece could also be cut (no listed path below it or spanning it), so
// the order holds as it does for pieces. False when the piece must be made the usual way (nothing to gain, or a
// file that changed while it was read); the chunk is then left empty.
bool make_plain_piece(git_repository* repo, git_index* index, const git_diff_options& options, bool renames,
                      std::span<std::string> paths, std::span<const PlainEntry> entries, Chunk& chunk) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return false;
  const std::string root(workdir);
  auto odb = acquire(git_repository_odb, repo);
  if (!odb) return false;
  std::vector<char> plain(paths.size(), 0);
  // Paths that cannot be cut apart (one spans the next) form a group, named by its first path's place; libgit2 may
  // interleave the deltas of a group ("t", "t-x", "t/inside.txt").
  std::vector<std::size_t> group(paths.size());
  std::vector<std::string> others;
  std::unordered_map<std::string_view, std::size_t> owner;  // a path libgit2 compares -> its place in the piece
  std::size_t reach = 0;
  bool any = false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string below = paths[i];
    if (!below.ends_with('/')) below += '/';
    below.back() = '/' + 1;
    const auto end = std::lower_bound(paths.begin() + static_cast<std::ptrdiff_t>(i) + 1, paths.end(), below);
    const auto last_below = static_cast<std::size_t>(end - paths.begin()) - 1;
    const bool spanned = i > 0 && reach >= i;
    group[i] = spanned ? group[i - 1] : i;
    reach = std::max(reach, last_below);
    if (entries[i].eligible && !spanned && last_below == i) {
      struct stat st;
      if (::lstat((root + paths[i]).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxPlainFileBytes &&
          ((st.st_mode & S_IXUSR) != 0) == entries[i].executable) {
        plain[i] = 1;
        any = true;
        continue;
      }
    }
    others.push_back(paths[i]);
  }
  if (!any) return false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (plain[i] == 0) owner.emplace(paths[i], i);
  }

  DiffPtr diff;
  if (!others.empty()) {
    auto made = listed_diff(repo, index, options, others);
    if (!made) return false;
    diff = std::move(*made);
    if (renames && !find_similar(diff.get(), GIT_DIFF_FIND_RENAMES | GIT_DIFF_FIND_FOR_UNTRACKED)) return false;
  }
  // The listed path a delta of libgit2's diff comes from: its own, or a folder above it (a rename's new path).
  const auto owner_of = [&](const git_diff_delta* delta) -> std::optional<std::size_t> {
    const char* raw = record_path(delta);
    if (raw == nullptr) return std::nullopt;
    const std::string_view path(raw);
    if (auto found = owner.find(path); found != owner.end()) return found->second;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (auto found = owner.find(path.substr(0, slash)); found != owner.end()) return found->second;
      if (auto found = owner.find(path.substr(0, slash + 1)); found != owner.end()) return found->second;
    }
    return std::nullopt;
  };

  const std::size_t count = diff ? git_diff_num_deltas(diff.get()) : 0;
  // Every delta must come from a listed path, in the order of the paths' groups, for the files to fit between them.
  std::vector<std::size_t> owners(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto from = owner_of(git_diff_get_delta(diff.get(), i));
    if (!from || (i > 0 && group[*from] < owners[i - 1])) return false;
    owners[i] = group[*from];
  }

  CollectState state;
  state.text = &chunk.text;
  state.work_tree_repo = repo;
  std::size_t next = 0;
  enum class Step { go_on, stopped, redo };
  const auto print = [&](git_patch* raw) {
    const PatchPtr patch(raw);
    auto walked = walk_patch(patch.get(), state);
    if (!walked) {
      chunk.error = std::move(walked.error());
      return Step::stopped;
    }
    return Step::go_on;
  };
  // libgit2's deltas of the paths before place `limit`.
  const auto deltas_before = [&](std::size_t limit) {
    for (; next < count; ++next) {
      const git_diff_delta* delta = git_diff_get_delta(diff.get(), next);
      if (owners[next] >= limit) break;
      // What git_diff_print leaves out; untracked files are printed (their content is asked for).
      if (delta->status == GIT_DELTA_UNMODIFIED || delta->status == GIT_DELTA_IGNORED ||
          delta->status == GIT_DELTA_UNREADABLE) {
        continue;
      }
      git_patch* raw = nullptr;
      if (int rc = git_patch_from_diff(&raw, diff.get(), next); rc < 0) {
        chunk.error = failure(rc).error();
        return Step::stopped;
      }
      if (print(raw) == Step::stopped) return Step::stopped;
    }
    return Step::go_on;
  };
  const auto plain_file = [&](std::size_t i) {
    const std::string& path = paths[i];
    auto bytes = read_regular_file(root + path);
    if (!bytes) return Step::redo;
    RawObject blob;
    if (!read_raw(odb->get(), entries[i].id, blob) || blob.type != GIT_OBJECT_BLOB) {
      git_error_clear();
      return Step::redo;
    }
    const char* old_data = blob.data.data() != nullptr ? blob.data.data() : "";
    const std::size_t old_size = blob.data.size();
    if (blob.data == *bytes) {  // only its stat data changed
      ++chunk.stat_only_files;
      return Step::go_on;
    }
    git_patch* raw = nullptr;
    if (git_patch_from_buffers(&raw, old_data, old_size, path.c_str(), bytes->data(), bytes->size(), path.c_str(),
                               &options) < 0) {
      git_error_clear();
      return Step::redo;
    }
    return print(raw);
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (plain[i] == 0) continue;
    Step step = deltas_before(i);
    if (step == Step::go_on) step = plain_file(i);
    if (step == Step::stopped) return true;
    if (step == Step::redo) {
      chunk.text.clear();
      chunk.stat_only_files = 0;
      return false;
    }
  }
  if (deltas_before(paths.size()) == Step::stopped) return true;
  write_kept_record(state);
  return true;
}

// The text of an unstaged diff whose listed paths must be one diff, on this thread through the repository that
// loaded the index: its plain files compared from their bytes when content alone decides (make_plain_piece), else
// libgit2's diff of all the paths.
GitResult<std::string> one_piece_text(MadeDiff& made, WorkingDiffFindings* findings) {
  RUVO_ASSIGN_OR_RETURN(base, base_diff_options());
  const git_diff_options options = unstaged_options(*base);
  RUVO_ASSIGN_OR_RETURN(renames, rename_detection_enabled(made.repo.get(), "diff.renames"));
  if (content_alone_decides(made.repo.get(), made.index.get(), made.listed)) {
    const std::vector<PlainEntry> entries = plain_entries(made.index.get(), made.listed);
    Chunk chunk;
    if (make_plain_piece(made.repo.get(), made.index.get(), options, *renames, made.listed, entries, chunk)) {
      if (chunk.error) return std::unexpected(std::move(*chunk.error));
      if (findings != nullptr) findings->stat_only_files += chunk.stat_only_files;
      return "[" + chunk.text + "]";
    }
  }
  RUVO_ASSIGN_OR_RETURN(diff, listed_diff(made.repo.get(), made.index.get(), options, made.listed));
  RUVO_RETURN_IF_ERROR(find_unstaged_renames(made.repo.get(), diff->get(), false));
  return collect_diff_text(diff->get(), false, made.repo.get());
}

// The text of an unstaged diff whose listed paths cannot pair as renames, written by several threads: each compares
// the paths of its pieces through a repository of its own sharing the loaded index (read only), and the pieces are
// joined in order as they finish, so only the pieces in flight are held besides the answer. Byte for byte what
// collect_diff_text gives for the diff of all the paths at once: the first piece in order that stops decides. Paths
// that must be one diff go to one_piece_text.
GitResult<std::string> working_pieces_text(const std::string& repo_path, MadeDiff& made,
                                           const WorkingDiffTuning& tuning, const TextParts& parts,
                                           WorkingDiffFindings* findings) {
  if (made.one_piece) return one_piece_text(made, findings);
  unsigned threads =
      tuning.piece_threads != 0 ? tuning.piece_threads : std::min(4u, platform::usable_processors());
  const std::size_t count = made.listed.size();
  // Small pieces: what is held besides the answer is the pieces in flight, and a caller that takes parts holds
  // nothing else (6,000 paths on 4 threads: 23 paths a piece, 8 in flight at most).
  const std::size_t size =
      tuning.piece_paths != 0 ? tuning.piece_paths : std::max<std::size_t>(16, count / (std::size_t(threads) * 64));
  std::vector<std::span<std::string>> spans = plan_path_pieces(made.listed, size);
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, spans.size()));
  RUVO_ASSIGN_OR_RETURN(base, base_diff_options());
  const git_diff_options options = unstaged_options(*base);
  RUVO_ASSIGN_OR_RETURN(renames, rename_detection_enabled(made.repo.get(), "diff.renames"));
  std::vector<Chunk> chunks(spans.size());

  const bool plain = tuning.content_alone && content_alone_decides(made.repo.get(), made.index.get(), made.listed);
  const std::vector<PlainEntry> entries =
      plain ? plain_entries(made.index.get(), made.listed) : std::vector<PlainEntry>();

  const auto make_piece = [&](git_repository* repo, std::size_t i, Chunk& chunk) {
    if (plain) {
      const auto offset = static_cast<std::size_t>(spans[i].data() - made.listed.data());
      const std::span<const PlainEntry> own(entries.data() + offset, spans[i].size());
      if (make_plain_piece(repo, made.index.get(), options, *renames, spans[i], own, chunk)) return;
      chunk.error.reset();
    }
    auto diff = listed_diff(repo, made.index.get(), options, spans[i]);
    if (diff && *renames) {
      if (auto found = find_similar(diff->get(), GIT_DIFF_FIND_RENAMES | GIT_DIFF_FIND_FOR_UNTRACKED); !found) {
        chunk.error = std::move(found.error());
        return;
      }
    }
    if (!diff) {
      chunk.error = std::move(diff.error());
      return;
    }
    auto text = collect_diff_text(diff->get(), false, repo);
    if (!text) {
      chunk.error = std::move(text.error());
      return;
    }
    // Without its brackets, to be joined into the one array (in place: a piece can be megabytes).
    if (text->size() > 2) {
      text->pop_back();
      text->erase(0, 1);
      chunk.text = std::move(*text);
    }
  };
  // Every worker's repository takes the one loaded index, from the worker's thread: libgit2 swaps an index's owner
  // and counts its references atomically, and a diff only reads the index (its entries were sorted when the paths
  // were found, before any worker started). `made` keeps its own reference until every worker has ended, so the
  // index outlives each repository that lets it go.
  const auto start = [&]() -> GitResult<PieceWriter> {
    RUVO_ASSIGN_OR_RETURN(own, open_repo(repo_path));
    if (int rc = git_repository_set_index(own->get(), made.index.get()); rc < 0) return failure(rc);
    auto held = std::make_shared<RepositoryPtr>(std::move(*own));
    return PieceWriter([held, &make_piece](std::size_t i, Chunk& chunk) { make_piece(held->get(), i, chunk); });
  };
  const auto progress = [&](std::size_t i) { return std::pair{i, chunks.size()}; };
  RUVO_ASSIGN_OR_RETURN(joined, join_pieces_in_order(chunks, threads, start, progress, parts));
  if (joined->start_error) return std::unexpected(std::move(*joined->start_error));
  if (findings != nullptr) {
    for (const Chunk& chunk : chunks) findings->stat_only_files += chunk.stat_only_files;
  }
  return std::move(joined->text);
}

GitResult<std::string> tree_diff_text(const std::string& repo_path, GitResult<MadeDiff>&& made,
                                      const DiffTuning& tuning, const TextParts& parts) {
  if (!made) return std::unexpected(std::move(made.error()));
  return collect_tree_diff_text(repo_path, *made, tuning, parts);
}

}  // namespace

GitResult<std::vector<DiffFile>> get_working_diff(const std::string& repo_path, const std::optional<std::string>& pathspec,
                                                  bool staged, const WorkingDiffTuning& tuning) {
  return collected(made_working_diff(repo_path, pathspec, staged, {}, tuning, false), staged, collect_diff_files);
}

GitResult<std::string> get_working_diff_text(const std::string& repo_path, const std::optional<std::string>& pathspec,
                                             bool staged, const BeforeIndexRead& before,
                                             const WorkingDiffTuning& tuning, const TextParts& parts,
                                             WorkingDiffFindings* findings) {
  auto made = made_working_diff(repo_path, pathspec, staged, before, tuning, true);
  if (made && !made->diff) return working_pieces_text(repo_path, *made, tuning, parts, findings);
  return collected(std::move(made), staged, collect_diff_text);
}

GitResult<std::vector<DiffFile>> get_diff(const std::string& repo_path, const std::string& from, const std::string& to) {
  return collected(make_commit_diff(repo_path, from, to), false, collect_diff_files);
}

GitResult<std::string> get_diff_text(const std::string& repo_path, const std::string& from, const std::string& to,
                                     const DiffTuning& tuning, const TextParts& parts) {
  return tree_diff_text(repo_path, make_commit_diff(repo_path, from, to), tuning, parts);
}

GitResult<std::vector<DiffFile>> get_ref_diff(const std::string& repo_path, const std::string& from_ref,
                                              const std::string& to_ref) {
  return collected(make_ref_diff(repo_path, from_ref, to_ref), false, collect_diff_files);
}

GitResult<std::string> get_ref_diff_text(const std::string& repo_path, const std::string& from_ref,
                                         const std::string& to_ref, const DiffTuning& tuning,
                                         const TextParts& parts) {
  return tree_diff_text(repo_path, make_ref_diff(repo_path, from_ref, to_ref), tuning, parts);
}

}  // namespace ruvo::git
