/*
 * Turns diff results into JSON from the outside in: the list overload calls the file overload,
 * which calls the hunk overload, which calls the line overload. Each level writes its own keys and
 * nests what the level below returns. An absent optional value becomes an explicit null, so its
 * key is present either way.
 */
#include "git/diff_records.hpp"

#include <fmt/core.h>

namespace ruvo::git {

// Both counts are written even when they are 1: (3, 1, 3, 2) gives "@@ -3,1 +3,2 @@".
std::string hunk_header(std::uint32_t old_start, std::uint32_t old_lines, std::uint32_t new_start,
                        std::uint32_t new_lines) {
  return fmt::format("@@ -{},{} +{},{} @@", old_start, old_lines, new_start, new_lines);
}

namespace {

Json optional_number(const std::optional<std::uint32_t>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json to_json(const DiffLine& line) {
  Json out = Json::object();
  out["line_type"] = line.line_type;
  out["content"] = line.content;
  out["old_line_number"] = optional_number(line.old_line_number);
  out["new_line_number"] = optional_number(line.new_line_number);
  out["staged"] = line.staged;
  return out;
}

Json to_json(const DiffHunk& hunk) {
  Json out = Json::object();
  out["old_start"] = hunk.old_start;
  out["old_lines"] = hunk.old_lines;
  out["new_start"] = hunk.new_start;
  out["new_lines"] = hunk.new_lines;
  out["is_new_file"] = hunk.is_new_file;
  out["is_deleted_file"] = hunk.is_deleted_file;
  out["has_no_newline_marker"] = hunk.has_no_newline_marker;
  out["header"] = hunk.header;
  // Starts as an array so that a hunk without lines gives "[]", where a default Json would give
  // null.
  Json lines = Json::array();
  for (const auto& line : hunk.lines) lines.push_back(to_json(line));
  out["lines"] = std::move(lines);
  return out;
}

Json to_json(const DiffFile& file) {
  Json out = Json::object();
  out["path"] = file.path;
  out["old_path"] = file.old_path ? Json(*file.old_path) : Json(nullptr);
  out["status"] = file.status;
  Json hunks = Json::array();
  for (const auto& hunk : file.hunks) hunks.push_back(to_json(hunk));
  out["hunks"] = std::move(hunks);
  out["is_binary"] = file.is_binary;
  out["additions"] = file.additions;
  out["deletions"] = file.deletions;
  out["preview_truncated"] = file.preview_truncated;
  return out;
}

Json to_json(const std::vector<DiffFile>& files) {
  Json out = Json::array();
  for (const auto& file : files) out.push_back(to_json(file));
  return out;
}

}  // namespace ruvo::git
