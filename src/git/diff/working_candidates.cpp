#include "git/diff/working_candidates.hpp"

#include <git2.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "git/handles.hpp"
#include "git/filter_drivers.hpp"
#include "platform/unique_fd.hpp"
#include "platform/processors.hpp"

namespace ruvo::git {
namespace {

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kRegular = 0100000;
constexpr std::uint32_t kSymlink = 0120000;
constexpr std::uint32_t kGitlink = 0160000;

// Below this many index entries one thread does it all.
constexpr std::size_t kParallelMinEntries = 4096;

bool config_flag(git_config* config, const char* key) {
  int value = 0;
  if (git_config_get_bool(&value, config, key) < 0) {
    git_error_clear();
    return false;
  }
  return value != 0;
}

// Entries stat data cannot vouch for: libgit2 decides them by more than the stat data (conflicts, intent-to-add,
// skip-worktree, assume-unchanged, gitlinks and any mode that is not a plain file or a link).
bool always_listed(const git_index_entry& entry) {
  const std::uint32_t type = entry.mode & kTypeMask;
  return GIT_INDEX_ENTRY_STAGE(&entry) != 0 ||
         (entry.flags_extended & (GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_SKIP_WORKTREE)) != 0 ||
         (entry.flags & GIT_INDEX_ENTRY_VALID) != 0 || (type != kRegular && type != kSymlink);
}

// Whether the file may differ from the entry: any recorded stat field differs (every field is compared, whatever
// core.trustctime, core.filemode, core.symlinks or core.checkStat say, so that more files are listed, never fewer),
// or the file is racily clean (written no earlier than the index's second, as git judges it), which libgit2 settles
// by hashing.
bool may_differ(const git_index_entry& entry, const struct stat& st, const struct timespec& index_mtime) {
  std::uint32_t mode = 0;
  if (S_ISLNK(st.st_mode)) {
    mode = kSymlink;
  } else if (S_ISREG(st.st_mode)) {
    mode = (st.st_mode & S_IXUSR) ? 0100755 : 0100644;
  } else {
    return true;
  }
  if (mode != entry.mode || static_cast<std::uint32_t>(st.st_size) != entry.file_size ||
      static_cast<std::int32_t>(st.st_mtim.tv_sec) != entry.mtime.seconds ||
      static_cast<std::uint32_t>(st.st_mtim.tv_nsec) != entry.mtime.nanoseconds ||
      static_cast<std::int32_t>(st.st_ctim.tv_sec) != entry.ctime.seconds ||
      static_cast<std::uint32_t>(st.st_ctim.tv_nsec) != entry.ctime.nanoseconds ||
      static_cast<std::uint32_t>(st.st_ino) != entry.ino || static_cast<std::uint32_t>(st.st_dev) != entry.dev ||
      st.st_uid != entry.uid || st.st_gid != entry.gid) {
    return true;
  }
  return entry.mtime.seconds >= static_cast<std::int32_t>(index_mtime.tv_sec);
}

bool is_dot_git(std::string_view name) {
  return name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
         (name[3] | 0x20) == 't';
}

// A folder to look through: its path ("" for the top, else ending in "/") and the index entries below it.
struct Folder {
  std::string path;
  std::size_t first = 0;
  std::size_t end = 0;
};

// What the index knows under one name of a folder: file entries (stages of one path) and/or a folder's entries.
struct IndexChild {
  std::size_t file_first = 0, file_end = 0;
  std::size_t folder_first = 0, folder_end = 0;
  bool seen_on_disk = false;
};

class CandidateWalk {
 public:
  CandidateWalk(std::vector<const git_index_entry*> entries, int root_fd, const struct timespec& index_mtime)
      : entries_(std::move(entries)), root_fd_(root_fd), index_mtime_(index_mtime) {}

  // Looks through one folder: lists candidates into `out` and the tracked folders below into `below`. False when
  // the top of the work tree cannot be read.
  bool visit(const Folder& folder, std::vector<std::string>& out, std::vector<Folder>& below, bool& missing) {
    platform::UniqueFd owned;
    int fd = root_fd_;
    if (!folder.path.empty()) {
      const std::string name = folder.path.substr(0, folder.path.size() - 1);
      owned = platform::UniqueFd(::openat(root_fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!owned.valid()) {
        // Gone or replaced meanwhile: its name and everything the index has below it.
        out.push_back(name);
        list_range(folder.first, folder.end, out);
        missing = true;
        return true;
      }
      fd = owned.get();
    }
    std::unordered_map<std::string_view, IndexChild> children = index_children(folder);
    const auto look_at = [&](const char* d_name, unsigned char d_type) {
      const std::string_view name(d_name);
      if (name == "." || name == "..") return;
      unsigned char type = d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone: as if never listed
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      auto child = children.find(name);
      if (child == children.end()) {
        if (is_dot_git(name)) return;  // never listed by the walk either
        out.push_back(folder.path + std::string(name) + (type == DT_DIR ? "/" : ""));
        return;
      }
      IndexChild& known = child->second;
      known.seen_on_disk = true;
      const bool has_file = known.file_end > known.file_first;
      const bool has_folder = known.folder_end > known.folder_first;
      if (has_folder && (has_file || type != DT_DIR)) {
        // A tracked folder replaced by something else (or a path both a file and a folder in the index).
        out.push_back(folder.path + std::string(name));
        list_range(known.folder_first, known.folder_end, out);
        list_range(known.file_first, known.file_end, out);
        missing = true;
        return;
      }
      if (has_folder) {
        below.push_back(Folder{folder.path + std::string(name) + "/", known.folder_first, known.folder_end});
        return;
      }
      const git_index_entry& entry = *entries_[known.file_first];
      bool listed = known.file_end - known.file_first > 1 || always_listed(entry);
      if (!listed) {
        struct stat st;
        if (::fstatat(fd, d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          missing = true;
          listed = true;
        } else {
          listed = may_differ(entry, st, index_mtime_);
          if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) missing = true;
        }
      }
      if (listed) out.emplace_back(entry.path);
    };
    // The names are read straight from the open folder, without a stream around it (two calls fewer a folder).
    alignas(8) char listing[32768];
    while (true) {
      const ssize_t read = ::getdents64(fd, listing, sizeof listing);
      if (read == 0) break;
      if (read < 0) {
        if (folder.path.empty()) return false;
        out.push_back(folder.path.substr(0, folder.path.size() - 1));
        list_range(folder.first, folder.end, out);
        missing = true;
        return true;
      }
      for (ssize_t offset = 0; offset < read;) {
        const auto* item = reinterpret_cast<const struct dirent64*>(listing + offset);
        offset += item->d_reclen;
        look_at(item->d_name, item->d_type);
      }
    }
    // Names of the index with nothing on disk: deleted.
    for (const auto& [name, known] : children) {
      if (known.seen_on_disk) continue;
      missing = true;
      list_range(known.file_first, known.file_end, out);
      list_range(known.folder_first, known.folder_end, out);
    }
    return true;
  }

 private:
  void list_range(std::size_t first, std::size_t end, std::vector<std::string>& out) const {
    for (std::size_t i = first; i < end; ++i) out.emplace_back(entries_[i]->path);
  }

  // The index's entries below `folder` grouped by their next name (a run of neighbours: paths that share a prefix
  // sort together).
  std::unordered_map<std::string_view, IndexChild> index_children(const Folder& folder) const {
    std::unordered_map<std::string_view, IndexChild> children;
    const std::size_t skip = folder.path.size();
    std::size_t i = folder.first;
    while (i < folder.end) {
      const std::string_view rest = std::string_view(entries_[i]->path).substr(skip);
      const auto slash = rest.find('/');
      const std::string_view name = rest.substr(0, slash);
      std::size_t j = i + 1;
      if (slash == std::string_view::npos) {
        while (j < folder.end && std::string_view(entries_[j]->path).substr(skip) == name) ++j;
        IndexChild& child = children[name];
        child.file_first = i;
        child.file_end = j;
      } else {
        const std::string_view prefix = std::string_view(entries_[i]->path).substr(0, skip + slash + 1);
        while (j < folder.end && std::string_view(entries_[j]->path).starts_with(prefix)) ++j;
        IndexChild& child = children[name];
        child.folder_first = i;
        child.folder_end = j;
      }
      i = j;
    }
    return children;
  }

  std::vector<const git_index_entry*> entries_;
  int root_fd_;
  struct timespec index_mtime_;
};

}  // namespace

std::optional<WorkingCandidates> find_working_candidates(git_repository* repo, git_index* index,
                                                         const struct timespec& index_mtime, unsigned threads) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return std::nullopt;
  {
    // Paths compared without regard to case or after recomposing Unicode names do not match the work tree's bytes.
    auto config = acquire(git_repository_config_snapshot, repo);
    if (!config) return std::nullopt;
    const bool unusual =
        config_flag(config->get(), "core.ignorecase") || config_flag(config->get(), "core.precomposeunicode");
    if (unusual) return std::nullopt;
  }
  if (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) return std::nullopt;

  const std::size_t count = git_index_entrycount(index);
  std::vector<const git_index_entry*> entries;
  entries.reserve(count);
  bool gitlinks = false;
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (entry == nullptr || entry->path == nullptr) return std::nullopt;
    // Runs of one folder are found by sorted order: anything else takes the whole walk.
    if (!entries.empty() && std::strcmp(entries.back()->path, entry->path) > 0) return std::nullopt;
    if ((entry->mode & kTypeMask) == kGitlink) gitlinks = true;
    entries.push_back(entry);
  }

  platform::UniqueFd root(::open(workdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::nullopt;
  CandidateWalk walk(std::move(entries), root.get(), index_mtime);

  if (threads == 0) threads = count < kParallelMinEntries ? 1u : std::clamp(platform::usable_processors(), 1u, 4u);

  // Folders wait in one queue; each thread takes the next, adds the tracked folders below it, and keeps its own
  // candidates.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Folder> queue{Folder{"", 0, count}};
  std::size_t busy = 0;
  bool failed = false;
  std::vector<std::vector<std::string>> found(threads);
  std::vector<char> missing(threads, 0);
  const auto work = [&](unsigned t) {
    std::vector<Folder> below;
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return failed || !queue.empty() || busy == 0; });
      if (failed || queue.empty()) return;
      Folder folder = std::move(queue.front());
      queue.pop_front();
      ++busy;
      lock.unlock();
      bool ok = false;
      bool saw_missing = false;
      below.clear();
      try {
        ok = walk.visit(folder, found[t], below, saw_missing);
      } catch (...) {
        ok = false;  // nothing unwinds out of a thread: the whole walk is taken instead
      }
      lock.lock();
      --busy;
      if (saw_missing) missing[t] = 1;
      if (!ok) failed = true;
      for (auto& next : below) queue.push_back(std::move(next));
      changed.notify_all();
    }
  };
  if (threads == 1) {
    work(0);
  } else {
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&work, t, filter_scope = FilterLimitScope::current()] {
        const FilterLimitScope budget(filter_scope);
        work(t);
      });
    }
  }
  if (failed) return std::nullopt;

  WorkingCandidates candidates;
  candidates.index_entries = count;
  candidates.gitlinks = gitlinks;
  std::size_t total = 0;
  for (const auto& part : found) total += part.size();
  candidates.paths.reserve(total);
  for (auto& part : found) {
    for (auto& path : part) candidates.paths.push_back(std::move(path));
  }
  std::sort(candidates.paths.begin(), candidates.paths.end());
  candidates.paths.erase(std::unique(candidates.paths.begin(), candidates.paths.end()), candidates.paths.end());
  candidates.missing_entries = std::find(missing.begin(), missing.end(), 1) != missing.end();
  return candidates;
}

}  // namespace ruvo::git
