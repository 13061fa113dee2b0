#include "git/libgit2_setup.hpp"

#include <git2.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "git/buffers.hpp"
#include "git/filter_drivers.hpp"
#include "git/handles.hpp"
#include "git/libgit2_allocator.hpp"
#include "base/text.hpp"

namespace ruvo::git {

void ensure_libgit2_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    install_libgit2_allocator();
    const char* extensions[] = {"worktreeconfig"};
    git_libgit2_opts(GIT_OPT_SET_EXTENSIONS, extensions, static_cast<size_t>(1));
    register_filter_drivers();
    honour_git_config_environment();
  });
}

namespace {

// git reads GIT_CONFIG_NOSYSTEM as a boolean: unset, empty, "0", "false", "no" and "off" leave the system file in use.
bool system_file_switched_off() {
  const char* value = std::getenv("GIT_CONFIG_NOSYSTEM");
  if (value == nullptr) return false;
  const std::string_view text = value;
  for (const std::string_view off : {"", "0", "false", "no", "off"}) {
    if (text::iequals_ascii(text, off)) return false;
  }
  return true;
}

// A private folder (removed at exit) for links that give a named configuration file the name libgit2 looks for.
const std::filesystem::path& link_folder() {
  // Never destroyed: the exit handler still reads it.
  static const std::filesystem::path& folder = *new std::filesystem::path([] {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* temp = std::getenv("TMPDIR");
    std::string pattern = std::string(runtime != nullptr && *runtime == '/' ? runtime
                                      : temp != nullptr && *temp == '/'     ? temp
                                                                            : "/tmp") +
                          "/ruvo-git-config-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return std::filesystem::path();
    return std::filesystem::path(pattern);
  }());
  static const bool removed_at_exit = !folder.empty() && std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(link_folder(), ignored);
  }) == 0;
  (void)removed_at_exit;
  return folder;
}

// The search path under which libgit2 finds `file` by the name `wanted` ("gitconfig", ".gitconfig"): its own folder
// when the name matches, else a private folder holding a link of that name; empty (nothing read) for an empty value
// or /dev/null, as git then reads nothing.
std::string search_path_for(const std::string& file, const char* wanted, const char* level_name) {
  if (file.empty() || file == "/dev/null") return std::string();
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  if (error) return std::string();
  // A folder holding the list separator cannot be named in a search path.
  if (absolute.filename() == wanted && absolute.parent_path().string().find(GIT_PATH_LIST_SEPARATOR) == std::string::npos) {
    return absolute.parent_path().string();
  }
  const std::filesystem::path& base = link_folder();
  if (base.empty()) return std::string();
  const std::filesystem::path folder = base / level_name;
  std::filesystem::create_directories(folder, error);
  std::filesystem::remove(folder / wanted, error);
  std::filesystem::create_symlink(absolute, folder / wanted, error);
  return error ? std::string() : folder.string();
}

}  // namespace

void honour_git_config_environment() {
  if (system_file_switched_off()) {
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, "");
  } else if (const char* system = std::getenv("GIT_CONFIG_SYSTEM"); system != nullptr) {
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM,
                     search_path_for(system, "gitconfig", "system").c_str());
  }
  // git then reads neither ~/.gitconfig nor $XDG_CONFIG_HOME/git/config.
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL"); global != nullptr) {
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, "");
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL,
                     search_path_for(global, ".gitconfig", "global").c_str());
  }
}

std::optional<std::vector<std::string>> search_path_attribute_files() {
  std::vector<std::string> files;
  for (const auto& [level, name] : {std::pair{GIT_CONFIG_LEVEL_SYSTEM, "gitattributes"},
                                    std::pair{GIT_CONFIG_LEVEL_PROGRAMDATA, "gitattributes"},
                                    std::pair{GIT_CONFIG_LEVEL_XDG, "attributes"}}) {
    Buf dirs;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &dirs.buf) < 0) {
      git_error_clear();
      return std::nullopt;
    }
    const std::string_view list = dirs.view();
    std::size_t at = 0;
    while (at <= list.size()) {
      std::size_t end = list.find(GIT_PATH_LIST_SEPARATOR, at);
      if (end == std::string_view::npos) end = list.size();
      const std::string_view dir = list.substr(at, end - at);
      if (!dir.empty()) {
        std::string path(dir);
        if (path.back() != '/') path += '/';
        files.push_back(path + name);
      }
      at = end + 1;
    }
  }
  return files;
}

}  // namespace ruvo::git
