#include "fs_watcher/file_watcher.hpp"

#include "runtime/logging.hpp"

namespace ruvo::fs_watcher {

namespace {
constexpr std::string_view kTarget = "ruvo_vevudo::fs_watcher";
}

// Bookkeeping only for now: the platform watch arrives with the inotify layer.
struct FileWatcher::Impl {
  WatcherConfig config;
  mutable std::mutex mutex;
  std::set<std::filesystem::path> watched;
  ChangeCallback callback;
};

WatcherConfig default_watcher_config() {
  return WatcherConfig{{".git", "node_modules", "target", "__pycache__", ".venv", "venv", "dist", "build", ".idea", ".vscode"},
                       std::chrono::milliseconds(300),
                       true};
}

FileWatcher::FileWatcher(WatcherConfig config) : impl_(std::make_unique<Impl>()) { impl_->config = std::move(config); }
FileWatcher::~FileWatcher() = default;

std::expected<void, std::string> FileWatcher::watch(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected("Failed to resolve watch path: " + ec.message());
  std::lock_guard lock(impl_->mutex);
  if (!impl_->watched.insert(canonical).second) {
    log::debug(kTarget, "Already watching path: {}", canonical.string());
    return {};
  }
  log::info(kTarget, "Started watching path: {}", canonical.string());
  return {};
}

std::expected<bool, std::string> FileWatcher::unwatch_path(const std::filesystem::path& path) {
  std::lock_guard lock(impl_->mutex);
  auto normal = path.lexically_normal();
  for (auto it = impl_->watched.begin(); it != impl_->watched.end(); ++it) {
    if (it->lexically_normal() == normal || (it->lexically_normal() / "") == normal) {
      impl_->watched.erase(it);
      log::info(kTarget, "Stopped watching path: {}", path.string());
      return true;
    }
  }
  return false;
}

std::expected<void, std::string> FileWatcher::set_callback(ChangeCallback callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->callback = std::move(callback);
  return {};
}

std::expected<void, std::string> FileWatcher::stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->watched.clear();
  log::info(kTarget, "File watcher stopped");
  return {};
}

std::vector<std::filesystem::path> FileWatcher::watched_paths() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->watched.begin(), impl_->watched.end()};
}

Json file_changes_payload(const FileChangeBatch& batch) {
  Json events = Json::array();
  for (const auto& event : batch.events) {
    Json metadata = Json::object();
    for (const auto& [key, value] : event.metadata) metadata[key] = value;
    events.push_back(Json{{"change_type", event.change_type},
                          {"path", event.path},
                          {"timestamp", event.timestamp},
                          {"metadata", metadata}});
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return Json{{"project_path", batch.project_path},
              {"events", events},
              {"timestamp", now},
              {"count", batch.events.size()}};
}

}  // namespace ruvo::fs_watcher
