#pragma once
// Folder watching over Linux inotify: each root is watched with its subfolders (one inotify watch per folder, folders
// created later included), and every change is reported as a kind and an absolute path on a thread of the watcher's own.
// Kernel queue overflows and the per-user watch limit arrive as error reports, never as failures of watch().
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>
#include "base/result.hpp"

namespace ruvo::platform {

enum class FsChangeKind { create, remove, rename, modify, other };

struct FsChange {
  FsChangeKind kind;
  std::vector<std::filesystem::path> paths;  // absolute, starting with the watched root as it was given
};

struct FsWatchError {
  std::string message;
};

using FsWatchReport = std::variant<FsChange, FsWatchError>;

// Called on the watcher's event thread only, never while the watcher holds a lock of its own.
using FsWatchHandler = std::function<void(const FsWatchReport&)>;

// Decides whether a subfolder (given relative to the root it was found under, with that root) gets a watch of its own.
using FsFolderFilter =
    std::function<bool(const std::filesystem::path& root, const std::filesystem::path& relative_folder)>;

class DirectoryWatcher {
 public:
  // Stops the event thread and returns once no handler call is running or will start.
  virtual ~DirectoryWatcher() = default;
  // Watches an existing folder (canonical path), with its subfolders when `recursive`. Nested roots may share folders.
  virtual ruvo::Result<void, std::string> watch(const std::filesystem::path& root, bool recursive) = 0;
  // Stops watching a root given to watch(); folders that another root still needs stay watched.
  virtual ruvo::Result<void, std::string> unwatch(const std::filesystem::path& root) = 0;
};

// Errors read "<system error> (os error N)".
ruvo::Result<std::unique_ptr<DirectoryWatcher>, std::string> create_inotify_watcher(FsWatchHandler handler,
                                                                                     FsFolderFilter filter);

}  // namespace ruvo::platform
