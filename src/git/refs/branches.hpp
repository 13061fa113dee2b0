#pragma once
// Local and remote-tracking branches as the page's branch panels show them (with the upstream state of each local
// branch), and the deletion of a local branch that refuses to lose commits unless forced.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_error.hpp"
#include "base/json.hpp"

namespace ruvo::git {

struct BranchInfo {
  std::string name;       // feature, or origin/feature for a remote-tracking branch
  std::string full_name;  // refs/heads/feature; empty when the reference name is not UTF-8
  bool is_remote = false;
  bool is_head = false;
  std::optional<std::string> upstream;  // short name of the upstream; none without one or when it cannot be read
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::optional<std::string> sync_error;  // why the upstream state is unavailable
  std::string last_commit;                // first line of the tip's message
};

Json to_json(const BranchInfo& branch);

// Local branches in the library's order, then the current branch when it has no commit yet, then the
// remote-tracking branches (remote HEAD pointers left out). Problems with one branch's upstream land in its
// `sync_error`; any other failure ends the listing. Only reads.
GitResult<std::vector<BranchInfo>> get_branches(const std::string& repo_path);

// Deletes the local branch `branch_name`. Never a branch checked out in any work tree. Without `force` only a branch
// whose tip is contained in its upstream (or, without an upstream, in HEAD); every doubt is a refusal.
GitResult<void> delete_branch(const std::string& repo_path, std::string_view branch_name, bool force);

// The first line of a commit message without its line end ("" for a message that starts with one).
std::string_view first_line(std::string_view message);

}  // namespace ruvo::git
