#pragma once
// Reader of `git blame --porcelain` output: one group header per run of lines from one commit
// ("<id> <original line> <final line> <lines in group>", later lines of the group "<id> <original> <final>"), the
// commit's details (author, author-mail, author-time, author-tz, committer*, summary, previous, boundary, filename)
// only where the commit first appears (filename again on every group of a commit seen under several paths), and each
// line's bytes after a TAB.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ruvo::git {

struct PorcelainCommit {
  std::string id;  // 40 lower-case hex digits
  std::string author;
  std::string author_mail;  // with its angle brackets, as git writes it
  std::int64_t author_time = 0;
  std::string author_tz;
  std::string summary;
  std::string previous;  // "<id> <path>" of the parent's version, empty for a root or boundary commit
  bool boundary = false;
};

// One line of the blamed file. The views point into the text that was read.
struct PorcelainLine {
  std::size_t commit = 0;  // index into BlamePorcelain::commits
  std::uint64_t original_line = 0;
  std::uint64_t final_line = 0;
  std::string_view filename;  // the path in that commit, as git writes it (C-quoted when unusual)
  std::string_view content;   // without the LF that ends it
};

struct BlamePorcelain {
  std::vector<PorcelainCommit> commits;  // in order of first appearance
  std::vector<PorcelainLine> lines;      // in output order (final line order for --porcelain)
};

// Fails with a sentence naming the first line that is not what git writes.
Result<BlamePorcelain, std::string> parse_blame_porcelain(std::string_view text);

}  // namespace ruvo::git
