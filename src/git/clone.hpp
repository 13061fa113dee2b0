#pragma once
// Cloning into a new folder: the folder's name, its atomic reservation, and the libgit2 transfer with progress.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "git/git_error.hpp"
#include "git/git_manager.hpp"
#include "json.hpp"

namespace ruvo::git {

// The folder name a URL clones into ("https://host/org/repo.git" -> "repo"); never empty, never a device name.
std::string clone_folder_name(std::string_view url);

// Creates "<name>", else "<name>-2", "<name>-3", ... inside `parent` with one non-recursive mkdir each; answers the
// created folder. Only "already exists" moves on to the next candidate.
std::expected<std::filesystem::path, std::string> reserve_clone_folder(const std::filesystem::path& parent,
                                                                       const std::string& name);

using ProgressSink = std::function<void(const Json& payload)>;

// Clones `url` into the (existing, empty) folder, authenticating with the credential sources and reporting
// "clone-progress" payloads {received, total} to `progress` when given.
GitResult<void> clone_into_folder(const std::string& url, const std::filesystem::path& folder,
                                  const std::optional<ProviderToken>& token, const ProgressSink& progress);

}  // namespace ruvo::git
