#include "fs_watcher/file_watcher.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <variant>

#include "fs_watcher/change_filter.hpp"
#include "fs_watcher/event_queue.hpp"
#include "fs_watcher/member_lock.hpp"
#include "fs_watcher/outside_git_dirs.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::fs_watcher {

// The tests' hold on flushing, shared by the watcher and its debounce threads. While held, the debounce thread notes
// what it collects so that a test can wait until its last change has reached the watcher. (Outside the unnamed
// namespace: FileWatcher::Impl holds one.)
class FlushHold {
 public:
  bool held() const { return held_.load(); }

  void hold() {
    std::lock_guard lock(mutex_);
    collected_.clear();
    held_.store(true);
  }
  // The debounce thread only sees this after a wake() of its queue.
  void release() { held_.store(false); }

  void note_collected(const std::filesystem::path& path) {
    if (!held_.load()) return;
    std::lock_guard lock(mutex_);
    collected_.insert(path);
    changed_.notify_all();
  }

  bool wait_until_collected(const std::filesystem::path& path, std::chrono::seconds patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return collected_.contains(path); });
  }

 private:
  std::atomic<bool> held_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::filesystem::path> collected_;
};

namespace {

namespace fs = std::filesystem;

using Queue = EventQueue<FileChangeEvent>;
using WatchedPaths = MemberLock<std::set<fs::path>>;  // std::set<path> compares component by component
using CallbackSlot = MemberLock<ChangeCallback>;
using PendingEvents = std::map<fs::path, FileChangeEvent>;

std::string display(const fs::path& path) { return text::to_utf8_lossy(path.native()); }

std::unexpected<WatcherError> failure(std::string message, std::string cause = {}) {
  return std::unexpected(WatcherError{std::move(message), std::move(cause)});
}

std::uint64_t unix_seconds_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

FileChangeEvent rescan_event(const fs::path& root) {
  return FileChangeEvent{ChangeType::unknown, root, unix_seconds_now(), {{"rescan", "true"}}};
}

ChangeType change_type_of(platform::FsChangeKind kind) {
  switch (kind) {
    case platform::FsChangeKind::create: return ChangeType::created;
    case platform::FsChangeKind::remove: return ChangeType::deleted;
    case platform::FsChangeKind::rename: return ChangeType::renamed;
    case platform::FsChangeKind::modify: return ChangeType::modified;
    case platform::FsChangeKind::other: return ChangeType::unknown;
  }
  return ChangeType::unknown;
}

// The root with the most components that contains `path`, or none.
const fs::path* innermost_root(const fs::path& path, const std::set<fs::path>& roots) {
  const fs::path* best = nullptr;
  std::size_t best_count = 0;
  for (const auto& root : roots) {
    if (!strip_root(path, root)) continue;
    const std::size_t count = component_count(root);
    if (best == nullptr || count > best_count) {
      best = &root;
      best_count = count;
    }
  }
  return best;
}

// The platform watcher's handler: filters each reported path and queues it without ever waiting.
class ChangeHandler {
 public:
  ChangeHandler(fs::path fallback_root, std::vector<std::string> ignored_names, std::shared_ptr<WatchedPaths> watched,
                std::shared_ptr<const OutsideGitDirs> git_dirs, Queue::Sender sender,
                std::shared_ptr<std::atomic<bool>> rescan_requested)
      : fallback_root_(std::move(fallback_root)),
        ignored_names_(std::move(ignored_names)),
        watched_(std::move(watched)),
        git_dirs_(std::move(git_dirs)),
        sender_(std::move(sender)),
        rescan_requested_(std::move(rescan_requested)) {}

  void on_watcher_event(const platform::FsWatchReport& report) const {
    if (const auto* change = std::get_if<platform::FsChange>(&report)) {
      const ChangeType type = change_type_of(change->kind);
      for (const auto& path : change->paths) {
        // A change in a Git directory kept outside its work tree is told as one in the work tree's ".git"; as itself
        // only to a watched root that holds the directory.
        bool under_git_dir = false;
        for (const auto& seen : git_dirs_->seen_from_work_trees(path, under_git_dir)) send_if_kept(type, seen);
        if (!under_git_dir || is_under_watched_root(path)) send_if_kept(type, path);
      }
      return;
    }
    const auto& error = std::get<platform::FsWatchError>(report);
    log::warn(log::targets::fs_watcher, "Filesystem watcher error; requesting repository rescan: {}", error.message);
    std::set<fs::path> roots;
    if (auto watched = watched_->read()) {
      roots = **watched;
    } else {
      rescan_requested_->store(true);  // the flush falls back to its own root
      return;
    }
    for (const auto& root : roots) {
      if (!sender_.try_send(rescan_event(root))) {
        rescan_requested_->store(true);
        return;
      }
    }
  }

 private:
  void send_if_kept(ChangeType type, const fs::path& path) const {
    if (!is_kept(path)) return;
    if (!sender_.try_send(FileChangeEvent{type, path, unix_seconds_now(), {}})) rescan_requested_->store(true);
  }

  bool is_under_watched_root(const fs::path& path) const {
    auto watched = watched_->read();
    return watched && innermost_root(path, **watched) != nullptr;
  }

  bool is_kept(const fs::path& path) const {
    std::optional<fs::path> relative;
    if (auto watched = watched_->read()) {
      if (const auto* root = innermost_root(path, **watched)) relative = strip_root(path, *root);
      if (!relative) relative = strip_root(path, fallback_root_);
    }
    std::string text = text::to_utf8_lossy(relative ? relative->native() : path.native());
    std::replace(text.begin(), text.end(), '\\', '/');
    return is_kept_change(text, ignored_names_);
  }

  const fs::path fallback_root_;
  const std::vector<std::string> ignored_names_;
  const std::shared_ptr<WatchedPaths> watched_;
  const std::shared_ptr<const OutsideGitDirs> git_dirs_;
  const Queue::Sender sender_;
  const std::shared_ptr<std::atomic<bool>> rescan_requested_;
};

// Collects the queue and flushes one batch per root once `debounce` has passed without a new change.
class DebounceTask {
 public:
  DebounceTask(Queue::Receiver receiver, std::chrono::milliseconds debounce, fs::path start_root,
               std::shared_ptr<WatchedPaths> watched, std::shared_ptr<std::atomic<bool>> rescan_requested,
               std::shared_ptr<CallbackSlot> callback, std::shared_ptr<FlushHold> hold)
      : receiver_(std::move(receiver)),
        debounce_(debounce),
        start_root_(std::move(start_root)),
        watched_(std::move(watched)),
        rescan_requested_(std::move(rescan_requested)),
        callback_(std::move(callback)),
        hold_(std::move(hold)) {}

  void run() const {
    using Received = Queue::Received;
    PendingEvents pending;
    FileChangeEvent event;
    while (receiver_.receive(event) == Received::value) {
      add(pending, std::move(event));
      auto deadline = std::chrono::steady_clock::now() + debounce_;
      Received received = Received::value;
      while (true) {
        received = receiver_.receive_until(event, deadline);
        if (received == Received::timeout && hold_->held()) {
          received = receiver_.receive_while(event, [&] { return hold_->held(); });
        }
        if (received != Received::value) break;
        add(pending, std::move(event));
        deadline = std::chrono::steady_clock::now() + debounce_;
      }
      flush(pending);
      if (received == Received::closed) return;
    }
  }

 private:
  void add(PendingEvents& pending, FileChangeEvent&& event) const {
    hold_->note_collected(event.path);
    fs::path key = event.path;
    pending.insert_or_assign(std::move(key), std::move(event));  // a later change of a path replaces the earlier one
  }

  void flush(PendingEvents& pending) const {
    std::set<fs::path> roots;
    if (auto watched = watched_->read()) {
      roots = **watched;
    } else {
      roots = {start_root_};
    }
    std::map<fs::path, std::vector<FileChangeEvent>> batches;
    for (auto& [path, event] : pending) {
      if (const auto* root = innermost_root(path, roots)) batches[*root].push_back(std::move(event));
    }
    pending.clear();  // events under no remaining root are dropped
    if (rescan_requested_->exchange(false)) {
      for (const auto& root : roots) batches[root].push_back(rescan_event(root));
    }
    for (auto& [root, events] : batches) {
      if (events.empty()) continue;
      FileChangesPayload payload{root, std::move(events), unix_seconds_now(), 0};
      payload.count = payload.events.size();
      auto callback = callback_->read();  // held during the delivery: set_callback waits for it
      if (!callback || !**callback) continue;
      try {
        (**callback)(payload);
      } catch (...) {
        // A failing delivery loses its batch only.
      }
    }
  }

  const Queue::Receiver receiver_;
  const std::chrono::milliseconds debounce_;
  const fs::path start_root_;
  const std::shared_ptr<WatchedPaths> watched_;
  const std::shared_ptr<std::atomic<bool>> rescan_requested_;
  const std::shared_ptr<CallbackSlot> callback_;
  const std::shared_ptr<FlushHold> hold_;
};

}  // namespace

std::string_view change_type_name(ChangeType type) {
  switch (type) {
    case ChangeType::created: return "created";
    case ChangeType::modified: return "modified";
    case ChangeType::deleted: return "deleted";
    case ChangeType::renamed: return "renamed";
    case ChangeType::unknown: return "unknown";
  }
  return "unknown";
}

WatcherConfig default_watcher_config() {
  return WatcherConfig{{".git", "node_modules", "target", "__pycache__", ".venv", "venv", "dist", "build", ".idea", ".vscode"},
                       std::chrono::milliseconds(300),
                       true,
                       {}};
}

struct FileWatcher::Impl {
  explicit Impl(WatcherConfig initial) : config("config", std::move(initial)) {}

  // Each member behind its own lock. Lock order: watcher, then watched_paths, then event_sender and state.
  MemberLock<WatcherConfig> config;
  MemberLock<std::unique_ptr<platform::DirectoryWatcher>> watcher{"watcher"};
  std::shared_ptr<WatchedPaths> watched_paths = std::make_shared<WatchedPaths>("watched_paths");
  MemberLock<bool> state{"state", false};
  MemberLock<std::optional<Queue::Sender>> event_sender{"event_sender"};
  std::shared_ptr<CallbackSlot> callback = std::make_shared<CallbackSlot>("callback");
  std::shared_ptr<FlushHold> hold = std::make_shared<FlushHold>();
  std::shared_ptr<OutsideGitDirs> git_dirs = std::make_shared<OutsideGitDirs>();

  // Under the `watcher` lock, once `work_tree` is watched: adds the Git directories its `.git` file leads to outside
  // it. A directory that cannot be watched costs the page its Git events only, so it is logged, not refused.
  void watch_outside_git_dirs(platform::DirectoryWatcher& platform, const fs::path& work_tree, bool recursive) {
    for (const auto& directory : find_outside_git_dirs(work_tree)) {
      if (!git_dirs->add(directory, work_tree)) continue;  // watched for another work tree already
      if (auto added = platform.watch(directory.directory, recursive); !added) {
        log::warn(log::targets::fs_watcher, "Failed to watch Git directory {}: {}", display(directory.directory),
                  added.error());
        unwatch_outside_git_dirs(&platform, work_tree);
        return;
      }
    }
  }

  // Under the `watcher` lock, once `work_tree` is no longer watched.
  void unwatch_outside_git_dirs(platform::DirectoryWatcher* platform, const fs::path& work_tree) {
    for (const auto& directory : git_dirs->remove_for(work_tree)) {
      if (platform != nullptr) (void)platform->unwatch(directory);  // a directory that failed to watch is not there
    }
  }

  // Debounce threads, joined when they have ended or when the watcher goes. Never joined under a member lock: a
  // flush may be waiting for one.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mutex;
  std::vector<Task> tasks;

  void start_task(DebounceTask task) {
    std::lock_guard lock(tasks_mutex);
    std::erase_if(tasks, [](Task& old) {
      if (!old.done->load()) return false;
      old.thread.join();  // already at its end
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([task = std::move(task), done] {
      try {
        task.run();
      } catch (...) {
        // Only memory exhaustion gets here; the watcher keeps running without this batch.
      }
      done->store(true);
    });
    tasks.push_back(Task{std::move(thread), std::move(done)});
  }
};

FileWatcher::FileWatcher() : FileWatcher(default_watcher_config()) {}

FileWatcher::FileWatcher(WatcherConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

FileWatcher::~FileWatcher() {
  // Nothing more is delivered once teardown starts: the roots go first, so the final flushes drop what they hold.
  impl_->watched_paths->write_for_teardown()->clear();
  std::unique_ptr<platform::DirectoryWatcher> platform;
  {
    auto watcher = impl_->watcher.write_for_teardown();
    platform = std::move(*watcher);
  }
  platform.reset();
  impl_->event_sender.write_for_teardown()->reset();
  std::lock_guard lock(impl_->tasks_mutex);
  for (auto& task : impl_->tasks) {
    if (task.thread.get_id() == std::this_thread::get_id()) {
      task.thread.detach();
    } else {
      task.thread.join();
    }
  }
}

ruvo::Result<void, WatcherError> FileWatcher::watch(const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return failure(fmt::format("Failed to resolve watch path: {}", display(path)), text::os_error_text(ec.value()));

  {
    auto watched = impl_->watched_paths->read();
    if (!watched) return failure(watched.error());
    if ((*watched)->contains(canonical)) {
      log::debug(log::targets::fs_watcher, "Already watching path: {}", display(canonical));
      return {};
    }
  }

  std::optional<DebounceTask> task;
  std::optional<Queue::Sender> sender;
  {
    auto watcher = impl_->watcher.write();
    if (!watcher) return failure(watcher.error());
    auto config = impl_->config.read();
    if (!config) return failure(config.error());
    const bool recursive = (*config)->recursive;

    if (**watcher) {
      if (auto added = (**watcher)->watch(canonical, recursive); !added) {
        return failure(fmt::format("Failed to watch path: {}", display(canonical)), added.error());
      }
      impl_->watch_outside_git_dirs(***watcher, canonical, recursive);
      auto watched = impl_->watched_paths->write();
      if (!watched) return failure(watched.error());
      (*watched)->insert(canonical);
      log::info(log::targets::fs_watcher, "Started watching path: {}", display(canonical));
      return {};
    }

    // First root: a new platform watcher with its own queue, rescan flag and debounce thread.
    auto [new_sender, receiver] = Queue::create(kEventQueueCapacity);
    auto rescan_requested = std::make_shared<std::atomic<bool>>(false);
    auto handler = std::make_shared<const ChangeHandler>(canonical, (*config)->ignored_names, impl_->watched_paths,
                                                         impl_->git_dirs, new_sender, rescan_requested);
    platform::FsWatchHandler on_event = [handler](const platform::FsWatchReport& report) {
      handler->on_watcher_event(report);
    };
    platform::FsFolderFilter worth_watching = [ignored = (*config)->ignored_names, git_dirs = impl_->git_dirs](
                                                  const fs::path& root, const fs::path& folder) {
      // An outside Git directory is filtered as the work tree's ".git": its references, never its objects.
      if (auto as_git = git_dirs->as_git_folder(root, folder)) return is_folder_worth_watching(*as_git, ignored);
      return is_folder_worth_watching(folder, ignored);
    };
    auto created = (*config)->platform ? (*config)->platform(std::move(on_event), std::move(worth_watching))
                                       : platform::create_inotify_watcher(std::move(on_event), std::move(worth_watching));
    if (!created) return failure("Failed to create file watcher", created.error());
    if (auto added = (*created)->watch(canonical, recursive); !added) {
      return failure(fmt::format("Failed to watch path: {}", display(canonical)), added.error());
    }
    impl_->watch_outside_git_dirs(**created, canonical, recursive);
    **watcher = std::move(*created);
    task.emplace(std::move(receiver), (*config)->debounce, canonical, impl_->watched_paths, std::move(rescan_requested),
                 impl_->callback, impl_->hold);
    sender.emplace(std::move(new_sender));
  }
  {
    auto event_sender = impl_->event_sender.write();
    if (!event_sender) return failure(event_sender.error());
    (*event_sender)->emplace(std::move(*sender));
  }
  {
    auto watched = impl_->watched_paths->write();
    if (!watched) return failure(watched.error());
    (*watched)->insert(canonical);
  }
  {
    auto state = impl_->state.write();
    if (!state) return failure(state.error());
    **state = true;
  }
  if (auto state = impl_->state.read(); !state) return failure(state.error());
  impl_->start_task(std::move(*task));
  log::info(log::targets::fs_watcher, "Started watching path: {}", display(canonical));
  return {};
}

ruvo::Result<bool, WatcherError> FileWatcher::unwatch(const fs::path& path) {
  std::unique_ptr<platform::DirectoryWatcher> discarded;  // released after every lock: its thread may wait for one
  {
    auto watcher = impl_->watcher.write();
    if (!watcher) return failure(watcher.error());
    auto watched = impl_->watched_paths->write();
    if (!watched) return failure(watched.error());
    const auto found = (*watched)->find(without_trailing_separator(path));
    if (found == (*watched)->end()) return false;
    if (**watcher) {
      if (auto removed = (**watcher)->unwatch(*found); !removed) {
        return failure(fmt::format("Failed to unwatch path: {}", display(path)), removed.error());
      }
    }
    const fs::path root = *found;
    impl_->unwatch_outside_git_dirs((**watcher).get(), root);
    (*watched)->erase(found);
    log::info(log::targets::fs_watcher, "Stopped watching path: {}", display(root));
    if ((*watched)->empty()) {
      discarded = std::move(**watcher);
      auto event_sender = impl_->event_sender.write();
      if (!event_sender) return failure(event_sender.error());
      (*event_sender)->reset();  // with the platform watcher's own sender gone too, the queue closes
      auto state = impl_->state.write();
      if (!state) return failure(state.error());
      **state = false;
    }
  }
  return true;
}

ruvo::Result<void, WatcherError> FileWatcher::stop() {
  std::unique_ptr<platform::DirectoryWatcher> discarded;
  {
    auto watcher = impl_->watcher.write();
    if (!watcher) return failure(watcher.error());
    discarded = std::move(**watcher);
    impl_->git_dirs->clear();
  }
  discarded.reset();  // no more file-system events; waits for the event thread, which needs none of our locks now
  {
    auto event_sender = impl_->event_sender.write();
    if (!event_sender) return failure(event_sender.error());
    (*event_sender)->reset();
  }
  {
    auto watched = impl_->watched_paths->write();
    if (!watched) return failure(watched.error());
    (*watched)->clear();
  }
  {
    auto state = impl_->state.write();
    if (!state) return failure(state.error());
    **state = false;
  }
  log::info(log::targets::fs_watcher, "File watcher stopped");
  return {};
}

ruvo::Result<void, WatcherError> FileWatcher::set_callback(ChangeCallback callback) {
  ChangeCallback previous;  // destroyed after the lock: its captures may be heavy
  auto slot = impl_->callback->write();
  if (!slot) return failure(slot.error());
  previous = std::exchange(**slot, std::move(callback));
  return {};
}

std::vector<fs::path> FileWatcher::watched_paths() const {
  auto watched = impl_->watched_paths->read();
  if (!watched) return {};
  return {(*watched)->begin(), (*watched)->end()};
}

bool FileWatcher::is_watching() const {
  auto state = impl_->state.read();
  return state && **state;
}

void FileWatcher::poison_member_for_tests(std::string_view member) {
  if (member == "config") impl_->config.poison();
  if (member == "watcher") impl_->watcher.poison();
  if (member == "watched_paths") impl_->watched_paths->poison();
  if (member == "state") impl_->state.poison();
  if (member == "event_sender") impl_->event_sender.poison();
  if (member == "callback") impl_->callback->poison();
}

void FileWatcher::hold_flushes_for_tests() { impl_->hold->hold(); }

void FileWatcher::release_flushes_for_tests() {
  impl_->hold->release();
  // Only the current debounce thread can be waiting on the hold: an older one has lost its senders and is ending.
  if (auto sender = impl_->event_sender.read(); sender && (*sender)->has_value()) (**sender)->wake();
}

bool FileWatcher::wait_until_held_for_tests(const fs::path& path, std::chrono::seconds patience) {
  return impl_->hold->wait_until_collected(path, patience);
}

ruvo::Result<Json, std::string> file_changes_payload(const FileChangesPayload& payload) {
  constexpr std::string_view kInvalid = "path contains invalid UTF-8 characters";
  if (!text::is_valid_utf8(payload.project_path.native())) return std::unexpected(std::string(kInvalid));
  Json events = Json::array();
  for (const auto& event : payload.events) {
    if (!text::is_valid_utf8(event.path.native())) return std::unexpected(std::string(kInvalid));
    Json metadata = Json::object();
    for (const auto& [key, value] : event.metadata) metadata[key] = value;
    Json row = Json::object();
    row["change_type"] = change_type_name(event.change_type);
    row["path"] = event.path.native();
    row["timestamp"] = event.timestamp;
    row["metadata"] = std::move(metadata);
    events.push_back(std::move(row));
  }
  Json json = Json::object();
  json["project_path"] = payload.project_path.native();
  json["events"] = std::move(events);
  json["timestamp"] = payload.timestamp;
  json["count"] = payload.count;
  return json;
}

void emit_file_changes(platform::EventSink& sink, const FileChangesPayload& payload) {
  auto json = file_changes_payload(payload);
  if (!json) return;
  try {
    sink.emit("file-changes", *json);
  } catch (...) {
    // The page misses one batch; the next change brings a new one.
  }
}

ChangeCallback file_changes_emitter(std::shared_ptr<platform::EventSink> sink) {
  return [sink = std::move(sink)](const FileChangesPayload& payload) {
    if (sink) emit_file_changes(*sink, payload);
  };
}

}  // namespace ruvo::fs_watcher
