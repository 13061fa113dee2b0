#pragma once
// Shared by the hunk staging tests: the hunks of one file as the working-tree diff hands them to the page, and the
// index as git itself reports it.
#include <git2.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "git/diff_records.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "support/test_env.hpp"

namespace ruvo::git::hunk_testing {

// The hunks of `path` in the staged (HEAD to index) or unstaged (index to work tree, untracked content included)
// diff, built the way the diff records are: content with its terminator, the marker for a line without one, the
// new/deleted flags from the delta's status, and `staged` on the changed lines.
inline std::vector<DiffHunk> working_hunks(const std::string& workdir, const std::string& path, bool staged) {
  auto repo = open_repo(workdir);
  EXPECT_TRUE(repo.has_value());
  if (!repo) return {};
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  char* spec[] = {const_cast<char*>(path.c_str())};
  options.pathspec = {spec, 1};
  git_diff* raw_diff = nullptr;
  if (staged) {
    git_tree* raw_tree = nullptr;
    git_object* head = nullptr;
    if (git_revparse_single(&head, repo->get(), "HEAD^{tree}") == 0) raw_tree = reinterpret_cast<git_tree*>(head);
    TreePtr tree(raw_tree);
    EXPECT_EQ(git_diff_tree_to_index(&raw_diff, repo->get(), tree.get(), nullptr, &options), 0);
  } else {
    options.flags |= GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
    EXPECT_EQ(git_diff_index_to_workdir(&raw_diff, repo->get(), nullptr, &options), 0);
  }
  DiffPtr diff(raw_diff);
  std::vector<DiffHunk> hunks;
  for (size_t d = 0; d < git_diff_num_deltas(diff.get()); ++d) {
    git_patch* raw_patch = nullptr;
    EXPECT_EQ(git_patch_from_diff(&raw_patch, diff.get(), d), 0);
    PatchPtr patch(raw_patch);
    if (!patch) continue;
    const auto status = git_patch_get_delta(patch.get())->status;
    for (size_t h = 0; h < git_patch_num_hunks(patch.get()); ++h) {
      const git_diff_hunk* raw_hunk = nullptr;
      size_t line_count = 0;
      EXPECT_EQ(git_patch_get_hunk(&raw_hunk, &line_count, patch.get(), h), 0);
      DiffHunk hunk;
      hunk.old_start = static_cast<std::uint32_t>(raw_hunk->old_start);
      hunk.old_lines = static_cast<std::uint32_t>(raw_hunk->old_lines);
      hunk.new_start = static_cast<std::uint32_t>(raw_hunk->new_start);
      hunk.new_lines = static_cast<std::uint32_t>(raw_hunk->new_lines);
      hunk.is_new_file =
          status == GIT_DELTA_ADDED || status == GIT_DELTA_COPIED || status == GIT_DELTA_UNTRACKED;
      hunk.is_deleted_file = status == GIT_DELTA_DELETED;
      hunk.header = hunk_header(hunk.old_start, hunk.old_lines, hunk.new_start, hunk.new_lines);
      for (size_t l = 0; l < line_count; ++l) {
        const git_diff_line* raw_line = nullptr;
        EXPECT_EQ(git_patch_get_line_in_hunk(&raw_line, patch.get(), h, l), 0);
        DiffLine line;
        switch (raw_line->origin) {
          case GIT_DIFF_LINE_CONTEXT: line.line_type = "context"; break;
          case GIT_DIFF_LINE_ADDITION: line.line_type = "add"; break;
          case GIT_DIFF_LINE_DELETION: line.line_type = "del"; break;
          default: continue;  // end-of-file notices
        }
        line.content.assign(raw_line->content, raw_line->content_len);
        if (raw_line->old_lineno >= 0 && line.line_type != "add") line.old_line_number = raw_line->old_lineno;
        if (raw_line->new_lineno >= 0 && line.line_type != "del") line.new_line_number = raw_line->new_lineno;
        line.staged = staged && line.line_type != "context";
        if (line.content.empty() || (line.content.back() != '\n' && line.content.back() != '\r')) {
          hunk.has_no_newline_marker = true;
        }
        hunk.lines.push_back(std::move(line));
      }
      hunks.push_back(std::move(hunk));
    }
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
