#pragma once
// A copy of the user's own git configuration (the XDG file, then ~/.gitconfig, with their includes as git applies
// them in the repository) for the assistant's sandboxed commands, which see an empty home folder instead of the
// user's. It holds only an allow-list of keys that shape how git reads and shows a repository (user.name and
// user.email; line endings, whitespace, ignore and attributes files and the like of core; colours, columns, log,
// pretty formats, status, grep and blame; diff, merge, pull and rebase options; a diff driver's patterns), and of
// those no value that still looks like a credential. Nothing that git runs or sends comes along: no alias, pager,
// editor, core.sshCommand or fsmonitor, no filter, diff or merge driver's command, credential helper, header, URL
// rewrite, remote or signing key.
#include <string>
#include <vector>

#include "git/git_error.hpp"

namespace ruvo::git {

struct UserConfigCopy {
  std::string text;                        // a configuration file's text; empty when nothing is kept
  std::vector<std::string> ignore_files;   // core.excludesFile and core.attributesFile as absolute paths
};

// `work_tree` decides conditional includes as git would there.
GitResult<UserConfigCopy> user_config_copy(const std::string& work_tree);

}  // namespace ruvo::git
