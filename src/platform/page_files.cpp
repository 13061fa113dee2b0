/*
 * Reads a page file from below a root folder, resolving symbolic links before judging whether it
 * lies inside.
 */
#include "platform/page_files.hpp"

#include <map>

#include "platform/file_io.hpp"

namespace ruvo::platform {

std::optional<LoadedAsset> load_page_file(const std::filesystem::path& root, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') return std::nullopt;
  std::error_code ec;
  const auto base = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  // The leading slash must go, as joining an absolute path would discard the base.
  const auto file = std::filesystem::weakly_canonical(base / std::filesystem::path(std::string(path.substr(1))), ec);
  if (ec) return std::nullopt;
  const auto relative = file.lexically_relative(base);
  // For root /srv/page, "/../x" resolves to /srv/x, relatively "../x", and is refused.
  if (relative.empty() || *relative.begin() == ".." || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  auto body = read_whole_file(file.native());
  if (!body) return std::nullopt;
  LoadedAsset asset;
  asset.content_type = content_type_for_path(path);
  asset.body = std::move(*body);
  return asset;
}

}  // namespace ruvo::platform
