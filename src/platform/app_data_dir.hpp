#pragma once
// The program's per-user data folder: $XDG_DATA_HOME/com.ruvo.vevudo when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/com.ruvo.vevudo. The folder is not created here.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace ruvo::platform {

// Fails with "unknown path" when neither variable gives an absolute folder.
Result<std::filesystem::path> app_data_directory();

}  // namespace ruvo::platform
