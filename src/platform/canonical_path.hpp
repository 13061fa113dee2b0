#pragma once
// The canonical form of an existing path: absolute, every symbolic link resolved, no "." or ".." left.
#include <expected>
#include <string>
#include <system_error>
#include "base/result.hpp"

namespace ruvo::platform {

// realpath(3); the error keeps errno so callers can tell "not found" from other failures. A path holding a NUL byte
// is refused with EINVAL (realpath would resolve a shorter path).
ruvo::Result<std::string, std::error_code> canonical_path(const std::string& path);

// True when `inner` equals `outer` or lies below it, compared by whole components ("/a/bc" is not inside "/a/b").
// Both must be canonical (absolute, no trailing "/" except for the root itself).
bool path_within(const std::string& inner, const std::string& outer);

}  // namespace ruvo::platform
