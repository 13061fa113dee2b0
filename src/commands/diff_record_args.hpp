#pragma once
// Reading the diff records the page sends back for hunk and line staging or discarding. Errors use the wording of
// the dispatcher's argument messages ("missing field `header`", "invalid value: integer `-1`, expected u32");
// unknown keys are ignored.
#include <expected>
#include <string>

#include "commands/args.hpp"
#include "git/diff/diff_records.hpp"
#include "json.hpp"

namespace ruvo::commands {

std::expected<git::DiffLine, std::string> read_diff_line(const Json& value);
std::expected<git::DiffHunk, std::string> read_diff_hunk(const Json& value);

template <>
struct ArgReader<git::DiffLine> {
  static std::expected<git::DiffLine, std::string> read(const Json& v) { return read_diff_line(v); }
};

template <>
struct ArgReader<git::DiffHunk> {
  static std::expected<git::DiffHunk, std::string> read(const Json& v) { return read_diff_hunk(v); }
};

}  // namespace ruvo::commands
