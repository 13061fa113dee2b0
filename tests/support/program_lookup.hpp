#pragma once
// Finding the programs that test peers need, so a missing one becomes a skip reason instead of a failure.
#include <filesystem>
#include <optional>
#include <string>

namespace ruvo::testing {

// The first executable file of that name in a folder of PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace ruvo::testing
