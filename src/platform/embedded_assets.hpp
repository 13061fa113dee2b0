#pragma once
// The page's files, compressed into the program at build time (see tools/embed_assets.cpp).
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ruvo::platform {

struct EmbeddedAsset {
  std::string_view path;          // "/index.html", "/app/core.js", ...
  std::string_view content_type;  // "text/html; charset=utf-8", ...
  const unsigned char* data;      // zlib stream
  std::size_t compressed_size;
  std::size_t size;
};

// Defined by the generated table (library ruvo_assets).
std::span<const EmbeddedAsset> embedded_assets();
// The policy header of every page response (the text of ui/csp.txt).
std::string_view content_security_policy();

struct LoadedAsset {
  std::string content_type;
  std::string body;
};

// Finds an asset by its exact path ("/" means "/index.html") and inflates it; none when the path is not in the table.
std::optional<LoadedAsset> load_embedded_asset(std::string_view path);

// Where the shell's page comes from: the table above, or a folder's files in tests (platform/page_files.hpp).
using AssetLoader = std::function<std::optional<LoadedAsset>(std::string_view path)>;

}  // namespace ruvo::platform
