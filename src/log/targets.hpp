#pragma once
// The targets that log lines are written under, one name each, so that RUVO_LOG directives and the code agree on
// them (a target also covers its sub-targets, see logging.hpp).
#include <string_view>

namespace ruvo::log::targets {

inline constexpr std::string_view auth = "ruvo_vevudo::auth";
inline constexpr std::string_view commands = "ruvo_vevudo::commands";
inline constexpr std::string_view customer_auth = "ruvo_vevudo::customer_auth";
inline constexpr std::string_view desktop = "ruvo_vevudo::runtime::desktop";
inline constexpr std::string_view fs_watcher = "ruvo_vevudo::fs_watcher";
inline constexpr std::string_view git = "ruvo_vevudo::git";
inline constexpr std::string_view ipc = "ruvo_vevudo::ipc";
inline constexpr std::string_view mcp_client = "ruvo_vevudo::mcp::client";
inline constexpr std::string_view mcp_integration = "ruvo_vevudo::mcp_integration";
inline constexpr std::string_view terminal = "ruvo_vevudo::terminal";

}  // namespace ruvo::log::targets
