#pragma once
// What of git's a sandboxed command may read but not change, found by git::git_data_places for the command's work
// tree and kept through KeptPathsBuilder (terminal/kept_paths.hpp):
// - every git folder (the work tree's own, the common one with the linked worktrees' registrations and the
//   submodules' folders, the submodules' own), so that a command can neither plant what git reads as instructions
//   or paths there (a hook, a setting, "commondir", a symbolic link the program would write through) nor change
//   the index, the references or the objects;
// - every place where git looks for a work tree's `.git` link inside the work tree: the link itself where it exists,
//   else the folder git would look in (made when missing), so that no command can point the repository, one of its
//   submodules or linked worktrees at a git folder of its own making;
// - every configuration file inside the work tree that git includes (a missing one refuses the command);
// - the hooks folder any configuration names, whether it exists yet or not;
// - every file or folder inside the work tree that a configuration value names by its path: a program git runs (a
//   filter, a diff or merge driver, fsmonitor, an editor) or a file it reads. A value git hands to the shell is read
//   word by word as that shell would: a program named with a "/", the script an interpreter runs however it is named
//   ("sh cleanit"), an argument holding a "/" or a "." are kept whether they exist yet or not (a missing one is made
//   as an empty folder for the command's time); other bare arguments where they exist. A symbolic link inside the
//   work tree on the way to any of them, the top folder's included, refuses the command.
#include <string>

#include "base/result.hpp"
#include "terminal/kept_paths.hpp"

namespace ruvo::terminal {

// Fails with a sentence when the repository at the builder's root cannot be read.
ruvo::Result<void, std::string> keep_git_data(KeptPathsBuilder& kept);

}  // namespace ruvo::terminal
