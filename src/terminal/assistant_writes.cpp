/*
 * Weighs one write against a sandbox plan and returns a refusal sentence or none.
 */
#include "terminal/assistant_writes.hpp"

#include <algorithm>
#include <vector>

#include <fmt/core.h>

#include "platform/canonical_path.hpp"
#include "terminal/command_sandbox.hpp"

namespace ruvo::terminal {

std::optional<std::string> assistant_write_refusal(const std::string& work_tree, const std::string& place,
                                                   std::string_view shown) {
  // The plan is made anew on every call, so a change to the repository's settings between two
  // writes can count for the second.
  auto plan = plan_sandbox(work_tree);
  if (!plan) {
    return fmt::format("{} is kept read-only for the assistant, as this repository is for its commands ({}); edit it "
                       "yourself in the window",
                       shown, plan.error());
  }
  const auto within = [&](const std::vector<std::string>& places) {
    return std::any_of(places.begin(), places.end(),
                       [&](const std::string& kept) { return platform::path_within(place, kept); });
  };
  // Being inside the work tree is not enough: one match in the read-only, masked-folder or
  // masked-file lists refuses the write.
  if (!platform::path_within(place, plan->work_tree) || within(plan->kept.read_only) ||
      within(plan->masked_folders) || within(plan->masked_files)) {
    return fmt::format("{} is kept read-only for the assistant; edit it yourself in the window", shown);
  }
  return std::nullopt;
}

}  // namespace ruvo::terminal
