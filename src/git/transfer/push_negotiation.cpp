/*
 * Builds the ids a force-with-lease push expects to find on the remote, compares them with what
 * the remote reports, and turns server refusals into text. The lease map has to be built before
 * the negotiation, since check_force_with_lease only reads it from the context.
 */
#include "git/transfer/push_negotiation.hpp"

#include <git2.h>

#include <fmt/core.h>

#include <string_view>

#include "git/handles.hpp"
#include "git/transfer/pre_push_hook.hpp"
#include "git/repo_objects.hpp"
#include "base/text.hpp"

namespace ruvo::git {

// Symbolic refs have no direct target and are skipped, as are names that aren't UTF-8. For remote
// "origin", refs/remotes/origin/team/x is stored under refs/heads/team/x, the name an update
// carries as its destination.
GitResult<LeaseMap> build_lease_map(git_repository* repo, const std::string& remote_name) {
  const std::string prefix = fmt::format("refs/remotes/{}/", remote_name);
  LeaseMap leases;
  RUVO_RETURN_IF_ERROR(for_each_reference(repo, nullptr, [&](git_reference* ref) {
    const std::string_view name = git_reference_name(ref);
    const git_oid* target = git_reference_target(ref);
    if (target == nullptr || !name.starts_with(prefix) || !text::is_valid_utf8(name)) return;
    leases.insert_or_assign(fmt::format("refs/heads/{}", name.substr(prefix.size())), *target);
  }));
  return leases;
}

// Without leases, or with no updates, this goes straight to the hook.
GitResult<void> check_force_with_lease(const NegotiationContext& context,
                                       std::span<const git_push_update* const> updates) {
  if (context.leases && !updates.empty()) {
    for (const git_push_update* update : updates) {
      const std::string_view destination = update->dst_refname != nullptr ? update->dst_refname : "";
      if (!text::is_valid_utf8(destination)) {
        return std::unexpected(GitError::plain("Force-with-lease cannot validate a non-UTF-8 remote ref"));
      }
      const auto lease = context.leases->find(std::string(destination));
      if (lease != context.leases->end()) {
        // `src` is the id the remote holds now, not the one being pushed. A branch deleted there
        // since the fetch reports a zero id, which also fails to match its lease.
        if (git_oid_equal(&update->src, &lease->second) == 0) {
          return std::unexpected(GitError::plain(fmt::format(
              "Force-with-lease rejected '{}': the remote branch changed since the last fetch. Fetch and review it "
              "before retrying.",
              destination)));
        }
      } else if (git_oid_is_zero(&update->src) == 0) {
        // A zero id means the remote doesn't have this ref yet, so creating it overwrites nothing
        // and needs no lease. An existing tag is refused here, because the map holds only
        // refs/heads/ names.
        return std::unexpected(GitError::plain(fmt::format(
            "Force-with-lease rejected '{}': no fetched remote-tracking ref is available. Fetch and review the branch "
            "before retrying.",
            destination)));
      }
    }
  }
  return run_pre_push_hook(context.repo_path, context.remote_name, context.push_url, updates);
}

void record_push_rejection(std::vector<std::string>& rejections, const char* refname, const char* status) {
  // A null status means the server accepted the ref.
  if (status == nullptr) return;
  rejections.push_back(fmt::format("{}: {}", refname != nullptr ? refname : "", status));
}

}  // namespace ruvo::git
