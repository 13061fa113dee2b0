#pragma once
// The home folder as a sandboxed command sees it: an empty folder of its own (in memory, of bounded size, dropped
// with the sandbox), into which only what builds need is shown, read-only:
// - the folders the program's PATH names under the home folder, and for one named ".../bin" (other than ~/bin) the
//   "lib", "lib64" and "libexec" folders beside it, where such a toolchain keeps what its programs load (npm under
//   nvm, the packages of pip --user);
// - no folder, though, whose real place is or holds the home folder, is, holds or lies in the configuration folder
//   or a masked place, or lies elsewhere in the home folder through a symbolic link (~/bin -> ~): shown there, it
//   would show what the hidden home and the masks keep out of sight; and no file that lies in a masked place or in
//   the configuration folder outside its git folder;
// - the usual language toolchains' folders: ~/.rustup, ~/.cargo/registry and ~/.cargo/git (Rust), ~/go/pkg/mod
//   (Go), ~/.pyenv (Python), ~/.rbenv (Ruby) and ~/.nvm (node), whose programs on the PATH load from there;
// - git's ignore and attributes files (~/.config/git/ignore and attributes, and the files core.excludesFile and
//   core.attributesFile name), and a copy of the user's git configuration as ~/.gitconfig that keeps identity and
//   how git reads and shows the repository, and nothing git runs or sends (git::user_config_copy).
// Nothing else of the home folder shows: not the shell's history, other programs' credentials and settings, or a
// session bus socket kept there.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ruvo::terminal {

struct HomeView {
  std::string home;  // canonical: the empty folder is mounted here
  // What is bound read-only: the real path, and where the command finds it.
  std::vector<std::pair<std::string, std::string>> shown;
  std::string git_config;  // the copy's text for ~/.gitconfig; empty: none
};

// None when there is no home folder to hide: HOME unset or relative, "/", or not a folder. `masked`: the canonical
// places the sandbox masks.
std::optional<HomeView> plan_home_view(const std::string& work_tree, const std::vector<std::string>& masked);

}  // namespace ruvo::terminal
