#include "git/history/walk_cache.hpp"

#include <algorithm>

#include "git/history/commit_walk.hpp"

namespace ruvo::git {

WalkCache::WalkCache() = default;
WalkCache::~WalkCache() = default;

std::unique_ptr<CommitWalk> WalkCache::take(const std::string& repo_path, const std::vector<git_oid>& tips) {
  std::lock_guard lock(mutex_);
  const bool same = walk_ && repo_path == repo_path_ && tips.size() == tips_.size() &&
                    std::equal(tips.begin(), tips.end(), tips_.begin(),
                               [](const git_oid& a, const git_oid& b) { return git_oid_equal(&a, &b) != 0; });
  if (!same) {
    walk_.reset();
    return nullptr;
  }
  return std::move(walk_);
}

void WalkCache::keep(std::string repo_path, std::vector<git_oid> tips, std::unique_ptr<CommitWalk> walk) {
  std::lock_guard lock(mutex_);
  repo_path_ = std::move(repo_path);
  tips_ = std::move(tips);
  walk_ = std::move(walk);
}

void WalkCache::clear() {
  std::unique_ptr<CommitWalk> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(walk_);
  tips_.clear();
  repo_path_.clear();
}

}  // namespace ruvo::git
