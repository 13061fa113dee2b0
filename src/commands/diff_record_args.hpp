#pragma once
// Reading the diff records the page sends back for hunk and line staging or discarding. Errors use the wording of
// the dispatcher's argument messages ("missing field `header`", "invalid value: integer `-1`, expected u32");
// unknown keys are ignored.
#include <expected>
#include <string>

#include "commands/args.hpp"
#include "git/diff/diff_records.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace ruvo::commands {

ruvo::Result<git::DiffLine, std::string> read_diff_line(const Json& value);
ruvo::Result<git::DiffHunk, std::string> read_diff_hunk(const Json& value);

template <>
struct ArgReader<git::DiffLine> {
  static ruvo::Result<git::DiffLine, std::string> read(const Json& v) { return read_diff_line(v); }
};

template <>
struct ArgReader<git::DiffHunk> {
  static ruvo::Result<git::DiffHunk, std::string> read(const Json& v) { return read_diff_hunk(v); }
};

}  // namespace ruvo::commands
