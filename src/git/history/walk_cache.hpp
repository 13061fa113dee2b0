#pragma once
// The open repository's history walk kept between graph pages. It is valid only for the exact tips it was started
// from, in push order: any reference change gives other tips and a fresh walk. The Git engine drops it when the
// repository is closed or another one is opened.
#include <git2.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ruvo::git {

class CommitWalk;

class WalkCache {
 public:
  WalkCache();
  ~WalkCache();
  WalkCache(const WalkCache&) = delete;
  WalkCache& operator=(const WalkCache&) = delete;

  // The kept walk when it was started in `repo_path` from exactly `tips`, else null; the caller owns it until it
  // gives it back with `keep`, so two pages never share one walk.
  std::unique_ptr<CommitWalk> take(const std::string& repo_path, const std::vector<git_oid>& tips);
  void keep(std::string repo_path, std::vector<git_oid> tips, std::unique_ptr<CommitWalk> walk);
  void clear();

 private:
  std::mutex mutex_;
  std::string repo_path_;
  std::vector<git_oid> tips_;
  std::unique_ptr<CommitWalk> walk_;
};

}  // namespace ruvo::git
