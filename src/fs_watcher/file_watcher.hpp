#pragma once
// Watches the root folders of the open repositories and hands debounced batches of changes, one per root, to a
// callback; the project commands install a callback that emits them to the page as "file-changes".
//
// Pipeline: the platform watcher's thread filters each changed path and puts it on a queue of at most 100 events
// (never waiting: an event that finds the queue full becomes a rescan request); one debounce thread per platform
// watcher collects the queue and flushes 300 ms after the last change. A dedicated thread rather than a timer on the
// shared io_context: the debounce loop blocks on the queue, and a blocked io worker would stall every other timer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/event_sink.hpp"
#include "platform/inotify_watcher.hpp"
#include "base/result.hpp"

namespace ruvo::fs_watcher {

// Makes the platform watcher; tests put a scripted one here.
using PlatformFactory = std::function<ruvo::Result<std::unique_ptr<platform::DirectoryWatcher>, std::string>(
    platform::FsWatchHandler, platform::FsFolderFilter)>;

struct WatcherConfig {
  std::vector<std::string> ignored_names;  // folder names, compared without regard to ASCII case
  std::chrono::milliseconds debounce{300};
  bool recursive = true;
  PlatformFactory platform;  // empty: inotify
};

// The configuration the application starts with.
WatcherConfig default_watcher_config();

inline constexpr std::size_t kEventQueueCapacity = 100;

enum class ChangeType { created, modified, deleted, renamed, unknown };
std::string_view change_type_name(ChangeType type);

struct FileChangeEvent {
  ChangeType change_type = ChangeType::unknown;
  std::filesystem::path path;   // absolute, as the platform reported it; a watched root for a rescan request
  std::uint64_t timestamp = 0;  // seconds since the Unix epoch
  std::map<std::string, std::string> metadata;  // {"rescan": "true"} asks the page to reload everything
};

// One batch for one watched root.
struct FileChangesPayload {
  std::filesystem::path project_path;
  std::vector<FileChangeEvent> events;  // at most one per path
  std::uint64_t timestamp = 0;          // seconds since the Unix epoch at the flush
  std::size_t count = 0;                // events.size()
};

using ChangeCallback = std::function<void(const FileChangesPayload&)>;

// An error is shown by its message alone; `cause` keeps the underlying system or platform text for the log.
struct WatcherError {
  std::string message;
  std::string cause;
};

class FileWatcher {
 public:
  FileWatcher();
  explicit FileWatcher(WatcherConfig config);
  // Releases the platform watcher and waits for the debounce threads to deliver what they hold.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Adds a root (resolved to its canonical form). Watching a watched root again succeeds and changes nothing.
  ruvo::Result<void, WatcherError> watch(const std::filesystem::path& path);
  // Removes a root given in canonical form (a trailing "/" does not count): true when it was watched. Removing the
  // last root releases the platform watcher; the debounce thread delivers what it holds and ends.
  ruvo::Result<bool, WatcherError> unwatch(const std::filesystem::path& path);
  ruvo::Result<bool, WatcherError> unwatch_path(const std::filesystem::path& path) { return unwatch(path); }
  // Removes every root and releases the platform watcher; stopping an idle watcher succeeds.
  ruvo::Result<void, WatcherError> stop();
  // Replaces the callback; waits while a batch is being delivered.
  ruvo::Result<void, WatcherError> set_callback(ChangeCallback callback);

  std::vector<std::filesystem::path> watched_paths() const;
  bool is_watching() const;

  // Tests only: makes a member's lock unusable, as a holder that failed would ("watcher", "watched_paths", "state",
  // "event_sender", "callback", "config").
  void poison_member_for_tests(std::string_view member);
  // Tests only: while flushes are held, the debounce thread goes on collecting but sends no batch, so the changes made
  // meanwhile come in one batch however slow the machine is. Releasing lets it go, still no sooner than the quiet
  // interval after its last change. A watcher that loses its last root, or goes away, delivers regardless.
  void hold_flushes_for_tests();
  void release_flushes_for_tests();
  // Tests only: waits until a change of `path` has been collected since flushes were held; false after `patience`.
  bool wait_until_held_for_tests(const std::filesystem::path& path, std::chrono::seconds patience);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The "file-changes" payload (keys in the page's order), or "path contains invalid UTF-8 characters".
ruvo::Result<Json, std::string> file_changes_payload(const FileChangesPayload& payload);

// Emits one batch as "file-changes"; a batch that cannot be serialised, or an emit that fails, is dropped silently.
void emit_file_changes(platform::EventSink& sink, const FileChangesPayload& payload);

// The callback the project commands install: emits every batch through `sink`.
ChangeCallback file_changes_emitter(std::shared_ptr<platform::EventSink> sink);

}  // namespace ruvo::fs_watcher
