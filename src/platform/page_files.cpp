#include "platform/page_files.hpp"

#include <fstream>
#include <iterator>
#include <map>

namespace ruvo::platform {

std::string content_type_for_path(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html; charset=utf-8"},     {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},             {".svg", "image/svg+xml"},
      {".png", "image/png"},                     {".ico", "image/x-icon"},
      {".icns", "image/icns"},                   {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},     {".md", "text/markdown; charset=utf-8"},
  };
  const std::string extension = std::filesystem::path(std::string(path)).extension().string();
  auto it = types.find(extension);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<LoadedAsset> load_page_file(const std::filesystem::path& root, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') return std::nullopt;
  std::error_code ec;
  const auto base = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  const auto file = std::filesystem::weakly_canonical(base / std::filesystem::path(std::string(path.substr(1))), ec);
  if (ec) return std::nullopt;
  const auto relative = file.lexically_relative(base);
  if (relative.empty() || *relative.begin() == ".." || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  LoadedAsset asset;
  asset.content_type = content_type_for_path(path);
  asset.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return asset;
}

}  // namespace ruvo::platform
