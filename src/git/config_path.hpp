#pragma once
// Where git finds its user's configuration, and a path in a git setting as git takes it: "~/" from the home folder
// ($HOME), an absolute path as it is, and a relative one from the folder the setting is relative to (the including
// file's for an include, the work tree's for a program git runs or a hooks folder). Normalised, without following
// links.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::git {

// None for an empty value, another user's "~name/", or a relative value without `relative_to`.
std::optional<std::string> config_path(std::string_view value, const std::optional<std::string>& relative_to);

// The user's own configuration files where git reads them under this environment, in git's order (a later value
// wins): GIT_CONFIG_GLOBAL alone when it is set, else the XDG file, then ~/.gitconfig. Whether they exist or not.
std::vector<std::string> user_config_files();

}  // namespace ruvo::git
