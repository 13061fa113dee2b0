#pragma once
// The commit graph by pages: every commit reachable from a local branch, a remote-tracking branch, a tag or HEAD, in
// one topological order (a commit before all its ancestors; among commits whose children are all out, the more
// recent commit time first), each decorated with the branches and tags at it and the HEAD mark.
#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "git/history/commit_info.hpp"
#include "git/git_error.hpp"
#include "git/object_id.hpp"

namespace ruvo::git {

class WalkCache;
class CommitGraphFile;

inline constexpr std::size_t kMaxGraphPage = 1000;
inline constexpr const char* kHistoryChangedSentence =
    "History changed while loading older commits; reload the graph and try again";

struct GraphPageRequest {
  std::optional<std::uint64_t> skip;      // commits to pass over; ignored when after_hash is given
  std::optional<std::string> after_hash;  // the page starts right after this commit (40 lower-case hex digits)
  std::size_t limit = kMaxGraphPage;      // at most kMaxGraphPage records are returned whatever is asked
};

// One page of the graph. `cache` (the open repository's, may be null) keeps the walk between pages while the
// pushed tips stay the same; every page equals a fresh walk's.
GitResult<std::vector<CommitInfo>> get_commit_graph(const std::string& repo_path, const GraphPageRequest& request,
                                                    WalkCache* cache = nullptr);

using DecorationMap = std::unordered_map<git_oid, std::vector<std::string>, OidHash, OidEqual>;

// What the walk starts from: the commits pushed, in push order (local branches, remote-tracking branches, HEAD,
// tags), HEAD's commit and the names to show at each commit.
struct GraphTips {
  std::vector<git_oid> pushed;
  std::optional<git_oid> head;
  DecorationMap branches;
  DecorationMap tags;
};

// `graph` (may be null) tells commits apart without reading them.
GitResult<GraphTips> collect_graph_tips(git_repository* repo, const CommitGraphFile* graph = nullptr);

}  // namespace ruvo::git
