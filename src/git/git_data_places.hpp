#pragma once
// Where a repository keeps what git reads later as its own data, as instructions or as paths, for the assistant's
// command sandbox (terminal/command_sandbox.hpp), which keeps all of it out of a command's reach:
// - every git folder: the work tree's own and the common one (which holds the linked worktrees' registrations and
//   the submodules' folders), and those of its submodules, with the object stores they borrow objects from;
// - every place where git looks for a work tree's `.git` link: the work tree's own, each submodule's (every gitlink
//   of the index, populated or not, down through nested submodules) and each registered linked worktree's;
// - every configuration file git may read for those work trees (the system's, the user's, the repository's own, a
//   worktree's own) and every file they include, whatever the include's condition, with the entries of each.
// Submodules and linked worktrees are examined only where their work tree lies inside the one asked about.
#include <string>
#include <utility>
#include <vector>

#include "git/git_error.hpp"

namespace ruvo::git {

// One configuration file as git may read it for one work tree.
struct ConfigFileEntries {
  std::string path;       // absolute, as git would open it
  std::string work_tree;  // the work tree whose git reads it: relative paths in its values start there
  bool exists = false;    // something is there (entries are read from regular files only)
  bool included = false;  // named by an include of another file
  std::vector<std::pair<std::string, std::string>> entries;  // normalised name and value, in file order
};

struct GitDataPlaces {
  std::vector<std::string> work_trees;   // the one asked about first; all absolute, without a trailing "/"
  std::vector<std::string> git_folders;  // with borrowed object stores; absolute, without a trailing "/"
  std::vector<std::string> link_places;  // "<work tree>/.git", whether it exists or not
  std::vector<ConfigFileEntries> config_files;
};

// Fails when `work_tree` cannot be opened as a repository; a submodule or linked worktree that cannot is skipped
// (its link place is still listed).
GitResult<GitDataPlaces> git_data_places(const std::string& work_tree);

}  // namespace ruvo::git
