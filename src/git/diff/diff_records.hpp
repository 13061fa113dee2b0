#pragma once
// The records in which diffs reach the page, and in which the page sends single hunks back for hunk and line
// staging or discarding. What the collector writes into a hunk is what those operations compare with the files, so
// the JSON form is a contract in both directions (the page's records are read in commands/diff_record_args.hpp).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace ruvo::git {

struct DiffLine {
  std::string line_type;  // "add", "del" or "context"
  std::string content;    // exactly as libgit2 delivers it, line ending included
  std::optional<std::uint32_t> old_line_number;
  std::optional<std::uint32_t> new_line_number;
  bool staged = false;

  bool operator==(const DiffLine&) const = default;
};

struct DiffHunk {
  std::uint32_t old_start = 0;
  std::uint32_t old_lines = 0;
  std::uint32_t new_start = 0;
  std::uint32_t new_lines = 0;
  bool is_new_file = false;
  bool is_deleted_file = false;
  bool has_no_newline_marker = false;
  std::string header;  // "@@ -a,b +c,d @@", nothing after the closing "@@"
  std::vector<DiffLine> lines;

  bool operator==(const DiffHunk&) const = default;
};

// The hunk's fields as the page receives them and sends them back, in this order and with these keys: the one list
// that the JSON value, the JSON text and the reader of the page's hunks (commands/diff_record_args.cpp) all follow.
// Calls `visit(key, member, required)` for each field, `lines` last; `hunk` is a DiffHunk, const or not.
template <typename Hunk, typename Visit>
void for_each_hunk_field(Hunk& hunk, Visit&& visit) {
  visit("old_start", hunk.old_start, true);
  visit("old_lines", hunk.old_lines, true);
  visit("new_start", hunk.new_start, true);
  visit("new_lines", hunk.new_lines, true);
  visit("is_new_file", hunk.is_new_file, false);
  visit("is_deleted_file", hunk.is_deleted_file, false);
  visit("has_no_newline_marker", hunk.has_no_newline_marker, false);
  visit("header", hunk.header, true);
  visit("lines", hunk.lines, true);
}

struct DiffFile {
  std::string path;
  std::optional<std::string> old_path;  // the source of a rename only
  std::string status;
  std::vector<DiffHunk> hunks;
  bool is_binary = false;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool preview_truncated = false;

  bool operator==(const DiffFile&) const = default;
};

// "@@ -{old_start},{old_lines} +{new_start},{new_lines} @@": both counts are always written.
std::string hunk_header(std::uint32_t old_start, std::uint32_t old_lines, std::uint32_t new_start,
                        std::uint32_t new_lines);

// Writers: fields in declared order, absent optionals as null.
Json to_json(const DiffLine& line);
Json to_json(const DiffHunk& hunk);
Json to_json(const DiffFile& file);
Json to_json(const std::vector<DiffFile>& files);
// The same, giving the records up: their texts move into the JSON value instead of being copied.
Json to_json(std::vector<DiffFile>&& files);

// The JSON text of `files` appended to `out`, exactly what `page_json_text(to_json(files))` gives (the way the window
// hands an answer to the page), written straight from the records without building the JSON value: a diff answer holds about one JSON object per changed line, and building,
// writing and freeing that tree costs more than the diff itself (the diff commands answer this text).
void append_json_text(std::string& out, const std::vector<DiffFile>& files);
// One element of that list: the JSON text of `file`.
void append_json_text(std::string& out, const DiffFile& file);

}  // namespace ruvo::git
