#include "git/integrate/integration.hpp"

#include <git2.h>

#include "git/handles.hpp"
#include "git/repo_objects.hpp"
#include "base/result.hpp"

namespace ruvo::git {

GitResult<void> ensure_ready_to_integrate(git_repository* repo) {
  RUVO_ASSIGN_OR_RETURN(index, open_index(repo));
  // libgit2 keeps the index per repository handle; a git child may have rewritten the file since.
  if (int rc = git_index_read(index->get(), 1); rc < 0) return failure(rc);
  if (git_index_has_conflicts(index->get())) {
    return std::unexpected(GitError::plain(
        "Cannot integrate changes while the index has unresolved conflicts. Resolve them or abort the current "
        "operation first."));
  }

  // Exactly this one flag: the defaults (used when no options are given) would list ignored files as well.
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
  RUVO_ASSIGN_OR_RETURN(status, status_list_of_current_index(repo, options));
  if (git_status_list_entrycount(status->get()) > 0) {
    return std::unexpected(GitError::plain("Cannot integrate changes: working tree, index, or untracked files have changes"));
  }
  return {};
}

}  // namespace ruvo::git
