#pragma once
// The content type a page file is served with, by its extension. Header-only: the build-time asset embedder uses it
// too.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace ruvo::platform {

inline std::string content_type_for_path(std::string_view path) {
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

}  // namespace ruvo::platform
