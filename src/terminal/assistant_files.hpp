#pragma once
// What the assistant's file tools may read and write: exactly what its commands may see and change. Each place a
// tool would reach is weighed against the plan that builds a command's sandbox for the same work tree
// (terminal/command_sandbox.hpp), so that there is no second list:
// - what a command finds masked (the keys, credentials, the program's settings and data, the session's runtime
//   folder, wherever they lie inside the work tree) the read tools refuse, and listings leave out;
// - what a command finds read-only (git's data, the `.git` links, the hooks folder, included configuration files,
//   every file a setting runs or names, the folders on the program's PATH and its own) or masked, the write tool
//   refuses;
// - where the plan refuses commands altogether, every read and write is refused with the same reason.
// The user's own reads and edits from the window never come here.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "terminal/command_sandbox.hpp"

namespace ruvo::terminal {

// One plan of the commands' sandbox for `work_tree`, asked about the places of one tool call. Places are absolute
// and resolved as the tool reaches them (links followed, then the names still to be made); `shown` is the path as
// the model wrote it.
class AssistantFiles {
 public:
  explicit AssistantFiles(const std::string& work_tree);

  // The sentence that refuses reading or listing `place`, or none when a command could see it.
  std::optional<std::string> read_refusal(const std::string& place, std::string_view shown) const;
  // The sentence that refuses writing `place`, or none when a command could change it.
  std::optional<std::string> write_refusal(const std::string& place, std::string_view shown) const;

 private:
  ruvo::Result<SandboxPlan, std::string> plan_;
};

}  // namespace ruvo::terminal
