#pragma once
// Serving the page from a folder instead of the built-in table: used only by tests and the test host, so that a test
// page can be shown through exactly the same response path as the real one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/embedded_assets.hpp"

namespace ruvo::platform {

// The content type served for a file name (by extension).
std::string content_type_for_path(std::string_view path);

// Reads `path` ("/index.html"; "/" means "/index.html") below `root`; none when it is missing, not a regular file or
// would leave the folder.
std::optional<LoadedAsset> load_page_file(const std::filesystem::path& root, std::string_view path);

}  // namespace ruvo::platform
