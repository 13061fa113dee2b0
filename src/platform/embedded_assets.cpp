/*
 * Looks a path up in the embedded table by linear search and inflates the first match into a
 * string of its own.
 */
#include "platform/embedded_assets.hpp"

#include <zlib.h>

namespace ruvo::platform {

std::optional<LoadedAsset> load_embedded_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : embedded_assets()) {
    if (asset.data == nullptr || asset.path != path) continue;
    LoadedAsset loaded;
    loaded.content_type = std::string(asset.content_type);
    loaded.body.resize(asset.size);
    uLongf size = asset.size;
    // `size` goes in as the buffer's capacity and comes back as the inflated length, so a stream
    // shorter than the table says is refused too.
    if (uncompress(reinterpret_cast<Bytef*>(loaded.body.data()), &size, asset.data, asset.compressed_size) != Z_OK ||
        size != asset.size) {
      return std::nullopt;
    }
    return loaded;
  }
  return std::nullopt;
}

}  // namespace ruvo::platform
