#pragma once
// What the assistant's file tools may write: exactly what its commands may change. A write's place is weighed
// against the plan that builds a command's sandbox for the same work tree (terminal/command_sandbox.hpp), so that
// whatever a command finds read-only (git's data, the `.git` links, the hooks folder, included configuration files,
// every file a setting runs or names, the folders on the program's PATH and its own), hidden or masked, a file tool
// refuses too; where the plan refuses commands, the file tools' writes are refused with the same reason. The user's
// own edits from the window never come here.
#include <optional>
#include <string>
#include <string_view>

namespace ruvo::terminal {

// The sentence that refuses writing `place` for the assistant in `work_tree`, or none when the assistant may write
// it. `place` is absolute and resolved as the write would reach it (links followed, then the names still to be
// made); `shown` is the path as the model wrote it.
std::optional<std::string> assistant_write_refusal(const std::string& work_tree, const std::string& place,
                                                   std::string_view shown);

}  // namespace ruvo::terminal
