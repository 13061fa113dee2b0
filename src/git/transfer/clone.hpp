#pragma once
// Cloning into a new folder: the folder's name, its atomic reservation, and the libgit2 transfer with progress.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "git/git_error.hpp"
#include "git/git_manager.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace ruvo::git {

// The folder name a URL clones into ("https://host/org/repo.git" -> "repo"); never empty, never a device name.
std::string clone_folder_name(std::string_view url);

// Creates "<name>", else "<name>-2", "<name>-3", ... inside `parent` with one non-recursive mkdir each; answers the
// created folder. Only "already exists" moves on to the next candidate.
ruvo::Result<std::filesystem::path, std::string> reserve_clone_folder(const std::filesystem::path& parent,
                                                                       const std::string& name);

using ProgressSink = std::function<void(const Json& payload)>;

// Thins libgit2's transfer progress (one call per object, hundreds of thousands for a large clone, each an event
// crossing into the page) to at most one payload per `interval`: the first report always goes out, a later one only
// once `interval` has passed since the last sent; the newest report held back goes out on finish(), so the page
// always ends on the final counts.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(50);

  explicit ProgressThrottle(ProgressSink sink, Clock::duration interval = kInterval);
  void report(std::uint64_t received, std::uint64_t total, Clock::time_point now = Clock::now());
  void finish();

 private:
  ProgressSink sink_;
  Clock::duration interval_;
  std::optional<Clock::time_point> last_sent_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> held_;
};

// Clones `url` into the (existing, empty) folder, authenticating with the credential sources and reporting
// "clone-progress" payloads {received, total} to `progress` when given, thinned by ProgressThrottle; the last one
// carries the final counts.
GitResult<void> clone_into_folder(const std::string& url, const std::filesystem::path& folder,
                                  const std::optional<ProviderToken>& token, const ProgressSink& progress);

}  // namespace ruvo::git
