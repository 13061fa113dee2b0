/*
 * Looks for one extension in the index file on disk, and has the git command line put it back. The
 * check parses the file's own bytes instead of asking libgit2; the repair runs a git child process
 * in the work tree. Errors end in a false answer or a log line, not in a failure for the caller.
 */
#include "git/index/untracked_cache.hpp"

#include <git2.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "git/buffers.hpp"
#include "git/git_runner.hpp"
#include "git/handles.hpp"
#include "git/index/index_file.hpp"
#include "git/repo_objects.hpp"
#include "platform/file_io.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"

namespace ruvo::git {

bool index_has_untracked_cache(git_repository* repo) {
  Buf index_path;
  if (git_repository_item_path(&index_path, repo, GIT_REPOSITORY_ITEM_INDEX) < 0) {
    git_error_clear();
    return false;
  }
  auto fd = platform::open_file(std::string(index_path.view()), O_RDONLY);
  if (!fd) return false;
  // Type and size are taken from the open descriptor, so they belong to the file being read even
  // if another index is renamed over the path meanwhile.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto bytes = platform::read_exactly_into_pages(fd->get(), static_cast<std::size_t>(st.st_size));
  if (!bytes) return false;
  const auto facts = parse_index_file(bytes->view());
  if (!facts) return false;
  for (const auto& extension : facts->extensions) {
    if (std::string_view(extension.signature.data(), extension.signature.size()) == "UNTR") return true;
  }
  return false;
}

void restore_untracked_cache(git_repository* repo) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return;
  if (auto config = acquire(git_repository_config_snapshot, repo)) {
    // Only a value that reads as false stops the repair.
    int enabled = 1;
    const int rc = git_config_get_bool(&enabled, config->get(), "core.untrackedCache");
    if (rc == 0 && enabled == 0) return;
    if (rc < 0) git_error_clear();  // unset, or "keep"
  }
  auto added = run_git(workdir, {"update-index", "--untracked-cache"}, GitText::parsed);
  if (!added) log::warn(log::targets::git, "The untracked cache was not kept: {}", added.error().display());
}

}  // namespace ruvo::git
