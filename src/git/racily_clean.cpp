#include "git/racily_clean.hpp"

#include <fcntl.h>
#include <git2.h>
#include <unistd.h>

#include <cstdint>

#include "platform/unique_fd.hpp"

namespace ruvo::git {

void mark_racily_clean_entries(git_index* index, const struct timespec& index_mtime, const char* workdir) {
  if (index == nullptr || workdir == nullptr || index_mtime.tv_sec == 0) return;  // never read from a file: no time
  const auto second = static_cast<std::int32_t>(index_mtime.tv_sec);
  const auto nanoseconds = static_cast<std::uint32_t>(index_mtime.tv_nsec);
  platform::UniqueFd root;
  const std::size_t count = git_index_entrycount(index);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    // Entries libgit2 compares by more than their stat data (conflicts, intent-to-add, skip-worktree,
    // assume-unchanged, gitlinks) and those it already takes for racily clean stay as they are.
    if (entry == nullptr || entry->mtime.seconds != second || entry->mtime.nanoseconds >= nanoseconds ||
        GIT_INDEX_ENTRY_STAGE(entry) != 0 || (entry->flags & GIT_INDEX_ENTRY_VALID) != 0 ||
        (entry->flags_extended & (GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_SKIP_WORKTREE)) != 0) {
      continue;
    }
    const auto type = entry->mode & 0170000u;
    if (type != 0100000u && type != 0120000u) continue;
    // A file whose size or time no longer matches is compared anyway, and git's writer leaves its entry alone.
    if (!root.valid()) {
      root = platform::UniqueFd(::open(workdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!root.valid()) return;
    }
    struct stat st {};
    if (::fstatat(root.get(), entry->path, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        static_cast<std::uint32_t>(st.st_size) != entry->file_size ||
        static_cast<std::int32_t>(st.st_mtim.tv_sec) != entry->mtime.seconds ||
        static_cast<std::uint32_t>(st.st_mtim.tv_nsec) != entry->mtime.nanoseconds) {
      continue;
    }
    // Changed in place, as libgit2's own index writer smudges entries: git_index_add would mark the entry up to
    // date, which exempts it from that writer's check.
    const_cast<git_index_entry*>(entry)->mtime.nanoseconds = nanoseconds;
  }
}

std::optional<struct timespec> mtime_if_unchanged(const char* path, const struct stat& before) {
  struct stat after {};
  if (path == nullptr || ::stat(path, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
      after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return std::nullopt;
  }
  return after.st_mtim;
}

}  // namespace ruvo::git
