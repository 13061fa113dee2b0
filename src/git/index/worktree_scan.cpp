/*
 * Lists the work tree's folders and stats the indexed files in them, gathering the entries that
 * need a real comparison and the names the index lacks. The calling thread walks the top folder
 * first; the indexed folders found there become tasks, which walkers, one per thread, claim from a
 * shared counter and walk recursively. Each walker keeps its own findings; what they all write to
 * is a count of paths and a failure flag that stops the scan. After the threads are joined the
 * findings are merged and sorted, or dropped if the flag is set.
 */
#include "git/index/worktree_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/file_io.hpp"

namespace ruvo::git {
namespace {

// The file type is in the top bits of a mode: 0100644 & 0170000 gives 0100000, a regular file.
constexpr std::uint32_t kScanTypeMask = 0170000;
constexpr std::uint32_t kScanRegular = 0100000;
constexpr std::uint32_t kScanSymlink = 0120000;
constexpr std::uint16_t kAssumeUnchanged = 0x8000;  // flags: git's "assume valid"

// One name of a folder as the index holds it: a file (its entries at every stage) or a folder (every entry below).
struct IndexedChild {
  // A view into the index facts' path bytes, followed there by "/" for a folder, so not a C string
  // of its own.
  std::string_view name;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool folder = false;
};

// A folder below the top whose walk is left to whichever thread is free.
struct FolderTask {
  std::string prefix;  // "a/b/"
  std::size_t begin = 0;
  std::size_t end = 0;
};

class ScanWalker {
 public:
  ScanWalker(const IndexFileFacts& facts, const struct timespec& index_mtime, const StatCompareRules& rules,
             std::atomic<std::size_t>& handed_on, std::atomic<bool>& failed, std::size_t max_paths)
      : facts_(facts), index_mtime_(index_mtime), rules_(rules), handed_on_(handed_on), failed_(failed),
        max_paths_(max_paths) {}

  // Walks the folder open at `fd` (taken over) whose index entries are [begin, end). At the top, the folders found
  // are put in `tasks` instead of being walked.
  void walk(int fd, const std::string& prefix, std::size_t begin, std::size_t end, std::vector<FolderTask>* tasks) {
    // The stream owns `fd` once this succeeds and closes it on every return; only on failure must
    // it be closed by hand.
    platform::DirPtr dir{::fdopendir(fd)};
    if (!dir) {
      ::close(fd);
      fail();
      return;
    }
    const int dir_fd = ::dirfd(dir.get());
    std::vector<IndexedChild> children;
    if (!indexed_children(prefix, begin, end, children)) return fail();

    const std::size_t unknown_before = scan_.unknown.size();
    while (const dirent* item = ::readdir(dir.get())) {
      const std::string_view name(item->d_name);
      if (name == "." || name == "..") continue;
      if (name == ".git") {
        if (prefix.empty()) continue;
        return fail();  // a repository inside a tracked folder: left to the full comparison
      }
      // Needs `children` sorted by name and free of duplicates, which indexed_children has
      // ensured.
      const auto found = std::lower_bound(children.begin(), children.end(), name,
                                          [](const IndexedChild& c, std::string_view n) { return c.name < n; });
      if (found == children.end() || found->name != name) hand_on_unknown(prefix, name);
    }
    for (const IndexedChild& child : children) {
      if (failed_.load(std::memory_order_relaxed)) return;
      // The copy adds the terminating NUL that fstatat and openat need. A recursive walk
      // overwrites this buffer, so nothing may read it after walk() returns for this child.
      name_buffer_.assign(child.name);
      struct stat st;
      // Any error counts as absent, not just a missing file, so the entry becomes a suspect
      // instead of passing as clean. `st` is then unset and may be read only behind `exists`.
      const bool exists = ::fstatat(dir_fd, name_buffer_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (child.folder) {
        if (exists && S_ISDIR(st.st_mode)) {
          std::string below = prefix + name_buffer_ + "/";
          if (tasks != nullptr) {
            tasks->push_back({std::move(below), child.begin, child.end});
            continue;
          }
          // If a symbolic link took the folder's place since the fstatat, O_NOFOLLOW makes this
          // fail and the scan gives no answer, rather than walking outside the tree.
          const int child_fd = ::openat(dir_fd, name_buffer_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (child_fd < 0) return fail();
          walk(child_fd, below, child.begin, child.end, nullptr);
          continue;
        }
        // The folder is gone or is something else now: everything below it is compared, and what stands there.
        for (std::size_t i = child.begin; i < child.end; ++i) suspect(i, 0);
        // The listing loop passed over this name because the index holds it, so it has to be
        // handed on here.
        if (exists) hand_on_unknown(prefix, child.name);
        continue;
      }
      compare_file(child, exists, st, prefix);
    }
    // Names found by the recursive walks count too: something unknown in a/b/ also anchors a/. If
    // a/b/x is the first entry of both folders, its index is pushed twice.
    if (!prefix.empty() && scan_.unknown.size() != unknown_before) scan_.anchors.push_back(begin);
  }

  WorktreeScan& result() { return scan_; }

 private:
  // Groups the sorted range by the next path component. With prefix "a/", the entries a/b/x, a/b/y
  // and a/c give the folder b as [0, 2) and the file c as [2, 3). False means the paths do not fit
  // together.
  bool indexed_children(const std::string& prefix, std::size_t begin, std::size_t end,
                        std::vector<IndexedChild>& children) const {
    for (std::size_t i = begin; i < end;) {
      const std::string_view path = facts_.name(facts_.entries[i]);
      if (!path.starts_with(prefix)) return false;
      const std::string_view rest = path.substr(prefix.size());
      const std::size_t slash = rest.find('/');
      if (rest.empty() || slash == 0) return false;
      std::size_t next = i + 1;
      if (slash == std::string_view::npos) {
        while (next < end && facts_.name(facts_.entries[next]) == path) ++next;
        children.push_back({rest, i, next, false});
      } else {
        // Keeps the trailing slash, so that "a/b/" does not take in "a/b.c".
        const std::string_view folder = path.substr(0, prefix.size() + slash + 1);
        while (next < end && facts_.name(facts_.entries[next]).starts_with(folder)) ++next;
        children.push_back({rest.substr(0, slash), i, next, true});
      }
      i = next;
    }
    // Path order is not name order: "a.b" sorts before "a/x" because "." is less than "/", yet the
    // name "a" sorts before "a.b".
    std::sort(children.begin(), children.end(),
              [](const IndexedChild& a, const IndexedChild& b) { return a.name < b.name; });
    // A name held both as a file and as a folder, or twice as a folder: not an index git writes.
    return std::adjacent_find(children.begin(), children.end(), [](const IndexedChild& a, const IndexedChild& b) {
             return a.name == b.name;
           }) == children.end();
  }

  void compare_file(const IndexedChild& child, bool exists, const struct stat& st, const std::string& prefix) {
    const bool file_or_link = exists && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
    const auto mtime = exists ? static_cast<std::uint32_t>(st.st_mtim.tv_sec) : 0u;
    for (std::size_t i = child.begin; i < child.end; ++i) {
      const IndexFileEntry& entry = facts_.entries[i];
      const std::uint32_t type = entry.mode & kScanTypeMask;
      // Conflict stages, intent-to-add entries and gitlinks are suspects without a stat
      // comparison. Testing this before the flags below also makes a deleted assume-unchanged file
      // a suspect.
      if (!file_or_link || entry.stage() != 0 || (entry.extended_flags & kIndexIntentToAdd) ||
          (type != kScanRegular && type != kScanSymlink)) {
        suspect(i, mtime);
        continue;
      }
      // Compared with the work tree by nobody: reported clean while their file is there.
      if ((entry.flags & kAssumeUnchanged) || (entry.extended_flags & kIndexSkipWorktree)) continue;
      switch (compare_stat_data(entry, st, index_mtime_, rules_)) {
        case StatMatch::same:
          break;
        case StatMatch::hash:
          ++scan_.hash_candidates;
          suspect(i, mtime);
          break;
        case StatMatch::changed:
          suspect(i, mtime);
          break;
      }
    }
    // A folder, a FIFO or a socket where the index holds a file (not a gitlink's own folder): also looked at as
    // what stands there now.
    if (exists && !file_or_link && (facts_.entries[child.begin].mode & kScanTypeMask) != 0160000) {
      hand_on_unknown(prefix, child.name);
    }
  }

  void suspect(std::size_t entry, std::uint32_t mtime) {
    scan_.suspects.push_back({entry, mtime});
    count_one();
  }

  void hand_on_unknown(const std::string& prefix, std::string_view name) {
    std::string path;
    path.reserve(prefix.size() + name.size());
    path.append(prefix).append(name);
    scan_.unknown.push_back(std::move(path));
    count_one();
  }

  void count_one() {
    // fetch_add returns the old value, so a limit of 4096 lets 4096 paths through and the next one
    // fails the scan. All walkers add to the same count, and each stage of a conflicted path
    // counts.
    if (handed_on_.fetch_add(1, std::memory_order_relaxed) + 1 > max_paths_) fail();
  }

  // Relaxed order is enough: the flag only says stop, and findings are read after the threads are
  // joined.
  void fail() { failed_.store(true, std::memory_order_relaxed); }

  const IndexFileFacts& facts_;
  const struct timespec& index_mtime_;
  const StatCompareRules& rules_;
  std::atomic<std::size_t>& handed_on_;
  std::atomic<bool>& failed_;
  std::size_t max_paths_;
  std::string name_buffer_;
  WorktreeScan scan_;
};

}  // namespace

std::optional<WorktreeScan> scan_worktree(const std::string& workdir, const IndexFileFacts& facts,
                                          const struct timespec& index_mtime, const StatCompareRules& rules,
                                          const WorktreeScanLimits& limits) {
  // Grouping relies on each folder's entries being adjacent. Equal paths, the stages of a
  // conflict, pass this test.
  const bool sorted = std::is_sorted(facts.entries.begin(), facts.entries.end(),
                                     [&](const IndexFileEntry& a, const IndexFileEntry& b) {
                                       return facts.name(a) < facts.name(b);
                                     });
  if (!sorted) return std::nullopt;
  const int top_fd = ::open(workdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top_fd < 0) return std::nullopt;
  // The walk closes `top_fd` along with its directory stream, so the threads need a second
  // descriptor that stays open.
  auto top_copy = platform::open_file(workdir, O_RDONLY | O_DIRECTORY);  // the folders below are opened from it
  if (!top_copy) {
    ::close(top_fd);
    return std::nullopt;
  }

  std::atomic<std::size_t> handed_on{0};
  std::atomic<bool> failed{false};
  ScanWalker top(facts, index_mtime, rules, handed_on, failed, limits.max_paths);
  std::vector<FolderTask> tasks;
  top.walk(top_fd, "", 0, facts.entries.size(), &tasks);
  if (failed.load()) return std::nullopt;
  // Heaviest folders first, so that the threads finish together.
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const FolderTask& a, const FolderTask& b) { return a.end - a.begin > b.end - b.begin; });

  // Never more threads than folders: 8 allowed and 3 tasks give 3. The inner max keeps the upper
  // bound at 1 when there are no tasks, as clamp requires.
  const std::size_t threads = std::clamp<std::size_t>(limits.threads, 1, std::max<std::size_t>(tasks.size(), 1));
  std::vector<ScanWalker> walkers;
  // Every walker is built before a thread starts, so walkers[t] does not move while in use.
  walkers.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) walkers.emplace_back(facts, index_mtime, rules, handed_on, failed, limits.max_paths);
  std::atomic<std::size_t> next{0};
  // Each `next++` claims one task for one thread. Exceptions are caught inside because one leaving
  // a thread would end the program.
  auto run = [&](std::size_t t) noexcept {
    try {
      for (std::size_t i = next++; i < tasks.size() && !failed.load(std::memory_order_relaxed); i = next++) {
        const FolderTask& task = tasks[i];
        // "src/" becomes "src": with a trailing slash, openat would follow a symbolic link despite
        // O_NOFOLLOW.
        const std::string name = task.prefix.substr(0, task.prefix.size() - 1);
        const int fd = ::openat(top_copy->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          failed = true;
          return;
        }
        walkers[t].walk(fd, task.prefix, task.begin, task.end, nullptr);
      }
    } catch (...) {
      failed = true;  // no answer rather than half of one
    }
  };
  {
    // Leaving this block joins the workers, so the flag and the findings are final below. The
    // calling thread works as walker 0.
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(run, t);
    run(0);
  }
  if (failed.load()) return std::nullopt;

  WorktreeScan scan = std::move(top.result());
  for (auto& walker : walkers) {
    WorktreeScan& part = walker.result();
    scan.suspects.insert(scan.suspects.end(), part.suspects.begin(), part.suspects.end());
    scan.anchors.insert(scan.anchors.end(), part.anchors.begin(), part.anchors.end());
    for (auto& path : part.unknown) scan.unknown.push_back(std::move(path));
    scan.hash_candidates += part.hash_candidates;
  }
  // Which walker took which folder varies from run to run; sorting makes the result independent of
  // that.
  std::sort(scan.suspects.begin(), scan.suspects.end(),
            [](const WorktreeScan::Suspect& a, const WorktreeScan::Suspect& b) { return a.entry < b.entry; });
  std::sort(scan.anchors.begin(), scan.anchors.end());
  std::sort(scan.unknown.begin(), scan.unknown.end());
  return scan;
}

}  // namespace ruvo::git
