#pragma once
// Serving the page from a folder instead of the built-in table: used only by tests and the test host, so that a test
// page can be shown through exactly the same response path as the real one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/content_types.hpp"
#include "platform/embedded_assets.hpp"

namespace ruvo::platform {


// Reads `path` ("/index.html"; "/" means "/index.html") below `root`; none when it is missing, not a regular file or
// would leave the folder.
std::optional<LoadedAsset> load_page_file(const std::filesystem::path& root, std::string_view path);

}  // namespace ruvo::platform
