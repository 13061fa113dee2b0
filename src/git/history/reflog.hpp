#pragma once
// HEAD's reflog, newest first: where HEAD has been, for the page's recovery view. Only reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "git/git_error.hpp"
#include "base/json.hpp"

namespace ruvo::git {

inline constexpr std::size_t kMaxReflogEntries = 1000;
inline constexpr std::size_t kDefaultReflogEntries = 100;

struct ReflogEntry {
  std::uint64_t index = 0;  // position in the reflog, 0 for the newest; skipped entries keep counting
  std::string new_oid;      // 40 lower-case hex digits
  std::string old_oid;      // forty zeros when HEAD had no commit before
  std::string message;      // "" when absent or not UTF-8
  std::string committer;    // "Unknown" when not UTF-8
  std::string email;        // "" when not UTF-8
  std::int64_t timestamp = 0;
};

Json to_json(const ReflogEntry& entry);

// Examines the `limit` newest entries (at most kMaxReflogEntries); an entry whose new id is all zeros is left out
// but still counts. A HEAD without a reflog gives an empty list.
GitResult<std::vector<ReflogEntry>> get_reflog(const std::string& repo_path, std::size_t limit);

}  // namespace ruvo::git
