#pragma once
// Publishing tags: one local tag, every local tag, or deleting one tag on a remote. Tags are never forced, take no
// lease and record no upstream; the remote is chosen as for a branch push (a detached or unborn HEAD simply leaves the
// branch's candidates out), the pre-push hook runs during negotiation and refused refs come back in one sentence.
//
// Pushing every tag cannot send "refs/tags/*:refs/tags/*" (libgit2 refuses globs), and one tag the remote holds at
// another id would make libgit2 stop the whole transfer. So the remote's tags are listed first on the connection the
// push uses: tags it holds at the same id are left out, tags it holds elsewhere are reported after the others went.
#include <optional>
#include <string>

#include "git/git_error.hpp"
#include "git/git_manager.hpp"

namespace ruvo::git {

inline constexpr const char* kInvalidTagName = "Invalid tag name";

struct TagPushRequest {
  std::optional<std::string> remote_name;
  std::optional<std::string> tag_name;  // none: every local tag
  bool deleting = false;                // with a tag name: delete it on the remote
};

// Whether refs/tags/<name> is a valid reference name (a NUL makes it invalid).
bool is_valid_tag_ref_name(const std::string& name);

// The transfer. Blocking.
GitResult<void> execute_tag_push(const std::string& repo_path, const TagPushRequest& request,
                                 const std::optional<ProviderToken>& token);

// Copies the token and the open path ("No repository loaded"), then transfers on the calling (blocking-pool) thread.
// Takes none of the command locks: its callers hold the mutation lock through their lease.
GitResult<void> push_tags_to_remote(const GitManager& manager, const TagPushRequest& request);

}  // namespace ruvo::git
