#include "git/pattern_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

#include "git/handles.hpp"
#include "git/libgit2_setup.hpp"
#include "log/logging.hpp"
#include "platform/file_io.hpp"
#include "platform/unique_fd.hpp"

namespace ruvo::git {
namespace {

constexpr std::string_view kTarget = "ruvo_vevudo::git";

// A hostile tree could hold any number of FIFOs; past this many the rest are only reported.
constexpr std::size_t kMaxHeldFifos = 256;

struct SpecialFiles {
  std::mutex mutex;
  // Every special file met, by device and inode; the descriptor is open for FIFOs only.
  std::map<std::pair<dev_t, ino_t>, platform::UniqueFd> met;
  std::size_t held = 0;
};

SpecialFiles& special_files() {
  static auto* files = new SpecialFiles();  // never destroyed: workers may still look while the process exits
  return *files;
}

std::string with_slash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// A configured path (tilde expanded by libgit2), or the default file `name` of the given search-path level.
void guard_configured_or_default(git_config* config, const char* key, int default_level, const char* name) {
  Buf configured;
  if (config != nullptr && git_config_get_path(&configured.buf, config, key) == 0) {
    guard_pattern_file(std::string(configured.view()));
    return;
  }
  git_error_clear();
  Buf dirs;
  if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, default_level, &dirs.buf) < 0) {
    git_error_clear();
    return;
  }
  const std::string_view list = dirs.view();
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find(GIT_PATH_LIST_SEPARATOR, at);
    if (end == std::string_view::npos) end = list.size();
    if (end > at) guard_pattern_file(with_slash(std::string(list.substr(at, end - at))) + name);
    at = end + 1;
  }
}

}  // namespace

void guard_pattern_file(const std::string& path) {
  struct stat info{};
  // libgit2 follows links here; a file it cannot stat it skips.
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return;
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) return;
  auto& files = special_files();
  std::lock_guard lock(files.mutex);
  const auto key = std::pair(info.st_dev, info.st_ino);
  if (const auto found = files.met.find(key); found != files.met.end()) {
    struct stat held{};
    // The same device and inode as a FIFO held earlier is that FIFO unless it was deleted and its inode reused.
    if (!found->second.valid() || (::fstat(found->second.get(), &held) == 0 && held.st_nlink > 0)) return;
    files.met.erase(found);
    --files.held;
  }
  platform::UniqueFd held;
  if (S_ISFIFO(info.st_mode) && files.held < kMaxHeldFifos) {
    // Read and write: opening a FIFO so never waits for a peer, and its open write end lets every reader's open
    // return at once.
    auto opened = platform::open_file(path, O_RDWR | O_NONBLOCK);
    if (opened) {
      held = std::move(*opened);
      ++files.held;
    }
  }
  log::warn(kTarget, "{} is not a regular file; it is read as empty, as git reads one it cannot read", path);
  files.met.emplace(key, std::move(held));
}

void guard_pattern_files(git_repository* repo) {
  if (const char* workdir = git_repository_workdir(repo)) {
    guard_pattern_file(std::string(workdir) + ".gitattributes");
    guard_pattern_file(std::string(workdir) + ".gitignore");
  }
  Buf info;
  if (git_repository_item_path(&info.buf, repo, GIT_REPOSITORY_ITEM_INFO) == 0) {
    const std::string folder = with_slash(std::string(info.view()));
    guard_pattern_file(folder + "attributes");
    guard_pattern_file(folder + "exclude");
  }
  git_error_clear();
  auto config = acquire(git_repository_config_snapshot, repo);
  git_config* snapshot = config ? config->get() : nullptr;
  guard_configured_or_default(snapshot, "core.excludesfile", GIT_CONFIG_LEVEL_XDG, "ignore");
  guard_configured_or_default(snapshot, "core.attributesfile", GIT_CONFIG_LEVEL_XDG, "attributes");
  if (auto system = search_path_attribute_files()) {
    for (const auto& file : *system) guard_pattern_file(file);
  }
}

void guard_pattern_files_above(const std::string& workdir, std::string_view relative_path,
                               std::unordered_set<std::string>& seen) {
  std::size_t slash = 0;
  while ((slash = relative_path.find('/', slash)) != std::string_view::npos) {
    std::string folder(relative_path.substr(0, slash++));
    if (!seen.insert(folder).second) continue;
    guard_pattern_file(workdir + folder + "/.gitignore");
    guard_pattern_file(workdir + folder + "/.gitattributes");
  }
}

void guard_pattern_files_of_index(git_repository* repo, git_index* index) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return;
  const std::string top(workdir);
  std::unordered_set<std::string> seen;
  std::string_view previous_folder;
  const std::size_t count = git_index_entrycount(index);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (entry == nullptr) continue;
    const std::string_view path(entry->path);
    const std::string_view folder = path.substr(0, path.rfind('/') + 1);
    if (folder.empty() || folder == previous_folder) continue;  // sorted: a folder's entries come together
    previous_folder = folder;
    guard_pattern_files_above(top, path, seen);
  }
}

std::size_t held_pattern_fifo_count() {
  auto& files = special_files();
  std::lock_guard lock(files.mutex);
  return files.held;
}

}  // namespace ruvo::git
