#include "git/pattern_files.hpp"

#include <git2.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "git/buffers.hpp"
#include "git/git_link.hpp"
#include "git/handles.hpp"
#include "git/libgit2_allocator.hpp"
#include "git/libgit2_setup.hpp"
#include "git/record_files.hpp"
#include "log/logging.hpp"
#include "platform/file_io.hpp"
#include "platform/folder_link_counts.hpp"
#include "platform/unique_fd.hpp"

namespace ruvo::git {
namespace {

constexpr std::string_view kTarget = "ruvo_vevudo::git";

// A hostile tree could hold any number of special files; past these many the rest are only reported, or not even
// remembered as reported.
constexpr std::size_t kMaxWatchedFifos = 256;
constexpr std::size_t kMaxReported = 4096;

// How often the watched FIFOs are looked at for a reader waiting in its open.
constexpr std::chrono::milliseconds kReleaseInterval{10};

using FileKey = std::pair<dev_t, ino_t>;
using MadeAt = std::pair<std::int64_t, std::int64_t>;  // seconds, nanoseconds

struct WatchedFifo {
  std::string path;
  platform::UniqueFd handle;  // O_PATH: neither end of the FIFO, so no reader or writer waits on it
};

struct SpecialFiles {
  std::mutex mutex;
  std::condition_variable changed;
  // When the file reported under each device and inode number was made: a file made later with a deleted one's
  // number is another file, reported again and remembered in its place.
  std::map<FileKey, MadeAt> reported;
  std::map<FileKey, WatchedFifo> watched;
  std::size_t open_watches = 0;
  bool releasing = false;  // the thread that lets readers through runs
};

SpecialFiles& special_files() {
  static auto* files = new SpecialFiles();  // never destroyed: the releasing thread may still look while the process exits
  return *files;
}

// A reader waiting in the FIFO's open goes on once a writer has opened it; the writer closes at once, so the reader
// meets the end of the file. Without a waiting reader the open fails with ENXIO and nothing happens.
void let_reader_through(const FileKey& key, const WatchedFifo& fifo) {
  int fd = ::open(fmt::format("/proc/self/fd/{}", fifo.handle.get()).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // Without /proc: the path, as long as it still names the same FIFO.
    struct stat info{};
    if (::stat(fifo.path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode) || FileKey(info.st_dev, info.st_ino) != key) {
      return;
    }
    fd = ::open(fifo.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd >= 0) ::close(fd);
}

void release_waiting_readers() {
  auto& files = special_files();
  std::unique_lock lock(files.mutex);
  while (!files.watched.empty()) {
    for (const auto& [key, fifo] : files.watched) let_reader_through(key, fifo);
    files.changed.wait_for(lock, kReleaseInterval);
  }
  files.releasing = false;
}

// Watches one FIFO (under the lock); the caller has reported it.
void watch_fifo(SpecialFiles& files, const FileKey& key, const std::string& path) {
  if (const auto found = files.watched.find(key); found != files.watched.end()) {
    struct stat held{};
    // The same device and inode as a FIFO watched earlier is that FIFO unless it was deleted and its inode reused.
    if (::fstat(found->second.handle.get(), &held) == 0 && held.st_nlink > 0) return;
    files.watched.erase(found);
  }
  if (files.watched.size() >= kMaxWatchedFifos) return;
  auto opened = platform::open_file(path, O_PATH);
  if (!opened) return;
  struct stat info{};
  if (::fstat(opened->get(), &info) != 0 || !S_ISFIFO(info.st_mode) || FileKey(info.st_dev, info.st_ino) != key) return;
  files.watched.emplace(key, WatchedFifo{path, std::move(*opened)});
  if (!files.releasing) {
    try {
      std::thread(release_waiting_readers).detach();
      files.releasing = true;
    } catch (const std::system_error&) {
      log::warn(kTarget, "Could not start watching {}: a reader of it may wait", path);
    }
  }
  files.changed.notify_all();
}

bool is_pattern_file_name(std::string_view name) { return name == ".gitignore" || name == ".gitattributes"; }

// A path from a caller (a pathspec, a folder the page names) that would lead out of the work tree: libgit2 refuses
// it, and nothing is looked at there.
bool leads_out(std::string_view relative_path) {
  if (relative_path.starts_with('/')) return true;
  for (std::size_t at = 0; at <= relative_path.size();) {
    std::size_t end = relative_path.find('/', at);
    if (end == std::string_view::npos) end = relative_path.size();
    if (relative_path.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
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

// Under the lock: false when that file was reported already.
bool first_report_locked(SpecialFiles& files, const SpecialFileIdentity& file) {
  const FileKey key(file.device, file.inode);
  const MadeAt made(file.made_seconds, file.made_nanoseconds);
  const auto found = files.reported.find(key);
  if (found != files.reported.end() && found->second == made) return false;
  if (found != files.reported.end()) {
    found->second = made;
  } else if (files.reported.size() < kMaxReported) {
    files.reported.emplace(key, made);
  }
  return true;
}

// Under the lock.
void report_special_file_locked(SpecialFiles& files, const std::string& path, const SpecialFileIdentity& file) {
  if (!first_report_locked(files, file)) return;
  log::warn(kTarget, "{} is not a regular file; it is read as empty, as git reads one it cannot read", path);
}

// The file at `path`, which `info` describes. Made at its birth time; where the file system keeps none, at its last
// change, so a file renamed or written to since is reported once more.
SpecialFileIdentity identity_of(const std::string& path, const struct stat& info) {
  SpecialFileIdentity file{info.st_dev, info.st_ino, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
  struct statx born{};
  // The inode number checked again: the path may name another file by now.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &born) == 0 && (born.stx_mask & STATX_BTIME) != 0 &&
      born.stx_ino == info.st_ino && makedev(born.stx_dev_major, born.stx_dev_minor) == info.st_dev) {
    file.made_seconds = born.stx_btime.tv_sec;
    file.made_nanoseconds = born.stx_btime.tv_nsec;
  }
  return file;
}

}  // namespace

void report_special_file(const std::string& path, const SpecialFileIdentity& file) {
  auto& files = special_files();
  std::lock_guard lock(files.mutex);
  report_special_file_locked(files, path, file);
}

void guard_pattern_file(const std::string& path) {
  struct stat info{};
  // libgit2 and git follow links here; a file they cannot stat they skip.
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return;
  if (S_ISREG(info.st_mode)) {
    if (static_cast<std::uint64_t>(info.st_size) <= kPatternFileLimit) return;
    // Ignored as git ignores it, by libgit2 too.
    refuse_whole_reads_of(static_cast<std::uint64_t>(info.st_size));
    const SpecialFileIdentity file = identity_of(path, info);
    auto& files = special_files();
    std::lock_guard lock(files.mutex);
    if (first_report_locked(files, file)) {
      const bool attributes = std::string_view(path).ends_with("attributes");
      log::warn(kTarget, "ignoring overly large {} file '{}'", attributes ? "gitattributes" : "ignore", path);
    }
    return;
  }
  const SpecialFileIdentity file = identity_of(path, info);
  auto& files = special_files();
  std::lock_guard lock(files.mutex);
  report_special_file_locked(files, path, file);
  if (S_ISFIFO(info.st_mode)) watch_fifo(files, FileKey(info.st_dev, info.st_ino), path);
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

RepositoryPtr open_guarding_pattern_files(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos || !check_git_links_above(path)) return nullptr;
  ensure_libgit2_initialised();
  auto repo = acquire(git_repository_open_ext, path.c_str(), 0, nullptr);
  if (!repo) {
    git_error_clear();
    return nullptr;
  }
  guard_pattern_files(repo->get());
  return std::move(*repo);
}

void guard_pattern_files_above(const std::string& workdir, std::string_view relative_path,
                               std::unordered_set<std::string>& seen) {
  if (leads_out(relative_path)) return;
  std::size_t slash = 0;
  while ((slash = relative_path.find('/', slash)) != std::string_view::npos) {
    std::string folder(relative_path.substr(0, slash++));
    if (!seen.insert(folder).second) continue;
    guard_pattern_file(workdir + folder + "/.gitignore");
    guard_pattern_file(workdir + folder + "/.gitattributes");
  }
}

std::unordered_set<std::string> guard_pattern_files_of_index(git_repository* repo, git_index* index) {
  std::unordered_set<std::string> seen;
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return seen;
  const std::string top(workdir);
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
  return seen;
}

namespace {

// Whether the subfolder `name` of the open folder `parent` holds no folder by its link count (only where counts
// tell, `top_device` being the work tree's device); its own pattern files are then looked at by name, without
// listing it: a stat of a name costs a fraction of a listing, and most folders of a large tree hold files only.
bool looked_into_by_name(int parent, const std::string& full_child, std::string_view name, dev_t top_device) {
  struct stat info{};
  const std::string child(name);
  if (::fstatat(parent, child.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_dev != top_device || info.st_nlink != 2) {
    return false;
  }
  for (const char* pattern : {"/.gitignore", "/.gitattributes"}) {
    struct stat found{};
    // Followed as libgit2 and git follow it; what is neither a file nor a folder, or a file over git's limit, is guarded
    // by its whole path.
    if (::fstatat(parent, (child + pattern).c_str(), &found, 0) == 0 && !S_ISDIR(found.st_mode) &&
        (!S_ISREG(found.st_mode) || static_cast<std::uint64_t>(found.st_size) > kPatternFileLimit)) {
      guard_pattern_file(full_child + pattern);
    }
  }
  return true;
}

// Lists the folders in `pending` and every folder below them, but for the subfolders named in `indexed` (relative
// paths without "/" at their end), which are passed over, and the subfolders without folders of their own, whose
// pattern files are looked at by name.
void search_below(const std::string& workdir, std::vector<std::string> pending,
                  const std::unordered_set<std::string>& indexed, std::stop_token stop) {
  std::string child;
  struct stat top{};
  const bool counts_tell = ::stat(workdir.c_str(), &top) == 0 && platform::link_counts_count_subfolders(workdir);
  while (!pending.empty() && !stop.stop_requested()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    const std::string full = workdir + folder;
    const int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      continue;
    }
    std::vector<std::string> children;
    bool nested_repository = false;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      if (name == ".git") {
        nested_repository = !folder.empty();
        continue;
      }
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat info{};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
      }
      if (is_pattern_file_name(name)) {  // a file too, which may be over git's limit
        guard_pattern_file(full + std::string(name));
      } else if (type == DT_DIR) {
        child.assign(folder).append(name);
        if (!indexed.contains(child)) children.push_back(child);
      }
    }
    // libgit2 does not walk into a nested repository; its own patterns were looked at above.
    if (!nested_repository) {
      for (auto& below : children) {
        const std::string_view name = std::string_view(below).substr(folder.size());
        if (counts_tell && looked_into_by_name(::dirfd(dir), workdir + below, name, top.st_dev)) continue;
        pending.push_back(std::move(below));
      }
    }
    ::closedir(dir);
  }
}

}  // namespace

void guard_pattern_files_below(const std::string& workdir, std::string_view relative_folder, std::stop_token stop) {
  if (leads_out(relative_folder)) return;
  search_below(workdir, {std::string(relative_folder)}, {}, std::move(stop));
}

void guard_pattern_files_of_untracked_folders(const std::string& workdir,
                                              const std::unordered_set<std::string>& indexed_folders,
                                              std::stop_token stop) {
  struct Folder {
    bool present = false;  // a folder (not a link to one)
    nlink_t links = 0;
    std::size_t known_subfolders = 0;  // indexed subfolders present, and the top's .git folder
  };
  struct stat top_info{};
  // Looked at relative to the top, which resolves one path per folder from there rather than from "/".
  auto top_folder = platform::open_file(workdir, O_PATH | O_DIRECTORY);
  if (!top_folder || ::fstat(top_folder->get(), &top_info) != 0) return;
  const int top_fd = top_folder->get();
  const bool exact_counts = platform::link_counts_count_subfolders(top_fd);
  std::unordered_map<std::string_view, Folder> folders;
  folders.reserve(indexed_folders.size() + 1);
  Folder& top = folders[std::string_view()];
  top.present = true;
  top.links = exact_counts ? top_info.st_nlink : 0;
  struct stat git{};
  if (::fstatat(top_fd, ".git", &git, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(git.st_mode)) ++top.known_subfolders;
  for (const auto& name : indexed_folders) {
    if (stop.stop_requested()) return;
    struct stat info{};
    Folder& folder = folders[name];
    if (::fstatat(top_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) continue;
    folder.present = true;
    // A folder mounted from another device has a link count of that file system's kind.
    folder.links = exact_counts && info.st_dev == top_info.st_dev ? info.st_nlink : 0;
  }
  // Every folder above an indexed one is indexed too (guard_pattern_files_of_index), so each parent is there.
  const auto parent_of = [&](std::string_view name) {
    const std::size_t slash = name.rfind('/');
    return folders.find(slash == std::string_view::npos ? std::string_view() : name.substr(0, slash));
  };
  for (const auto& [name, folder] : folders) {
    if (name.empty() || !folder.present) continue;
    if (const auto parent = parent_of(name); parent != folders.end()) ++parent->second.known_subfolders;
  }
  // A folder reached through a link in place of a folder above it is not the work tree's, and no walk enters it.
  const auto reached_without_links = [&](std::string_view name) {
    while (!name.empty()) {
      const auto parent = parent_of(name);
      if (parent == folders.end() || !parent->second.present) return false;
      name = parent->first;
    }
    return true;
  };
  // Only the folders that may hold an untracked folder are listed; the pattern files of indexed ones were looked at.
  std::vector<std::string> listed;
  for (const auto& [name, folder] : folders) {
    if (!folder.present || (folder.links >= 2 && folder.links - 2 == folder.known_subfolders)) continue;
    if (reached_without_links(name)) listed.emplace_back(name);
  }
  search_below(workdir, std::move(listed), indexed_folders, std::move(stop));
}

PatternFileSearch::PatternFileSearch(std::string workdir, std::unordered_set<std::string> indexed_folders) {
  try {
    thread_ = std::jthread([workdir = std::move(workdir), indexed = std::move(indexed_folders)](std::stop_token stop) {
      try {
        guard_pattern_files_of_untracked_folders(workdir, indexed, stop);
      } catch (...) {
        // Out of memory: the walk beside it goes on as it would without the search.
      }
    });
  } catch (const std::system_error&) {
    // No thread: nothing is searched, as before.
  }
}

PatternFileSearch::PatternFileSearch(std::string workdir, std::string relative_folder)
    : PatternFileSearch(std::move(workdir), std::vector<std::string>{std::move(relative_folder)}) {}

PatternFileSearch::PatternFileSearch(std::string workdir, std::vector<std::string> relative_paths) {
  try {
    thread_ = std::jthread([workdir = std::move(workdir), paths = std::move(relative_paths)](std::stop_token stop) {
      try {
        for (const auto& path : paths) {
          if (stop.stop_requested()) break;
          guard_pattern_files_below(workdir, path, stop);
        }
      } catch (...) {
        // Out of memory: the walk beside it goes on as it would without the search.
      }
    });
  } catch (const std::system_error&) {
    // No thread: nothing is searched, as before.
  }
}

PatternFileWatch::PatternFileWatch() {
  auto& files = special_files();
  std::lock_guard lock(files.mutex);
  ++files.open_watches;
}

PatternFileWatch::~PatternFileWatch() {
  auto& files = special_files();
  std::lock_guard lock(files.mutex);
  if (--files.open_watches == 0 && !files.watched.empty()) {
    files.watched.clear();
    files.changed.notify_all();
  }
}

std::size_t watched_pattern_fifo_count() {
  auto& files = special_files();
  std::lock_guard lock(files.mutex);
  return files.watched.size();
}

}  // namespace ruvo::git
