/*
 * Resolves paths through the file system, and compares canonical paths as plain strings, so
 * path_within touches no disk.
 */
#include "platform/canonical_path.hpp"
#include "base/result.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace ruvo::platform {

ruvo::Result<std::string, std::error_code> canonical_path(const std::string& path) {
  if (path.empty()) return std::unexpected(std::error_code(ENOENT, std::generic_category()));
  if (path.find('\0') != std::string::npos) return std::unexpected(std::error_code(EINVAL, std::generic_category()));
  // Given a null buffer, realpath allocates the result with malloc, hence free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::string(resolved.get());
}

bool path_within(const std::string& inner, const std::string& outer) {
  // The root ends in "/" itself, so the boundary test below would refuse "/a": its character at
  // index 1 is "a".
  if (outer == "/") return !inner.empty() && inner.front() == '/';
  if (inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

}  // namespace ruvo::platform
