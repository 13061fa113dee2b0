#pragma once
// libgit2's process-wide set-up: starting the library once with our allocator, extensions and filter drivers, and the
// configuration search paths it reads, kept as the git program's under the same environment.
#include <optional>
#include <string>
#include <vector>

namespace ruvo::git {

// Initialises libgit2 once for the process (also enables the worktreeconfig extension and applies
// honour_git_config_environment). Safe to call repeatedly.
void ensure_libgit2_initialised();

// Makes libgit2 read configuration as the git program does under this environment, so both see the same settings (a
// system filter or credential helper): a true GIT_CONFIG_NOSYSTEM empties libgit2's system search path,
// GIT_CONFIG_SYSTEM and GIT_CONFIG_GLOBAL name the files read in place of the system and the global ones (the
// global one also replaces the XDG file; /dev/null or an empty value reads none).
void honour_git_config_environment();

// Every attribute file libgit2 may read from its search paths, whether it exists or not: "gitattributes" in each
// machine-wide folder (the system and program-data levels), "attributes" in each of the user's. None when a search
// path cannot be read.
std::optional<std::vector<std::string>> search_path_attribute_files();

}  // namespace ruvo::git
