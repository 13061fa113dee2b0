#pragma once
// Paths from the page, relative to the open work tree: they must stay inside it, must not touch .git, and must not
// lead through a symbolically linked directory.
#include <string>
#include <string_view>
#include <unordered_set>

#include "git/git_error.hpp"

namespace ruvo::git {

// The normal components joined with "/" ("a/./b/" -> "a/b"), or the refusal sentence.
GitResult<std::string> validate_repo_relative_path(std::string_view path);

// Checks every directory before the last component with lstat; a missing one ends the check successfully.
GitResult<void> ensure_no_symlink_traversal(const std::string& workdir, std::string_view validated_path);

// The same check for many paths of one command: directories found to be real directories (not links) are kept in
// `known_directories` (their full paths) and not examined again.
GitResult<void> ensure_no_symlink_traversal(const std::string& workdir, std::string_view validated_path,
                                            std::unordered_set<std::string>& known_directories);

// The libgit2 form of a path: normal components joined with "/", non-UTF-8 bytes as U+FFFD.
std::string to_git_path(std::string_view path);

// The path as text, or "<non-UTF-8 path: ...>" with escaped bytes.
std::string path_display(std::string_view bytes);

}  // namespace ruvo::git
