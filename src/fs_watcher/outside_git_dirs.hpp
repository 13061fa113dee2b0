#pragma once
// Git directories kept outside their work trees: a `.git` file naming a separate Git directory (git init/clone
// --separate-git-dir) or a linked worktree's directory in the common one. A commit or checkout made there changes
// nothing inside the work tree, so the watcher watches such a directory as a root of its own and reports its changes
// as `<work tree>/.git/<rest>`: every consumer sees what it sees for an ordinary `.git` folder.
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace ruvo::fs_watcher {

struct OutsideGitDir {
  std::filesystem::path directory;  // canonical
  // A linked worktree's common directory: only its references tell about this work tree (its HEAD and index belong
  // to the main work tree).
  bool common = false;
};

// The Git directories the `.git` file of `work_tree` (canonical) leads to outside it: the one it names, and for a
// linked worktree also the common directory. None for a `.git` folder, no `.git`, or a `.git` file git would refuse.
std::vector<OutsideGitDir> find_outside_git_dirs(const std::filesystem::path& work_tree);

// The registered directories, shared by the watcher, its event thread and its folder filter. Linked worktrees of one
// repository share its common directory, so a directory may serve several work trees.
class OutsideGitDirs {
 public:
  // True when `directory` was not registered before (for any work tree): it needs a watch of its own.
  bool add(const OutsideGitDir& directory, const std::filesystem::path& work_tree);
  // Forgets `work_tree` and answers the directories no work tree needs any more.
  std::vector<std::filesystem::path> remove_for(const std::filesystem::path& work_tree);
  void clear();

  // The path relative to the registered directory `root` as the work tree's ".git" sees it ("refs/heads" gives
  // ".git/refs/heads"); none when `root` is not registered.
  std::optional<std::filesystem::path> as_git_folder(const std::filesystem::path& root,
                                                     const std::filesystem::path& relative_folder) const;
  // `path` seen from the work trees of the innermost registered directory holding it, as `<work tree>/.git/<rest>`
  // (none for a change of a common directory that concerns no worktree). `under` tells whether any holds it.
  std::vector<std::filesystem::path> seen_from_work_trees(const std::filesystem::path& path, bool& under) const;

 private:
  struct User {
    std::filesystem::path work_tree;
    bool common = false;
  };
  mutable std::shared_mutex mutex_;
  std::map<std::filesystem::path, std::vector<User>> entries_;
};

}  // namespace ruvo::fs_watcher
