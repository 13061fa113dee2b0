#pragma once
// Opening paths below the project root so that nothing another process renames or swaps meanwhile can lead outside
// it: every component is opened relative to the descriptor of the folder before it, never following a link, and
// the file commands act on the descriptors they get, never on the path text again. Symbolic links are read and
// resolved here, one step at a time, and only while their targets stay below the root.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"
#include "base/result.hpp"

namespace ruvo::files {

// The root of a resolution: its canonical path (what an absolute link target must start with) and an O_PATH
// descriptor of it.
struct OpenRoot {
  std::string path;
  platform::UniqueFd fd;
};

// Opens the canonical form of `root`; errno on failure.
ruvo::Result<OpenRoot, int> open_root(const std::string& root);

// Where a resolution ended.
struct Resolved {
  // An O_PATH descriptor of the folder that holds the last component (the root's own when nothing is left).
  platform::UniqueFd parent;
  // The last component's name in `parent`; empty when the path named the root itself.
  std::string name;
  // The canonical components below the root, the last one included (links resolved).
  std::vector<std::string> components;
};

// Resolves a root-relative path ("" and "." name the root): links on the way are followed while they stay below
// the root, and so is a link in the last place when `follow_last` is true (otherwise the link itself is named). The
// last component need not exist. Errors (errno): ENOENT or ENOTDIR for a missing or non-folder component on the way,
// EXDEV for a way out of the root (".." above it, or a link whose target lies elsewhere), ELOOP for more than 40
// links.
ruvo::Result<Resolved, int> resolve_beneath(const OpenRoot& root, std::string_view relative, bool follow_last);

// Opens `name` in the folder `parent` with `flags` (O_NOFOLLOW and O_CLOEXEC added); errno on failure.
ruvo::Result<platform::UniqueFd, int> open_at(int parent, const std::string& name, int flags, mode_t mode = 0);

// The path below `root` as components when `path` is absolute and starts with the root component-wise, or the
// path unchanged when it is relative; none for an absolute path elsewhere.
std::optional<std::string> relative_below(const std::string& root, const std::string& path);

}  // namespace ruvo::files
