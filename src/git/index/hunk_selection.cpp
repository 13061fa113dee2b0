#include "git/index/hunk_selection.hpp"
#include "base/result.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include <fmt/core.h>

namespace ruvo::git {
namespace {

enum class Kind { context, add, del, other };

Kind kind_of(const DiffLine& line) {
  if (line.line_type == "context") return Kind::context;
  if (line.line_type == "add") return Kind::add;
  if (line.line_type == "del") return Kind::del;
  return Kind::other;
}

// Membership test for a selection; built once per operation so each hunk line costs one lookup.
class Chosen {
 public:
  explicit Chosen(const LineSelection& selection) {
    if (selection) {
      all_ = false;
      positions_.insert(selection->begin(), selection->end());
    }
  }
  bool operator()(std::size_t position) const { return all_ || positions_.contains(position); }

 private:
  bool all_ = true;
  std::unordered_set<std::size_t> positions_;
};

// A hunk line's content less one terminator (CR LF, LF or CR).
std::string_view stripped(std::string_view content) {
  if (content.ends_with("\r\n")) return content.substr(0, content.size() - 2);
  if (content.ends_with('\n') || content.ends_with('\r')) return content.substr(0, content.size() - 1);
  return content;
}

bool has_terminator(std::string_view content) { return content.ends_with('\n') || content.ends_with('\r'); }

// Lines cut at LF, each without its LF and one CR before it; a final LF does not start another line.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = newline;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = newline + 1;
  }
  return lines;
}

// The ending a hunk's own lines use, for texts that offer none.
std::string_view hunk_line_ending(const DiffHunk& hunk) {
  const bool crlf = std::any_of(hunk.lines.begin(), hunk.lines.end(),
                                [](const DiffLine& line) { return line.content.ends_with("\r\n"); });
  return crlf ? "\r\n" : "\n";
}

bool is_kept(Kind kind, bool chosen, HunkDirection direction) {
  switch (kind) {
    case Kind::context: return true;
    case Kind::add: return direction == HunkDirection::apply ? chosen : !chosen;
    case Kind::del: return direction == HunkDirection::apply ? !chosen : chosen;
    case Kind::other: return false;
  }
  return false;
}

std::optional<bool> last_kept(const std::vector<DiffLine>& lines, const Chosen& chosen, HunkDirection direction) {
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (is_kept(kind_of(lines[i]), chosen(i), direction)) return has_terminator(lines[i].content);
  }
  return std::nullopt;
}

// Texts rebuilt from the hunk alone (new or deleted files): the chosen lines of one kind, in hunk order.
std::string lines_of_kind(const DiffHunk& hunk, Kind kind, const std::function<bool(std::size_t)>& take) {
  std::vector<std::string_view> out;
  std::optional<bool> final_terminator;
  for (std::size_t i = 0; i < hunk.lines.size(); ++i) {
    const auto& line = hunk.lines[i];
    if (kind_of(line) != kind || !take(i)) continue;
    out.push_back(stripped(line.content));
    final_terminator = has_terminator(line.content);
  }
  return join_text_lines(out, hunk_line_ending(hunk), final_terminator.value_or(false));
}

struct Messages {
  const char* beyond_end;
  const char* mismatch;
};

constexpr Messages kApplyMessages{
    "Hunk applies beyond end of file (expected line {}, file has {} lines).",
    "Content mismatch at line {}. Expected '{}', found '{}'. The file may have changed since the diff was generated."};
constexpr Messages kRemoveMessages{"Hunk removal goes beyond end of file (expected line {}, file has {} lines).",
                                   "Content mismatch at line {} while removing hunk. Expected '{}', found '{}'."};

// The walk shared by both directions over a text that holds the hunk's old side (apply) or new side (remove).
ruvo::Result<std::string, std::string> walk(std::string_view text, const DiffHunk& hunk, const Chosen& chosen,
                                             HunkDirection direction) {
  const bool applying = direction == HunkDirection::apply;
  const Messages& messages = applying ? kApplyMessages : kRemoveMessages;
  // Lines the text holds (checked against it) and lines the hunk brings in (inserted when chosen).
  const Kind present = applying ? Kind::del : Kind::add;
  const Kind brought = applying ? Kind::add : Kind::del;

  const auto lines = text_lines(text);
  const std::uint32_t first = applying ? hunk.old_start : hunk.new_start;
  const std::size_t start = first == 0 ? 0 : std::size_t{first} - 1;

  std::vector<std::string_view> result(lines.begin(), lines.begin() + std::min(start, lines.size()));
  std::size_t cursor = start;

  auto check = [&](const DiffLine& line) -> ruvo::Result<void, std::string> {
    if (cursor >= lines.size()) {
      return std::unexpected(fmt::format(fmt::runtime(messages.beyond_end), cursor + 1, lines.size()));
    }
    if (lines[cursor] != stripped(line.content)) {
      return std::unexpected(fmt::format(fmt::runtime(messages.mismatch), cursor + 1, line.content, lines[cursor]));
    }
    return {};
  };

  for (std::size_t i = 0; i < hunk.lines.size(); ++i) {
    const auto& line = hunk.lines[i];
    const Kind kind = kind_of(line);
    if (kind == Kind::context) {
      RUVO_RETURN_IF_ERROR(check(line));
      result.push_back(lines[cursor++]);
    } else if (kind == brought) {
      if (chosen(i)) result.push_back(stripped(line.content));
    } else if (kind == present) {
      // Checked whether chosen or not, so a stale hunk is refused even where the chosen lines would fit.
      RUVO_RETURN_IF_ERROR(check(line));
      if (!chosen(i)) result.push_back(lines[cursor]);
      ++cursor;
    } else if (cursor < lines.size() && lines[cursor] == stripped(line.content)) {
      result.push_back(lines[cursor++]);
    }
  }
  // Only reachable when the start lies past the end and no line was checked.
  if (cursor > lines.size()) {
    return std::unexpected(fmt::format(fmt::runtime(messages.beyond_end), start + 1, lines.size()));
  }
  result.insert(result.end(), lines.begin() + cursor, lines.end());

  const std::optional<bool> kept = last_kept(hunk.lines, chosen, direction);
  bool final_terminator;
  if (text.empty()) {
    // Nothing in the text to copy the ending from: the surviving hunk lines decide, so a whole hunk carried into an
    // empty text ends exactly as its last line does.
    final_terminator = kept.value_or(false);
  } else if (hunk.has_no_newline_marker && kept) {
    final_terminator = *kept;
  } else {
    final_terminator = text.back() == '\n';
  }
  std::string_view ending = hunk_line_ending(hunk);
  if (!text.empty()) ending = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  return join_text_lines(result, ending, final_terminator);
}

}  // namespace

ruvo::Result<std::string, std::string> apply_hunk_selection(std::string_view text, const DiffHunk& hunk,
                                                             const LineSelection& selection) {
  const Chosen chosen(selection);
  if (hunk.is_new_file) return lines_of_kind(hunk, Kind::add, [&](std::size_t i) { return chosen(i); });
  return walk(text, hunk, chosen, HunkDirection::apply);
}

ruvo::Result<std::string, std::string> remove_hunk_selection(std::string_view text, const DiffHunk& hunk,
                                                              const LineSelection& selection) {
  const Chosen chosen(selection);
  if (hunk.is_deleted_file) return lines_of_kind(hunk, Kind::del, [&](std::size_t i) { return chosen(i); });
  if (hunk.is_new_file) {
    // Removing everything leaves nothing; otherwise the added lines that were not chosen stay.
    if (!selection) return std::string();
    return lines_of_kind(hunk, Kind::add, [&](std::size_t i) { return !chosen(i); });
  }
  return walk(text, hunk, chosen, HunkDirection::remove);
}

GitResult<void> reject_mixed_line_endings(std::string_view text) {
  bool crlf = false;
  bool bare_lf = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      const bool paired = i + 1 < text.size() && text[i + 1] == '\n';
      if (!paired) return std::unexpected(GitError::plain(kMixedLineEndingsSentence));
    } else if (text[i] == '\n') {
      if (i > 0 && text[i - 1] == '\r') {
        crlf = true;
      } else {
        bare_lf = true;
      }
    }
  }
  if (crlf && bare_lf) return std::unexpected(GitError::plain(kMixedLineEndingsSentence));
  return {};
}

std::string join_text_lines(const std::vector<std::string_view>& lines, std::string_view ending,
                            bool final_terminator) {
  std::string out;
  if (lines.empty()) return out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ending;
    out += lines[i];
  }
  if (final_terminator) out += ending;
  return out;
}

std::optional<bool> last_kept_line_newline(const std::vector<DiffLine>& lines, const LineSelection& selection,
                                           HunkDirection direction) {
  return last_kept(lines, Chosen(selection), direction);
}

}  // namespace ruvo::git
