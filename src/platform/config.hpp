#pragma once
// Deployment settings: the process environment first, then an optional .env file read once per process.
#include <filesystem>
#include <functional>
#include <vector>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ruvo::platform::config {

using DotenvMap = std::map<std::string, std::string>;

// The environment value when set and valid UTF-8 (even empty); otherwise the .env value; otherwise none.
std::optional<std::string> get_config_value(std::string_view key);

// The .env file that the one-time load selected, if any (known after the first lookup that missed the environment).
std::optional<std::filesystem::path> selected_config_file();
// The same, loading the .env file first when no lookup has done so yet.
std::optional<std::filesystem::path> loaded_config_file();

// Parses .env text. `lookup_env` answers $NAME references from the process environment. Errors name the faulty line.
std::optional<DotenvMap> parse_dotenv(std::string_view text,
                                      const std::function<std::optional<std::string>(const std::string&)>& lookup_env,
                                      std::string* error = nullptr);

// The candidate files in the order they are tried.
std::vector<std::filesystem::path> dotenv_candidates();

// Tests only: forget the loaded map so that the next lookup loads again.
void reset_for_tests();

}  // namespace ruvo::platform::config
