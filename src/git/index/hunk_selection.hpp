#pragma once
// The pure text operations behind staging, unstaging and discarding single hunks and lines. Each takes the full text
// of one version of a file and one hunk as the page received it, and answers the full new text of that version, or
// the sentence that says where the text no longer matches the hunk. Nothing here touches a file or a repository.
//
// apply: carries chosen changes of a hunk from its old side into a text that holds the old side (staging).
// remove: takes chosen changes back out of a text that holds the new side (unstaging, discarding).
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/diff/diff_records.hpp"
#include "git/git_error.hpp"
#include "base/result.hpp"

namespace ruvo::git {

// Chosen positions in a hunk's `lines`, counted from 0. None selects every line; an empty list selects none.
// Repeated positions count once and positions past the end select nothing; only "add" and "del" lines are affected.
using LineSelection = std::optional<std::vector<std::size_t>>;

enum class HunkDirection { apply, remove };

ruvo::Result<std::string, std::string> apply_hunk_selection(std::string_view text, const DiffHunk& hunk,
                                                             const LineSelection& selection);
ruvo::Result<std::string, std::string> remove_hunk_selection(std::string_view text, const DiffHunk& hunk,
                                                              const LineSelection& selection);

// The operations cannot reproduce a text whose lines end in different ways (or in a bare CR); callers refuse such
// texts before they hand them over.
inline constexpr const char* kMixedLineEndingsSentence =
    "Partial line operations are unavailable for mixed or bare-CR line endings; use whole-file Stage, Unstage, or "
    "Discard instead";
GitResult<void> reject_mixed_line_endings(std::string_view text);

// Lines joined with `ending`, plus one more `ending` when `final_terminator` is set; no lines give the empty text.
std::string join_text_lines(const std::vector<std::string_view>& lines, std::string_view ending, bool final_terminator);

// Whether the last line that survives in `direction` ends with a terminator; none when no line survives.
// Kept lines: apply keeps context, selected "add" and unselected "del" lines; remove keeps context, unselected "add"
// and selected "del" lines.
std::optional<bool> last_kept_line_newline(const std::vector<DiffLine>& lines, const LineSelection& selection,
                                           HunkDirection direction);

}  // namespace ruvo::git
