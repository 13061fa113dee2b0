#pragma once
// The install identity: a random version 4 UUID kept in "update-install-id" in the application data folder, created
// once and never rewritten. It is the only thing that tells one installation's checks and heartbeats apart.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace ruvo::updates {

inline constexpr const char* kInstallIdFileName = "update-install-id";

// Creates the file (and its folders) when it does not exist, else reads it. A file whose trimmed content is not 36
// hexadecimal digits and dashes fails with "Invalid installation identity"; it is never replaced.
Result<std::string> load_or_create_install_id(const std::filesystem::path& file);

// The identity of this installation: the application data folder ("unknown path" when there is none) joined with
// kInstallIdFileName.
Result<std::string> installation_identity();

}  // namespace ruvo::updates
