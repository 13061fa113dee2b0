#pragma once
// The repository's pre-push hook for pushes libgit2 makes (https, ssh), which libgit2 never runs; `git push` runs it
// itself for the pushes handed to git. During push negotiation (the remote's refs are known, no
// object has been sent) the planned updates are handed to the installed `git` through `git hook run`, so the hook
// runs exactly as under git's own push. `git hook run --to-stdin` needs Git 2.43: with an older Git a repository
// that has a hook is refused rather than pushed without it.
#include <git2.h>

#include <span>
#include <string>

#include "git/git_error.hpp"

namespace ruvo::git {

inline constexpr const char* kPrePushHookNeedsNewerGit =
    "This repository has a pre-push hook, but Git 2.43 or newer is required for Ruvo Vevudo to pass push updates to "
    "it. Upgrade Git or push from a terminal.";
inline constexpr const char* kPrePushHookRejected = "Pre-push hook rejected the push";

// Runs the pre-push hook of the repository at `workdir` for `updates` (libgit2's negotiation list) with the hook's
// two parameters `remote_name` and `push_url`. Success when the hook accepts, when there is no hook, or when there is
// no update. Blocking; the hook's input file exists only while this runs.
GitResult<void> run_pre_push_hook(const std::string& workdir, const std::string& remote_name,
                                  const std::string& push_url, std::span<const git_push_update* const> updates);

}  // namespace ruvo::git
