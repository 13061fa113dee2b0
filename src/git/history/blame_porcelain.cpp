/*
 * Turns the text of `git blame --porcelain` into a list of commits and a list of blamed lines that
 * refer to them by index. The parser walks the text once and is in one of two states: it expects a
 * header, or it holds a pending line whose details and TAB-prefixed content are still to come.
 * Details go to the pending line's commit, so lines that share a commit share one entry.
 * Unreadable input ends the parse with an error that gives the number of the output line, counted
 * from 1.
 */
#include "git/history/blame_porcelain.hpp"

#include <charconv>
#include <optional>
#include <unordered_map>

#include <fmt/core.h>

namespace ruvo::git {

namespace {

constexpr std::size_t kIdDigits = 40;

// The whole text must be the number: "12x" stops early and is refused, as are "", a leading "+" or
// space, and a value too large for Int. A minus sign passes only for signed types.
template <typename Int>
std::optional<Int> parse_number(std::string_view text) {
  Int value{};
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end || text.empty()) return std::nullopt;
  return value;
}

// Upper-case digits and abbreviated ids are refused, so equal commits have equal text and can be
// matched by comparing strings.
bool is_commit_id(std::string_view text) {
  if (text.size() != kIdDigits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct GroupHeader {
  std::string_view id;
  std::uint64_t original_line = 0;
  std::uint64_t final_line = 0;
  bool starts_group = false;  // the first line of a group also gives the group's length
};

// "<id> <original> <final>" with " <count>" on a group's first line.
std::optional<GroupHeader> parse_header(std::string_view line) {
  GroupHeader header;
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // Stopping at a fifth field is enough to know that the line has too many. Two spaces in a row or
  // a trailing space give an empty field, which the checks below refuse.
  while (fields.size() < 5) {
    const std::size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (fields.size() < 3 || fields.size() > 4 || !is_commit_id(fields[0])) return std::nullopt;
  header.id = fields[0];
  const auto original = parse_number<std::uint64_t>(fields[1]);
  const auto final_line = parse_number<std::uint64_t>(fields[2]);
  // Lines count from 1, so a 0 cannot come from a valid header; get_blame uses the final line
  // directly as an index into a table whose slot 0 stays empty.
  if (!original || !final_line || *original == 0 || *final_line == 0) return std::nullopt;
  if (fields.size() == 4 && !parse_number<std::uint64_t>(fields[3])) return std::nullopt;
  header.original_line = *original;
  header.final_line = *final_line;
  header.starts_group = fields.size() == 4;
  return header;
}

// The key and value of a details line ("summary Fix it" → "summary", "Fix it"; "boundary" → "boundary", "").
std::pair<std::string_view, std::string_view> split_detail(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

}  // namespace

// Empty text is a success without commits or lines.
Result<BlamePorcelain, std::string> parse_blame_porcelain(std::string_view text) {
  BlamePorcelain out;
  std::unordered_map<std::string_view, std::size_t> commit_index;  // keys view `text`
  std::vector<std::string_view> commit_filename;                    // the last path each commit was named under
  auto unexpected_line = [](std::uint64_t number) {
    return std::unexpected(fmt::format("Git's blame output could not be read (line {})", number));
  };

  std::optional<PorcelainLine> pending;  // header read, its TAB line not yet
  std::uint64_t line_number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    const std::string_view line = text.substr(pos, stop - pos);
    // After a last line without an LF this is one past the end, which ends the loop; a final LF
    // adds no empty line.
    pos = stop + 1;
    ++line_number;

    if (!pending) {
      const auto header = parse_header(line);
      if (!header) return unexpected_line(line_number);
      // The index offered is the one the next push_back will fill: with two commits known, a new
      // id gets 2, while a known id keeps its own. commit_filename grows in step, so one index
      // serves both vectors.
      auto [found, inserted] = commit_index.try_emplace(header->id, out.commits.size());
      if (inserted) {
        out.commits.push_back(PorcelainCommit{.id = std::string(header->id)});
        commit_filename.emplace_back();
      }
      pending = PorcelainLine{.commit = found->second,
                              .original_line = header->original_line,
                              .final_line = header->final_line};
      continue;
    }
    // Tested before the details, so file content such as "author x" behind its TAB is never taken
    // for a key.
    if (!line.empty() && line.front() == '\t') {
      // A line whose block names no file takes the last path given for its commit.
      pending->filename = commit_filename[pending->commit];
      pending->content = line.substr(1);
      out.lines.push_back(*pending);
      pending.reset();
      continue;
    }
    // The reference stays valid for this pass, since commits are added only while reading a
    // header.
    PorcelainCommit& commit = out.commits[pending->commit];
    const auto [key, value] = split_detail(line);
    if (key == "author") {
      commit.author = std::string(value);
    } else if (key == "author-mail") {
      commit.author_mail = std::string(value);
    } else if (key == "author-time") {
      // Signed, so that times before 1970 are read too.
      const auto time = parse_number<std::int64_t>(value);
      if (!time) return unexpected_line(line_number);
      commit.author_time = *time;
    } else if (key == "author-tz") {
      commit.author_tz = std::string(value);
    } else if (key == "summary") {
      commit.summary = std::string(value);
    } else if (key == "previous") {
      commit.previous = std::string(value);
    } else if (key == "boundary") {
      commit.boundary = true;
    } else if (key == "filename") {
      // Kept per commit and copied to the line only at its TAB line, because the filename arrives
      // after the header.
      commit_filename[pending->commit] = value;
    } else if (key.empty()) {
      // An empty line, or one that starts with a space, is no detail; unknown keys with a name are
      // passed over.
      return unexpected_line(line_number);
    }
    // committer, committer-mail, committer-time, committer-tz and keys of later versions are not needed here.
  }
  // The text ended between a header and its content, as cut-off output would.
  if (pending) return unexpected_line(line_number);
  return out;
}

}  // namespace ruvo::git
