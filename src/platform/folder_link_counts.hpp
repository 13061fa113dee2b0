#pragma once
// Whether a folder's link count tells how many subfolders it holds, so a walk can pass over a folder without
// listing it.
#include <string>

namespace ruvo::platform {

// Whether folders on the file system holding `folder` have a link count of two plus one per subfolder ("." and the
// parent's entry, plus each subfolder's ".."), as on ext2/3/4, xfs and tmpfs. Elsewhere (btrfs answers one, network
// and FUSE file systems answer what they like) the count says nothing about subfolders. ext2/3/4 set it to one past
// the count's limit, which no caller takes for an exact count. `folder` may be an O_PATH descriptor.
bool link_counts_count_subfolders(int folder);
bool link_counts_count_subfolders(const std::string& folder);

}  // namespace ruvo::platform
