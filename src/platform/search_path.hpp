#pragma once
// The program's PATH as a list of folders: its absolute entries only, normalised (a relative or empty entry names a
// folder that depends on where a lookup happens, which a list of places cannot hold).
#include <optional>
#include <string>
#include <vector>

namespace ruvo::platform {

std::vector<std::string> absolute_search_path();

// The first executable regular file named `name` in those folders.
std::optional<std::string> find_on_absolute_search_path(const std::string& name);

}  // namespace ruvo::platform
