/*
 * Weighs the repository's root against the folders and files that shells, the desktop, git and the
 * system read by themselves. The first one that overlaps the root in a refused way ends the work
 * with a sentence given to the builder. Only when none does are the paths this program itself runs
 * or reads from handed to the same builder, to be kept.
 */
#include "terminal/startup_places.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/app_data_dir.hpp"
#include "platform/canonical_path.hpp"
#include "platform/config.hpp"
#include "platform/search_path.hpp"

namespace ruvo::terminal {
namespace {

namespace fs = std::filesystem;

struct StartupPlace {
  std::string path;  // canonical
  std::string name;
  bool start_up_folder = false;  // everything in it is read or run: a work tree inside it is refused too
};

// None for a path that cannot be made canonical; such a place then drops out of the comparison.
std::optional<std::string> existing(const std::string& path) {
  auto canonical = platform::canonical_path(path);
  return canonical ? std::optional<std::string>(*canonical) : std::nullopt;
}

// An empty or relative value counts as unset.
std::optional<std::string> absolute_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::vector<StartupPlace> startup_places() {
  std::vector<StartupPlace> places;
  const auto add = [&](const std::optional<std::string>& path, std::string name, bool start_up_folder) {
    if (!path) return;
    if (auto canonical = existing(*path)) places.push_back({*canonical, std::move(name), start_up_folder});
  };
  const auto home = absolute_value("HOME");
  add(home, "your home folder", false);
  // A relative XDG_CONFIG_HOME falls back to .config under the home folder; with neither, the
  // folder and its subfolders below are left out.
  std::optional<std::string> config = absolute_value("XDG_CONFIG_HOME");
  if (!config && home) config = *home + "/.config";
  add(config, "your configuration folder", false);
  // The configuration folder itself was added with false, so a work tree at ~/.config/nvim is not
  // refused for lying in it, while one at ~/.config/fish/x is.
  if (config) {
    for (const char* folder : {"autostart", "systemd", "environment.d", "git", "fish"}) {
      add(*config + "/" + folder, fmt::format("the configuration folder {}", folder), true);
    }
  }
  if (home) add(*home + "/.ssh", "your ssh folder", true);
  add(absolute_value("ZDOTDIR"), "the folder of your zsh start-up files", true);
  add("/etc", "the system's configuration folder", true);
  const char* config_dirs = std::getenv("XDG_CONFIG_DIRS");
  std::istringstream folders(config_dirs != nullptr ? config_dirs : "/etc/xdg");
  // Empty and relative entries are passed over: "/etc/xdg::conf" adds only /etc/xdg.
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && folder[0] == '/') add(folder, "a system configuration folder", true);
  }
  for (const char* file : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"}) {
    add(absolute_value(file), "git's configuration file", false);
  }
  return places;
}

}  // namespace

void keep_startup_places(KeptPathsBuilder& kept) {
  const std::string& root = kept.root();
  for (const auto& place : startup_places()) {
    std::string relation;
    if (place.path == root) {
      relation = fmt::format("it is {} ({})", place.name, place.path);
    } else if (platform::path_within(place.path, root)) {
      relation = fmt::format("it holds {} ({})", place.name, place.path);
    } else if (place.start_up_folder && platform::path_within(root, place.path)) {
      relation = fmt::format("it lies in {} ({})", place.name, place.path);
    } else {
      continue;
    }
    // Returns before any path is kept; when several places match, the earliest in the list gives
    // the wording.
    return kept.refuse(fmt::format(
        "Commands cannot run in this repository: {}, whose files your shell, desktop, git or system read or run "
        "later, and a command could change them. Run such commands yourself in the terminal panel.",
        relation));
  }

  for (const auto& folder : platform::absolute_search_path()) {
    kept.keep(folder, WhenMissing::make_folder, "a folder on the program's PATH");
  }
  // It holds the lock and the record of the commands' sandboxes (terminal/sandbox_lock.hpp): not to be renamed away.
  if (auto data = platform::app_data_directory()) {
    kept.keep(data->string(), WhenMissing::skip, "the program's data folder");
  }
  std::error_code error;
  // The link names the running executable. Only its parent folder is used, and a link that cannot
  // be read leaves this step out.
  const auto program = fs::read_symlink("/proc/self/exe", error);
  if (!error && program.has_parent_path()) {
    kept.keep(program.parent_path().string(), WhenMissing::skip, "the program's own folder");
  }
  for (const auto& settings : platform::config::dotenv_candidates()) {
    if (!settings.is_absolute()) continue;
    struct stat info{};
    // lstat does not follow links, so a settings file that is a dangling link still counts as
    // present and is kept itself. For a missing file the folder is kept instead, since a command
    // could otherwise create the file there.
    if (::lstat(settings.c_str(), &info) == 0) {
      kept.keep(settings.string(), WhenMissing::skip, "a settings file the program reads");
    } else if (settings.has_parent_path()) {
      kept.keep(settings.parent_path().string(), WhenMissing::make_folder,
                "the folder of a settings file the program reads");
    }
  }
}

}  // namespace ruvo::terminal
