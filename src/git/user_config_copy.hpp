#pragma once
// A copy of the user's own git configuration (the XDG file, then ~/.gitconfig, with their includes as git applies
// them in the repository) for the assistant's sandboxed commands, which see an empty home folder instead of the
// user's: it keeps what makes git behave as the user knows it (user.name and user.email, aliases, and the settings
// of the core, color, diff, merge, log, status, grep, pull, rebase, fetch, filter ... sections) and leaves out
// everything else: credential helpers, tokens, passwords, extra HTTP headers, URL rewrites, remotes, signing keys,
// and any value that carries credentials in a URL.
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
