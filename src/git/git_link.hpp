#pragma once
// A `.git` that is a file ("gitdir: <path>") names the Git directory of a work tree kept elsewhere: a separate Git
// directory (git init/clone --separate-git-dir), a linked worktree, a submodule. libgit2 reads such a file whole, so
// the engine reads it first, as git does, before it hands a path to libgit2: bounded in size, refused when it is not
// in git's form, and never opened when it is not a regular file.
#include <cstddef>
#include <optional>
#include <string>

#include "git/git_error.hpp"

namespace ruvo::git {

// git refuses a larger `.git` file at once.
inline constexpr std::size_t kGitLinkFileLimit = 1024 * 1024;

// The Git directory `<folder>/.git` names (a relative path resolved against `folder`), or none when `.git` is absent,
// a directory or anything but a regular file (git then looks on). A file git would refuse answers git's sentence:
// "too large to be a .git file: '<path>'", "invalid gitfile format: <path>", "no path in gitfile: <path>", "not a
// git repository: <directory>".
GitResult<std::optional<std::string>> read_git_link(const std::string& folder);

// libgit2 also reads whole the link files of a Git directory as it opens it: its "commondir" and "gitdir" (a linked
// worktree's). Refuses, before libgit2 reads either, one larger than kGitLinkFileLimit: "too large to be a Git link
// file: '<path>'".
GitResult<void> check_git_directory_links(const std::string& directory);

// The same for the link files of every worktree registered in the common directory ("gitdir", "commondir",
// "locked"), which libgit2 reads whole as it lists or looks up worktrees.
GitResult<void> check_registered_worktrees(const std::string& common);

// The link files libgit2 reads whole as it opens the repository of the submodule checked out at `path` (relative
// to `workdir`): its `.git` file, and the "gitdir" and "commondir" of the Git directory that file (or a `.git`
// folder) names. Refuses, before libgit2 reads one, a `.git` file as git does ("too large to be a .git file:
// '<path>/.git'", in git's words for a submodule) and the others as check_git_directory_links does. A `.git` file
// that does not name a directory is left to libgit2.
GitResult<void> check_submodule_links(const std::string& workdir, const std::string& path);

// Checks every `.git` file libgit2 may read while it looks for the repository holding `path`: the folders from
// `path` up to the first one holding a `.git` directory or a readable `.git` file. Answers the first refusal.
GitResult<void> check_git_links_above(const std::string& path);

}  // namespace ruvo::git
