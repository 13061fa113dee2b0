/*
 * Answers whether a file tool may read or write a place, as a refusal sentence or none. The
 * constructor makes the sandbox plan once, and both checks then weigh their places against that
 * same plan.
 */
#include "terminal/assistant_files.hpp"

#include <algorithm>
#include <vector>

#include <fmt/core.h>

#include "platform/canonical_path.hpp"

namespace ruvo::terminal {

AssistantFiles::AssistantFiles(const std::string& work_tree) : plan_(plan_sandbox(work_tree)) {}

std::optional<std::string> AssistantFiles::read_refusal(const std::string& place, std::string_view shown) const {
  // A failed plan holds an error instead of a work tree, so this test must come before plan_ is
  // dereferenced.
  if (!plan_) {
    return fmt::format("{} is hidden from the assistant, as this repository is from its commands ({}); open it "
                       "yourself in the window",
                       shown, plan_.error());
  }
  if (!platform::path_within(place, plan_->work_tree) || plan_masks(*plan_, place)) {
    return fmt::format("{} is hidden from the assistant, as it is from its commands; open it yourself in the window",
                       shown);
  }
  return std::nullopt;
}

std::optional<std::string> AssistantFiles::write_refusal(const std::string& place, std::string_view shown) const {
  if (!plan_) {
    return fmt::format("{} is kept read-only for the assistant, as this repository is for its commands ({}); edit it "
                       "yourself in the window",
                       shown, plan_.error());
  }
  const auto& kept = plan_->kept.read_only;
  // The first two tests are those of read_refusal, so a place that cannot be read cannot be
  // written either; the read-only list comes on top.
  if (!platform::path_within(place, plan_->work_tree) || plan_masks(*plan_, place) ||
      std::any_of(kept.begin(), kept.end(), [&](const std::string& path) { return platform::path_within(place, path); })) {
    return fmt::format("{} is kept read-only for the assistant; edit it yourself in the window", shown);
  }
  return std::nullopt;
}

}  // namespace ruvo::terminal
