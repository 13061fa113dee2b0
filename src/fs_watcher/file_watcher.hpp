#pragma once
// Watches project folders recursively and hands debounced batches of changes to a callback.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "json.hpp"

namespace ruvo::fs_watcher {

struct WatcherConfig {
  std::vector<std::string> ignore;  // directory names, compared without regard to ASCII case
  std::chrono::milliseconds debounce{300};
  bool recursive = true;
};

// The configuration the application starts with.
WatcherConfig default_watcher_config();

struct FileChangeEvent {
  std::string change_type;  // "created", "modified", "deleted", "renamed", "unknown"
  std::string path;
  std::uint64_t timestamp = 0;  // milliseconds since the epoch
  std::vector<std::pair<std::string, std::string>> metadata;
};

struct FileChangeBatch {
  std::string project_path;
  std::vector<FileChangeEvent> events;
};

using ChangeCallback = std::function<void(const FileChangeBatch&)>;

class FileWatcher {
 public:
  explicit FileWatcher(WatcherConfig config);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  std::expected<void, std::string> watch(const std::filesystem::path& path);
  std::expected<bool, std::string> unwatch_path(const std::filesystem::path& path);
  std::expected<void, std::string> set_callback(ChangeCallback callback);
  std::expected<void, std::string> stop();
  std::vector<std::filesystem::path> watched_paths() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The "file-changes" payload of one batch (keys in the page's order).
Json file_changes_payload(const FileChangeBatch& batch);

}  // namespace ruvo::fs_watcher
