#pragma once
// Paths inside the folder a sandboxed command may write (its writable root) that the command must still not change,
// because git, the user's shell or this program read or run them later, and what the sandbox mounts to keep them.
// Each kept path is bound read-only onto itself, and every folder between the root and it is bound onto itself
// (writable): a mount point cannot be renamed, removed or replaced, but the folder holding one can be renamed away.
// A kept path that does not exist yet may be made first as an empty folder (and removed after the command when
// still empty), so that the command cannot create it either. What git or the program would reach through a symbolic
// link inside the root cannot be kept this way, since the command could re-point the link: the command is refused.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::terminal {

// A path followed as the kernel follows it, except that a symbolic link lying inside `root` is not followed.
struct PathWalk {
  std::string existing;              // canonical: the part that exists
  std::string missing;               // the rest, relative and normalised; empty when the whole path exists
  std::optional<std::string> link;   // the first symbolic link met inside the root, where the walk stopped
  std::string full() const;          // existing and missing joined
};
// `path` is absolute; `root` canonical.
PathWalk walk_path(const std::string& path, const std::string& root);

// What a kept path that does not exist asks for.
enum class WhenMissing {
  skip,         // nothing to keep: a name in a setting that merely looks like a path
  make_folder,  // made as an empty folder before the command, then kept
  refuse,       // a file made there would be read later: the command is refused
};

struct KeptPaths {
  std::vector<std::string> read_only;  // canonical, outer first; inside the root, or shown from outside it
  std::vector<std::string> pinned;     // the folders between the root and what is read-only, outer first
  std::vector<std::string> to_make;    // folders to make before the command, outer first
  std::optional<std::string> refusal;  // the first reason the command cannot run
};

class KeptPathsBuilder {
 public:
  explicit KeptPathsBuilder(std::string root);
  const std::string& root() const { return root_; }

  // Keeps `path` (absolute) when it lies inside the root; `what` names it in a refusal, e.g. "the hooks folder that
  // git's configuration names".
  void keep(const std::string& path, WhenMissing when_missing, std::string_view what);
  // Binds an existing `path` read-only wherever it lies: a git folder outside the root, which the hidden home
  // folder would otherwise hide from the command's git.
  void show_read_only(const std::string& path);
  void refuse(std::string sentence);
  bool refused() const { return kept_.refusal.has_value(); }

  KeptPaths take();

 private:
  std::string root_;
  KeptPaths kept_;
};

}  // namespace ruvo::terminal
