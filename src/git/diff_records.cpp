#include "git/diff_records.hpp"

#include <fmt/core.h>

namespace ruvo::git {

std::string hunk_header(std::uint32_t old_start, std::uint32_t old_lines, std::uint32_t new_start,
                        std::uint32_t new_lines) {
  return fmt::format("@@ -{},{} +{},{} @@", old_start, old_lines, new_start, new_lines);
}

namespace {

Json optional_number(const std::optional<std::uint32_t>& value) { return value ? Json(*value) : Json(nullptr); }

// Reads the members of one record in declared order. A member of the wrong type is reported at once; a missing
// required member only after every present one was checked, like the page's other argument records.
class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object) {}

  template <typename T>
  void required(const char* key, T& into) {
    if (error_) return;
    auto it = object_.find(key);
    if (it == object_.end()) {
      if (!missing_) missing_ = key;
      return;
    }
    assign(commands::ArgReader<T>::read(*it), into);
  }

  // Absent keeps the default; present must have the member's type (null included).
  template <typename T>
  void defaulted(const char* key, T& into) {
    if (error_) return;
    auto it = object_.find(key);
    if (it == object_.end()) return;
    assign(commands::ArgReader<T>::read(*it), into);
  }

  std::expected<void, std::string> finish() const {
    if (error_) return std::unexpected(*error_);
    if (missing_) return std::unexpected(fmt::format("missing field `{}`", missing_));
    return {};
  }

 private:
  template <typename T>
  void assign(std::expected<T, std::string>&& read, T& into) {
    if (read) {
      into = std::move(*read);
    } else {
      error_ = std::move(read.error());
    }
  }

  const Json& object_;
  const char* missing_ = nullptr;
  std::optional<std::string> error_;
};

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

std::expected<DiffLine, std::string> read_diff_line(const Json& value) {
  if (!value.is_object()) return std::unexpected(commands::invalid_type(value, "struct DiffLine"));
  DiffLine line;
  FieldReader fields(value);
  fields.required("line_type", line.line_type);
  fields.required("content", line.content);
  fields.defaulted("old_line_number", line.old_line_number);
  fields.defaulted("new_line_number", line.new_line_number);
  fields.defaulted("staged", line.staged);
  if (auto done = fields.finish(); !done) return std::unexpected(done.error());
  return line;
}

std::expected<DiffHunk, std::string> read_diff_hunk(const Json& value) {
  if (!value.is_object()) return std::unexpected(commands::invalid_type(value, "struct DiffHunk"));
  DiffHunk hunk;
  FieldReader fields(value);
  fields.required("old_start", hunk.old_start);
  fields.required("old_lines", hunk.old_lines);
  fields.required("new_start", hunk.new_start);
  fields.required("new_lines", hunk.new_lines);
  fields.defaulted("is_new_file", hunk.is_new_file);
  fields.defaulted("is_deleted_file", hunk.is_deleted_file);
  fields.defaulted("has_no_newline_marker", hunk.has_no_newline_marker);
  fields.required("header", hunk.header);
  fields.required("lines", hunk.lines);
  if (auto done = fields.finish(); !done) return std::unexpected(done.error());
  return hunk;
}

}  // namespace ruvo::git
