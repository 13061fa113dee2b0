#pragma once
// Blame: for every line of one file as it is in a commit (HEAD's by default), the commit in which that line last
// changed, with that commit's author. The `git` program computes the blame (`git blame --porcelain`); libgit2 checks
// the commit and the path first, reads the lines from the commit's blob and the authors from the commits.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "git/git_error.hpp"
#include "base/json.hpp"

namespace ruvo::git {

struct BlameLine {
  std::uint64_t line_number = 0;  // counted from 1
  std::string content;            // without its line end (LF and one CR before it)
  std::string commit_hash;        // 40 lower-case hex digits
  std::string author;             // "Unknown" when not UTF-8
  std::string email;              // "" when not UTF-8
  std::int64_t timestamp = 0;     // seconds since the epoch
};

Json to_json(const BlameLine& line);
// The whole answer, written in one pass (the page asks for files of many thousand lines).
Json to_json(const std::vector<BlameLine>& lines);

// Blames `git_path` (normal components joined with "/", already validated) as of `commit_hash` (a full hexadecimal
// id, never resolved as a revision) or HEAD. Lines without a blame hunk or without a signature get no record; the
// others keep their own line numbers.
GitResult<std::vector<BlameLine>> get_blame(const std::string& repo_path, const std::string& git_path,
                                            const std::optional<std::string>& commit_hash);

// The lines of a text: each ends at an LF, which is removed with one CR directly before it; a last line without an
// LF counts, a final LF adds no empty line, and an empty text has none.
std::vector<std::string_view> split_blame_lines(std::string_view text);

}  // namespace ruvo::git
