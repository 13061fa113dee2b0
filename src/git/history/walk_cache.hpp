#pragma once
// The open repository's history walk kept between graph pages, and the commit-graph file and packs mapped for them.
// The walk is valid only for the exact tips it was started from, in push order: any reference change gives other tips
// and a fresh walk. The file is kept while it is the same file (git replaces it by renaming) and the packs while their
// folder is unchanged, so that a fresh walk does not map them again and fault in the pages the last one already
// touched. The Git engine drops all of it when the repository is closed or another one is opened.
#include <git2.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ruvo::git {

class CommitGraphFile;
class CommitWalk;
class MappedPacks;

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

  // The commit-graph file of the object folder `objects_dir` (ending in "/"): the kept one while its files are
  // unchanged, else the folder's file opened anew and kept; null when there is none, or when the one there was
  // found to contradict itself (`drop_commit_graph`) and is still the same file.
  std::shared_ptr<const CommitGraphFile> commit_graph(const std::string& objects_dir);
  // A walk found `graph` contradicting itself: it is not offered again while its files are unchanged.
  void drop_commit_graph(const CommitGraphFile* graph);

  // The pack folder as looked at: a fetch, a gc or a repack adds, renames or removes files there, which changes it.
  struct PackFolder {
    std::string objects_dir;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified {};
    bool operator==(const PackFolder&) const;
  };
  // Packs mapped for reading a page's commits, with their folder as looked at before they were mapped.
  struct Packs {
    std::unique_ptr<MappedPacks> mapped;
    std::optional<PackFolder> folder;  // none when the folder could not be looked at: never kept
  };
  // The packs of `objects_dir` (ending in "/"): the kept ones while the pack folder is the same, else mapped anew.
  // The caller has them to itself until it gives them back with `keep_packs` (they are not thread-safe), which keeps
  // them only when their folder is still the one the latest `take_packs` saw: of two pages in flight across a fetch,
  // the packs mapped before it are dropped.
  Packs take_packs(const std::string& objects_dir);
  void keep_packs(Packs packs);

  void clear();

 private:
  std::mutex mutex_;
  std::string repo_path_;
  std::vector<git_oid> tips_;
  std::unique_ptr<CommitWalk> walk_;
  std::string graph_folder_;
  std::shared_ptr<const CommitGraphFile> graph_;
  bool graph_failed_ = false;
  std::optional<PackFolder> packs_seen_;  // the pack folder as the latest `take_packs` looked at it
  Packs packs_;
};

}  // namespace ruvo::git
