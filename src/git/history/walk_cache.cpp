/*
 * Holds the history walk, the commit-graph file and the mapped packs between calls, all guarded by
 * one mutex. A walk or a set of packs is moved out to its caller and moved back in afterwards, so
 * a second caller meanwhile gets none or maps its own, while the commit-graph file is shared by
 * reference count. Each take compares what is kept with the present state and discards it on a
 * mismatch.
 */
#include "git/history/walk_cache.hpp"

#include <git2.h>

#include <algorithm>
#include <utility>

#include "git/history/commit_graph_file.hpp"
#include "git/history/commit_walk.hpp"
#include "git/mapped_packs.hpp"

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
  // Leaves walk_ null while the path and tips stay, so a second take with the same tips gets null
  // until keep is called.
  return std::move(walk_);
}

void WalkCache::keep(std::string repo_path, std::vector<git_oid> tips, std::unique_ptr<CommitWalk> walk) {
  std::lock_guard lock(mutex_);
  repo_path_ = std::move(repo_path);
  tips_ = std::move(tips);
  walk_ = std::move(walk);
}

std::shared_ptr<const CommitGraphFile> WalkCache::commit_graph(const std::string& objects_dir) {
  std::shared_ptr<const CommitGraphFile> dropped;  // unmapped outside the lock
  std::lock_guard lock(mutex_);
  // With no graph kept, the folder is tried again on every call, so a file written later is found.
  if (graph_ && graph_folder_ == objects_dir && graph_->unchanged()) {
    return graph_failed_ ? nullptr : graph_;
  }
  dropped = std::move(graph_);
  graph_failed_ = false;
  graph_folder_ = objects_dir;
  graph_ = CommitGraphFile::open(objects_dir);
  return graph_;
}

void WalkCache::drop_commit_graph(const CommitGraphFile* graph) {
  std::lock_guard lock(mutex_);
  // Comparing the pointers keeps a late report about a replaced file from condemning its
  // successor.
  if (graph != nullptr && graph == graph_.get()) graph_failed_ = true;
}

bool WalkCache::PackFolder::operator==(const PackFolder& other) const {
  return objects_dir == other.objects_dir && device == other.device && inode == other.inode &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

WalkCache::Packs WalkCache::take_packs(const std::string& objects_dir) {
  // Looked at before the packs are mapped: a pack added in between makes the next look differ.
  std::optional<PackFolder> folder;
  if (struct stat st {}; ::stat((objects_dir + "pack").c_str(), &st) == 0) {
    folder = PackFolder{objects_dir, st.st_dev, st.st_ino, st.st_mtim};
  }
  Packs dropped;
  {
    std::lock_guard lock(mutex_);
    // Recorded even when nothing is kept: if one caller saw state 1 and a later one state 2,
    // keep_packs refuses the first caller's packs.
    packs_seen_ = folder;
    dropped = std::move(packs_);
    packs_ = Packs{};
    if (dropped.mapped && folder && dropped.folder == folder) return dropped;
  }
  // Unmapped and mapped outside the lock.
  dropped.mapped.reset();
  std::string folder_path = objects_dir;
  if (!folder_path.empty() && folder_path.back() == '/') folder_path.pop_back();
  return Packs{std::make_unique<MappedPacks>(folder_path), std::move(folder)};
}

void WalkCache::keep_packs(Packs packs) {
  // Whatever is not kept goes with `packs`, after the lock is released.
  std::lock_guard lock(mutex_);
  if (packs.mapped && packs.folder && packs.folder == packs_seen_) std::swap(packs_, packs);
}

void WalkCache::clear() {
  std::unique_ptr<CommitWalk> dropped;
  std::shared_ptr<const CommitGraphFile> dropped_graph;
  std::unique_ptr<MappedPacks> dropped_packs;
  // Locked after the three locals are declared, so they are destroyed once the mutex is released.
  std::lock_guard lock(mutex_);
  dropped = std::move(walk_);
  dropped_graph = std::move(graph_);
  dropped_packs = std::move(packs_.mapped);
  packs_ = Packs{};
  // Packs still out with a caller now match no folder, so keep_packs will not bring them back.
  packs_seen_.reset();
  graph_failed_ = false;
  graph_folder_.clear();
  tips_.clear();
  repo_path_.clear();
}

}  // namespace ruvo::git
