/*
 * Asks the kernel for a folder's file system type and answers true only for a short list of known
 * types.
 */
#include "platform/folder_link_counts.hpp"

#include <linux/magic.h>
#include <sys/statfs.h>

namespace ruvo::platform {

namespace {

bool counts_subfolders(const struct statfs& info) {
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool link_counts_count_subfolders(int folder) {
  struct statfs info {};
  // A failed query answers false, like an unlisted type, so the caller falls back to not relying
  // on the count.
  return ::fstatfs(folder, &info) == 0 && counts_subfolders(info);
}

bool link_counts_count_subfolders(const std::string& folder) {
  struct statfs info {};
  return ::statfs(folder.c_str(), &info) == 0 && counts_subfolders(info);
}

}  // namespace ruvo::platform
