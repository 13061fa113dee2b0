#pragma once
// Shared by the hunk staging tests: the hunks of one file as the working-tree diff hands them to the page.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "git/diff/diff.hpp"
#include "git/diff/diff_records.hpp"

namespace ruvo::git::hunk_testing {

// The hunks of `path` in the staged (HEAD to index) or unstaged (index to work tree, untracked content included)
// working-tree diff, as the page receives them.
inline std::vector<DiffHunk> working_hunks(const std::string& workdir, const std::string& path, bool staged) {
  auto files = get_working_diff(workdir, path, staged);
  EXPECT_TRUE(files.has_value()) << files.error().display();
  std::vector<DiffHunk> hunks;
  if (!files) return hunks;
  for (const auto& file : *files) {
    EXPECT_FALSE(file.preview_truncated) << file.path;
    hunks.insert(hunks.end(), file.hunks.begin(), file.hunks.end());
  }
  return hunks;
}

// Position of the first "add" or "del" line of a hunk whose content is `content`, or the first changed line.
inline std::optional<size_t> changed_line(const DiffHunk& hunk, const std::optional<std::string>& content = {}) {
  for (size_t i = 0; i < hunk.lines.size(); ++i) {
    const auto& line = hunk.lines[i];
    if (line.line_type != "add" && line.line_type != "del") continue;
    if (!content || line.content == *content) return i;
  }
  return std::nullopt;
}

}  // namespace ruvo::git::hunk_testing
