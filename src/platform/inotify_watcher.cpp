#include "platform/inotify_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "platform/file_io.hpp"
#include "platform/folder_link_counts.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::platform {
namespace {

namespace fs = std::filesystem;

// No access, open or close-without-write events: the page reads files when it refreshes, and reporting those reads
// would make it refresh again.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                     IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;

// One watched folder. Nested roots share folders, so each folder remembers every root that needs it and is released
// when the last of them goes.
struct Folder {
  fs::path path;
  std::set<std::string> roots;
};

struct Root {
  std::set<int> folders;
  bool recursive = true;
};

struct WalkItem {
  fs::path folder;
  std::vector<std::string> roots;
};

// What one walk learnt of a device: whether its folders' link counts count their subfolders.
using DeviceKind = std::optional<std::pair<dev_t, bool>>;

std::string display(const fs::path& path) { return text::to_utf8_lossy(path.native()); }

// Whether the folder's file system counts subfolders in link counts (see folder_link_counts.hpp). `last` keeps the
// answer for one device through a walk, which stays on one file system for thousands of folders.
bool links_count_subfolders(const fs::path& folder, dev_t device, DeviceKind& last) {
  if (last && last->first == device) return last->second;
  const bool counts = platform::link_counts_count_subfolders(folder.native());
  last.emplace(device, counts);
  return counts;
}

// Whether a folder can be known, without opening or listing it, to hold no subfolder. Asked after the folder's
// watch exists, so a subfolder made later is reported by that watch.
bool holds_no_subfolder(const fs::path& folder, DeviceKind& last_device) {
  struct stat info {};
  return ::fstatat(AT_FDCWD, folder.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
         info.st_nlink == 2 && links_count_subfolders(folder, info.st_dev, last_device);
}

FsChangeKind kind_of_mask(std::uint32_t mask) {
  if (mask & IN_CREATE) return FsChangeKind::create;
  if (mask & IN_DELETE) return FsChangeKind::remove;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) return FsChangeKind::rename;
  if (mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) return FsChangeKind::modify;
  return FsChangeKind::other;
}

class InotifyWatcher final : public DirectoryWatcher {
 public:
  InotifyWatcher(UniqueFd inotify, UniqueFd wake, FsWatchHandler handler, FsFolderFilter filter)
      : inotify_(std::move(inotify)), wake_(std::move(wake)), handler_(std::move(handler)), filter_(std::move(filter)) {
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyWatcher() override {
    stopping_.store(true);
    signal_thread();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // destroyed from inside a handler call: the thread ends on its own after it returns
    } else {
      thread_.join();
    }
  }

  ruvo::Result<void, std::string> watch(const fs::path& root, bool recursive) override {
    const std::string key = root.native();
    std::size_t out_of_watches = 0;
    {
      std::lock_guard lock(mutex_);
      const int wd = inotify_add_watch(inotify_.get(), root.c_str(), kWatchMask);
      if (wd < 0) {
        const int error = errno;
        // The per-user watch limit is a degraded watch, not a refusal: it is reported like an overflow.
        if (error != ENOSPC) return std::unexpected(text::os_error_text(error));
        ++out_of_watches;
      }
      auto& entry = roots_[key];
      entry.recursive = recursive;
      if (wd >= 0) record_folder(wd, root, {key});
    }
    if (recursive && out_of_watches == 0) {
      std::vector<WalkItem> stack;
      std::vector<FsWatchReport> unused;
      DeviceKind device;
      scan(root, {key}, false, stack, unused, device);
      out_of_watches += walk(std::move(stack), false, false);
    }
    if (out_of_watches > 0) {
      {
        std::lock_guard lock(mutex_);
        pending_errors_.push_back(watch_limit_message(out_of_watches, root));
      }
      signal_thread();
    }
    return {};
  }

  ruvo::Result<void, std::string> unwatch(const fs::path& root) override {
    std::lock_guard lock(mutex_);
    const auto found = roots_.find(root.native());
    if (found == roots_.end()) return std::unexpected(fmt::format("{} is not watched", display(root)));
    for (const int wd : found->second.folders) {
      const auto folder = folders_.find(wd);
      if (folder == folders_.end()) continue;
      folder->second.roots.erase(found->first);
      if (folder->second.roots.empty()) {
        inotify_rm_watch(inotify_.get(), wd);  // fails harmlessly when the folder is already gone
        erase_folder(wd);
      }
    }
    roots_.erase(found);
    return {};
  }

 private:
  void signal_thread() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  }

  void deliver(const FsWatchReport& report) {
    try {
      handler_(report);
    } catch (...) {
      // The handler has nowhere to report to; losing one report must not end the event thread.
    }
  }

  static std::string watch_limit_message(std::size_t folders, const fs::path& under) {
    return fmt::format("inotify watch limit reached, {} folder(s) under {} are not watched: {}", folders, display(under),
                       text::os_error_text(ENOSPC));
  }

  // Under mutex_: whether `root` (still watched) wants a watch on `folder`.
  bool wants(const std::string& root, const fs::path& folder) const {
    const auto found = roots_.find(root);
    if (found == roots_.end()) return false;
    const std::string& text = folder.native();
    if (text == root) return true;
    if (!found->second.recursive) return false;
    const std::size_t skip = root == "/" ? 1 : root.size() + 1;
    if (text.size() <= skip || text.compare(0, root.size(), root) != 0) return false;
    return filter_(fs::path(root), fs::path(text.substr(skip)));
  }

  // Under mutex_.
  void record_folder(int wd, const fs::path& path, const std::vector<std::string>& roots) {
    Folder& folder = folders_[wd];
    if (folder.path != path) {
      if (!folder.path.empty()) {
        const auto old = by_path_.find(folder.path.native());
        if (old != by_path_.end() && old->second == wd) by_path_.erase(old);
      }
      folder.path = path;
    }
    const auto [slot, inserted] = by_path_.try_emplace(path.native(), wd);
    if (!inserted && slot->second != wd) {
      const int stale = slot->second;  // the folder was replaced without us seeing its removal
      slot->second = wd;
      erase_folder(stale);
    }
    for (const auto& root : roots) {
      folder.roots.insert(root);
      roots_[root].folders.insert(wd);
    }
  }

  // Under mutex_.
  void erase_folder(int wd) {
    const auto folder = folders_.find(wd);
    if (folder == folders_.end()) return;
    for (const auto& root : folder->second.roots) {
      if (auto found = roots_.find(root); found != roots_.end()) found->second.folders.erase(wd);
    }
    const auto by_path = by_path_.find(folder->second.path.native());
    if (by_path != by_path_.end() && by_path->second == wd) by_path_.erase(by_path);
    folders_.erase(folder);
  }

  // Under mutex_: the watched folders at `path` and below it.
  std::vector<int> subtree(const fs::path& path) const {
    std::vector<int> found;
    const std::string& key = path.native();
    if (const auto exact = by_path_.find(key); exact != by_path_.end()) found.push_back(exact->second);
    const std::string prefix = key + "/";
    for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first.starts_with(prefix); ++it) {
      found.push_back(it->second);
    }
    return found;
  }

  // Under mutex_: a folder moved out of the watched tree takes its subfolders' watches with it.
  void drop_subtree(const fs::path& path) {
    for (const int wd : subtree(path)) {
      inotify_rm_watch(inotify_.get(), wd);
      erase_folder(wd);
    }
  }

  // Under mutex_: a folder moved within the watched tree keeps its watches; only their paths change.
  void rename_subtree(const fs::path& from, const fs::path& to) {
    const std::size_t old_length = from.native().size();
    for (const int wd : subtree(from)) {
      const auto folder = folders_.find(wd);
      if (folder == folders_.end()) continue;
      const fs::path moved = to.native() + folder->second.path.native().substr(old_length);
      std::vector<std::string> roots(folder->second.roots.begin(), folder->second.roots.end());
      record_folder(wd, moved, roots);
    }
  }

  // Lists a folder: subfolders go on the stack, every entry becomes a creation report when asked for.
  void scan(const fs::path& folder, const std::vector<std::string>& roots, bool report_entries,
            std::vector<WalkItem>& stack, std::vector<FsWatchReport>& reports, DeviceKind& device) const {
    // Only subfolders matter unless entries are reported; most folders of a large tree have none, and opening and
    // listing them was most of the first watch's time.
    if (!report_entries && holds_no_subfolder(folder, device)) return;
    auto fd = open_file(folder.native(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) return;
    DirPtr dir(::fdopendir(fd->get()));
    if (!dir) return;
    fd->release();  // the folder stream owns it now
    while (!stopping_.load()) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) break;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info {};
        is_dir = ::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
      }
      // A path is built only for what needs one: splitting a path into its components for each of a large tree's
      // files was most of a first watch's processor time, which the first status of a newly opened project shares.
      if (!report_entries && !is_dir) continue;
      fs::path child = folder / fs::path(std::string(name));
      if (report_entries) reports.push_back(FsChange{FsChangeKind::create, {child}});
      if (is_dir) stack.push_back(WalkItem{std::move(child), roots});
    }
  }

  // Watches every folder on the stack and below, for the roots that want it; a folder is watched before it is listed,
  // so entries created in between are either listed or reported by the new watch. Returns the number of folders the
  // watch limit kept out. Reports (creations found by listing) are delivered only on the event thread.
  std::size_t walk(std::vector<WalkItem> stack, bool report_entries, bool on_event_thread) {
    std::size_t out_of_watches = 0;
    std::vector<FsWatchReport> reports;
    DeviceKind device;
    while (!stack.empty() && !stopping_.load()) {
      WalkItem item = std::move(stack.back());
      stack.pop_back();
      std::vector<std::string> roots;
      {
        std::lock_guard lock(mutex_);
        for (auto& root : item.roots) {
          if (wants(root, item.folder)) roots.push_back(std::move(root));
        }
        if (roots.empty()) continue;
        const int wd = inotify_add_watch(inotify_.get(), item.folder.c_str(), kWatchMask);
        if (wd < 0) {
          if (errno == ENOSPC) ++out_of_watches;
          continue;  // gone already, not a folder any more, or not readable: nothing to watch
        }
        record_folder(wd, item.folder, roots);
      }
      scan(item.folder, roots, report_entries, stack, reports, device);
      if (on_event_thread) {
        for (const auto& report : reports) deliver(report);
      }
      reports.clear();
    }
    return out_of_watches;
  }

  void rewalk_roots() {
    std::vector<WalkItem> stack;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [root, entry] : roots_) stack.push_back(WalkItem{fs::path(root), {root}});
    }
    for (auto& item : stack) {
      const fs::path root = item.folder;
      if (const auto missed = walk({std::move(item)}, false, true); missed > 0) {
        deliver(FsWatchError{watch_limit_message(missed, root)});
      }
    }
  }

  // Under mutex_: a folder moved away whose arrival was not the next event left the watched tree.
  void settle_pending_move() {
    if (!pending_move_) return;
    drop_subtree(pending_move_->second);
    pending_move_.reset();
  }

  void process(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      {
        std::lock_guard lock(mutex_);
        settle_pending_move();
      }
      deliver(FsWatchError{"inotify event queue overflowed; changes were lost"});
      rewalk_roots();  // folders created during the loss have no watch yet
      return;
    }
    FsChange change{kind_of_mask(event.mask), {}};
    std::vector<std::string> roots;
    enum class Follow { nothing, list_new_folder, watch_moved_folder } follow = Follow::nothing;
    {
      std::lock_guard lock(mutex_);
      const bool arrival_of_pending_move = pending_move_ && (event.mask & IN_MOVED_TO) &&
                                           event.cookie == pending_move_->first;
      if (!arrival_of_pending_move) settle_pending_move();
      const auto found = folders_.find(event.wd);
      if (found == folders_.end()) return;  // a watch released since the kernel queued this event
      if (event.mask & IN_IGNORED) {
        erase_folder(event.wd);
        return;
      }
      const Folder& folder = found->second;
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // Other folders' removals and moves are reported by their parents; a root has no watched parent.
        if (!roots_.contains(folder.path.native())) return;
        change.kind = (event.mask & IN_DELETE_SELF) ? FsChangeKind::remove : FsChangeKind::rename;
        change.paths.push_back(folder.path);
      } else {
        change.paths.push_back(event.len > 0 ? folder.path / fs::path(std::string(event.name)) : folder.path);
      }
      if (event.mask & IN_ISDIR) {
        const fs::path& path = change.paths.front();
        roots.assign(folder.roots.begin(), folder.roots.end());
        if (event.mask & IN_MOVED_FROM) {
          // Settled by the next event: its arrival inside the tree, or anything else (a move out of the tree).
          pending_move_.emplace(event.cookie, path);
        } else if (arrival_of_pending_move) {
          rename_subtree(pending_move_->second, path);
          pending_move_.reset();
          const bool wanted = std::any_of(roots.begin(), roots.end(), [&](const auto& root) { return wants(root, path); });
          if (wanted) {
            follow = Follow::watch_moved_folder;
          } else {
            drop_subtree(path);  // moved to a place none of its roots watches (renamed to an ignored name)
          }
        } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
          follow = Follow::list_new_folder;
        }
      }
    }
    const fs::path path = change.paths.front();
    deliver(change);
    if (follow == Follow::nothing) return;
    // A new folder (or one moved in from outside) is watched, then listed for what appeared in it before the watch
    // existed. A folder moved within the tree kept its watches; the walk only adds what its new place needs.
    const bool list_entries = follow == Follow::list_new_folder;
    if (const auto missed = walk({WalkItem{path, std::move(roots)}}, list_entries, true); missed > 0) {
      deliver(FsWatchError{watch_limit_message(missed, path)});
    }
  }

  void deliver_pending_errors() {
    std::vector<std::string> errors;
    {
      std::lock_guard lock(mutex_);
      errors.swap(pending_errors_);
    }
    for (auto& message : errors) deliver(FsWatchError{std::move(message)});
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    while (!stopping_.load()) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        deliver(FsWatchError{fmt::format("inotify wait failed: {}", text::os_error_text(errno))});
        return;
      }
      if (stopping_.load()) return;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read_bytes = ::read(wake_.get(), &count, sizeof count);
        deliver_pending_errors();
      }
      if (!(fds[0].revents & POLLIN)) continue;
      while (!stopping_.load()) {
        const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
        if (length < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) deliver(FsWatchError{fmt::format("inotify read failed: {}", text::os_error_text(errno))});
          // Both halves of a rename are queued by the same system call: a lone departure left the tree.
          std::lock_guard lock(mutex_);
          settle_pending_move();
          break;
        }
        for (ssize_t offset = 0; offset < length && !stopping_.load();) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
          process(*event);
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    }
  }

  UniqueFd inotify_;
  UniqueFd wake_;
  const FsWatchHandler handler_;
  const FsFolderFilter filter_;
  std::atomic<bool> stopping_{false};

  // Guards the tables below. Held only for table updates and inotify_add_watch/rm_watch, never while a handler runs
  // or a folder is listed, so watch()/unwatch() stay prompt during an event storm.
  mutable std::mutex mutex_;
  std::unordered_map<int, Folder> folders_;
  std::map<std::string, int> by_path_;  // ordered: a moved folder's subtree is one range
  std::map<std::string, Root> roots_;
  std::vector<std::string> pending_errors_;  // raised outside the event thread, delivered by it
  std::optional<std::pair<std::uint32_t, fs::path>> pending_move_;  // cookie and old path of a folder moved away

  std::thread thread_;  // last: starts after every member above exists
};

}  // namespace

ruvo::Result<std::unique_ptr<DirectoryWatcher>, std::string> create_inotify_watcher(FsWatchHandler handler,
                                                                                     FsFolderFilter filter) {
  UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify.get() < 0) return std::unexpected(text::os_error_text(errno));
  UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.get() < 0) return std::unexpected(text::os_error_text(errno));
  if (!filter) filter = [](const fs::path&, const fs::path&) { return true; };
  return std::make_unique<InotifyWatcher>(std::move(inotify), std::move(wake), std::move(handler), std::move(filter));
}

}  // namespace ruvo::platform
