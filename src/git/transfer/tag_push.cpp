#include "git/transfer/tag_push.hpp"

#include <git2.h>

#include <fmt/core.h>

#include <map>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "git/buffers.hpp"
#include "git/transfer/credentials.hpp"
#include "git/handles.hpp"
#include "git/transfer/pre_push_hook.hpp"
#include "git/transfer/push.hpp"
#include "git/transfer/push_negotiation.hpp"
#include "base/result.hpp"
#include "runtime/blocking.hpp"
#include "git/repo_objects.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

// The remote of a tag push that names none: the same rule as a branch push (push_remote_for), from HEAD's branch
// when HEAD is one.
GitResult<std::string> tag_push_remote(git_repository* repo) {
  RUVO_ASSIGN_OR_RETURN(config, acquire(git_repository_config, repo));
  std::optional<std::string> branch;
  std::optional<std::string> upstream_remote;
  git_reference* raw_head = nullptr;
  const int head_rc = git_repository_head(&raw_head, repo);
  ReferencePtr head(raw_head);
  git_error_clear();
  if (head_rc == 0 && git_reference_is_branch(head.get())) {
    const std::string_view short_name = git_reference_shorthand(head.get());
    if (text::is_valid_utf8(short_name)) branch = std::string(short_name);
    const char* full_name = git_reference_name(head.get());
    if (text::is_valid_utf8(full_name)) {
      Buf remote;
      if (git_branch_upstream_remote(&remote, repo, full_name) == 0 && text::is_valid_utf8(remote.view())) {
        upstream_remote = std::string(remote.view());
      }
      git_error_clear();
    }
  }
  return push_remote_for(config->get(), branch, upstream_remote);
}

// Every local tag: full reference name -> the id it points at.
GitResult<std::map<std::string, git_oid>> local_tags(git_repository* repo) {
  std::map<std::string, git_oid> tags;
  RUVO_RETURN_IF_ERROR(for_each_reference(repo, "refs/tags/*", [&](git_reference* ref) {
    if (const git_oid* target = git_reference_target(ref)) tags.emplace(git_reference_name(ref), *target);
  }));
  return tags;
}

}  // namespace

bool is_valid_tag_ref_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) return false;
  int valid = 0;
  const std::string full = fmt::format("refs/tags/{}", name);
  if (git_reference_name_is_valid(&valid, full.c_str()) != 0) {
    git_error_clear();
    return false;
  }
  return valid != 0;
}

GitResult<void> execute_tag_push(const std::string& repo_path, const TagPushRequest& request,
                                 const std::optional<ProviderToken>& token) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  const bool one_tag = request.tag_name && !request.deleting;
  if (request.tag_name && request.tag_name->find('\0') != std::string::npos) return refuse(kNulByteSentence);
  if (one_tag) {
    RUVO_ASSIGN_OR_RETURN(tag,
                          acquire(git_reference_lookup, repo->get(), fmt::format("refs/tags/{}", *request.tag_name).c_str()));
  }

  std::string remote_name;
  if (request.remote_name) {
    remote_name = *request.remote_name;
  } else {
    RUVO_ASSIGN_OR_RETURN(chosen, tag_push_remote(repo->get()));
    remote_name = std::move(*chosen);
  }
  if (remote_name.find('\0') != std::string::npos) return refuse(kNulByteSentence);
  RUVO_ASSIGN_OR_RETURN(remote, acquire(git_remote_lookup, repo->get(), remote_name.c_str()));
  const PushAddress address = push_address(remote->get());
  const bool has_token = token.has_value();

  auto config = acquire(git_repository_config, repo->get());
  RemoteCallbacks callbacks = make_remote_callbacks(config ? std::move(*config) : ConfigPtr(), token);
  std::vector<std::string> rejections;
  callbacks.negotiate_push([&](std::span<const git_push_update* const> updates) {
    return run_pre_push_hook(repo_path, remote_name, address.url, updates);
  });
  callbacks.observe_push_updates(
      [&](const char* refname, const char* status) { record_push_rejection(rejections, refname, status); });

  RUVO_ASSIGN_OR_RETURN(target, acquire(git_remote_lookup, repo->get(), remote_name.c_str()));
  git_push_options options;
  git_push_options_init(&options, GIT_PUSH_OPTIONS_VERSION);
  options.callbacks = callbacks.callbacks();

  std::vector<std::string> refspecs;
  std::vector<std::string> held_elsewhere;
  if (request.tag_name) {
    refspecs.push_back((request.deleting ? ":refs/tags/" : "refs/tags/") + *request.tag_name);
  } else {
    RUVO_ASSIGN_OR_RETURN(tags, local_tags(repo->get()));
    // Never an empty list: libgit2 would push the remote's configured refspecs instead.
    if (tags->empty()) return {};
    RUVO_ASSIGN_OR_RETURN(listed, connect_and_list_for_push(target->get(), options, callbacks, address, has_token));
    const std::map<std::string, git_oid> remote_tags(listed->begin(), listed->end());
    for (const auto& [name, id] : *tags) {
      const auto held = remote_tags.find(name);
      if (held == remote_tags.end()) {
        refspecs.push_back(fmt::format("{}:{}", name, name));
      } else if (!git_oid_equal(&held->second, &id)) {
        held_elsewhere.push_back(fmt::format("{}: already exists on the remote", name));
      }
    }
  }

  if (!refspecs.empty()) {
    std::vector<char*> pointers;
    for (auto& refspec : refspecs) pointers.push_back(refspec.data());
    const git_strarray list{pointers.data(), pointers.size()};
    if (int rc = git_remote_push(target->get(), &list, &options); rc < 0) {
      return std::unexpected(push_failure(callbacks.take_error(rc).message, address, has_token));
    }
  }
  rejections.insert(rejections.end(), held_elsewhere.begin(), held_elsewhere.end());
  if (!rejections.empty()) {
    return refuse(fmt::format("{} rejected: {}", request.deleting ? "Tag deletion" : "Tag push", text::join(rejections, "; ")));
  }
  return {};
}

GitResult<void> push_tags_to_remote(const GitManager& manager, const TagPushRequest& request) {
  const std::optional<ProviderToken> token = manager.auth_token();
  const std::optional<std::string> path = manager.current_repo_path();
  if (!path) return refuse("No repository loaded");
  auto outcome = runtime::run_blocking([&] { return execute_tag_push(*path, request, token); });
  if (!outcome) return refuse(runtime::task_join_error(outcome.error()));
  return std::move(*outcome);
}

}  // namespace ruvo::git
