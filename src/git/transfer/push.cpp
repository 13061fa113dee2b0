#include "git/transfer/push.hpp"

#include <git2.h>

#include <fmt/core.h>

#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "git/buffers.hpp"
#include "git/transfer/credentials.hpp"
#include "git/transfer/fetch.hpp"
#include "git/transfer/git_transfer.hpp"
#include "git/transfer/pre_push_hook.hpp"
#include "git/handles.hpp"
#include "git/transfer/push_negotiation.hpp"
#include "platform/url_redaction.hpp"
#include "base/result.hpp"
#include "runtime/blocking.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "git/repo_objects.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

// Being a glob, it goes through expand_globs on the libgit2 path, limited to what the remote has.
// On the git path transfer_with_git replaces it with git's own ":".
constexpr const char* kMatchingRefspec = "refs/heads/*:refs/heads/*";

// An absent value counts as having no NUL, so optional request fields can be passed straight in.
bool has_nul(const std::optional<std::string>& text) { return text && text->find('\0') != std::string::npos; }

// A missing key and a value that is not a boolean both read as false, and the library's error is
// cleared.
bool config_flag(git_config* config, const char* key) {
  int value = 0;
  if (git_config_get_bool(&value, config, key) != 0) {
    git_error_clear();
    return false;
  }
  return value != 0;
}

// An upstream lookup's answer (remote name or reference name); absent on failure or when it is not UTF-8.
std::optional<std::string> upstream_part(int (*lookup)(git_buf*, git_repository*, const char*), git_repository* repo,
                                         const char* branch) {
  Buf value;
  // Having no upstream is an ordinary state for a push, so a failed lookup becomes an absent value
  // instead of an error.
  if (lookup(&value, repo, branch) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  if (!text::is_valid_utf8(value.view())) return std::nullopt;
  return std::string(value.view());
}

// Entries that are not UTF-8 are dropped silently. plan_push and execute_push both use this
// filter, so they agree on whether any push refspec is configured.
std::vector<std::string> utf8_push_refspecs(const StrArray& specs) {
  std::vector<std::string> out;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (specs[i] != nullptr && text::is_valid_utf8(specs[i])) out.emplace_back(specs[i]);
  }
  return out;
}

// The refspec push.default gives the current branch (H full name, B short name), with the upstream to record.
struct DefaultRefspec {
  std::string refspec;
  // Set only when push.autoSetupRemote applies to a branch without an upstream; otherwise the push
  // leaves the upstream settings alone.
  std::optional<UpstreamSetup> upstream;
  // Tells execute_push to restrict the glob to branches the remote already has, instead of
  // creating every local branch there.
  bool matching = false;
};

// Suppose topic is checked out with upstream refs/remotes/origin/dev and origin is the push
// remote. "current" gives refs/heads/topic:refs/heads/topic, "upstream" gives
// refs/heads/topic:refs/heads/dev, and "simple" refuses because topic and dev differ. The upstream
// reference is checked before the mode, so a malformed one is refused whatever push.default says.
GitResult<DefaultRefspec> refspec_from_push_default(const std::string& push_default, const std::string& head,
                                                    const std::string& branch, const std::string& remote,
                                                    const std::optional<std::string>& upstream_remote,
                                                    const std::optional<std::string>& upstream_ref, bool auto_setup) {
  // Half an upstream, a remote without a reference or the reverse, is treated as none.
  const bool has_upstream = upstream_remote && upstream_ref;
  std::string upstream_branch;
  if (has_upstream) {
    const std::string tracking_prefix = fmt::format("refs/remotes/{}/", *upstream_remote);
    if (upstream_ref->starts_with(tracking_prefix)) {
      // Cutting the prefix by length keeps slashes in the branch name:
      // refs/remotes/origin/feature/x gives feature/x.
      upstream_branch = upstream_ref->substr(tracking_prefix.size());
    } else if (upstream_ref->starts_with("refs/heads/")) {
      // The 11 is the length of "refs/heads/". This form comes from a local upstream or from the
      // branch.<name>.merge fallback in plan_push.
      upstream_branch = upstream_ref->substr(11);
    } else {
      return refuse("Invalid configured upstream branch reference");
    }
  }
  const std::string same_name = fmt::format("{}:refs/heads/{}", head, branch);
  // Used only in the arms where the branch has no upstream yet; it records the same branch name on
  // the chosen remote.
  const UpstreamSetup setup{branch, remote, branch};

  if (push_default == "nothing") return refuse("Push rejected by push.default=nothing; specify a refspec or remote");
  if (push_default == "current") {
    // An existing upstream is not replaced, even with automatic setup on.
    if (!has_upstream && auto_setup) return DefaultRefspec{same_name, setup};
    return DefaultRefspec{same_name, std::nullopt};
  }
  if (push_default == "upstream" || push_default == "tracking") {
    if (has_upstream) return DefaultRefspec{fmt::format("{}:refs/heads/{}", head, upstream_branch), std::nullopt};
    if (auto_setup) return DefaultRefspec{same_name, setup};
    return refuse("The current branch has no upstream. Configure one or enable push.autoSetupRemote.");
  }
  if (push_default == "simple") {
    if (!has_upstream) {
      if (auto_setup) return DefaultRefspec{same_name, setup};
      return refuse("The current branch has no upstream. Set an upstream, enable push.autoSetupRemote, or specify a refspec.");
    }
    // Pushing to a remote other than the upstream's makes the upstream's branch name irrelevant,
    // so the branch keeps its own name there.
    if (remote != *upstream_remote) return DefaultRefspec{same_name, std::nullopt};
    if (branch != upstream_branch) {
      return refuse(fmt::format("Cannot push branch '{}' with push.default=simple: its upstream is '{}'", branch, upstream_branch));
    }
    return DefaultRefspec{fmt::format("{}:refs/heads/{}", head, upstream_branch), std::nullopt};
  }
  if (push_default == "matching") return DefaultRefspec{kMatchingRefspec, std::nullopt, true};
  return refuse(fmt::format(
      "Invalid push.default value '{}'; expected simple, upstream, tracking, current, matching, or nothing", push_default));
}

// ---- the transfer ----

// One update as negotiated, kept to name the ref behind libgit2's non-fast-forward refusal.
struct NegotiatedUpdate {
  std::string destination;
  // The id the remote holds now; all zeros when the reference does not exist there yet.
  git_oid remote_id;
  // The id the reference should get; all zeros for a deletion.
  git_oid new_id;
};

GitResult<std::set<std::string>> local_ref_names(git_repository* repo) {
  std::set<std::string> names;  // sorted, so the pairs go out in a stable order
  RUVO_RETURN_IF_ERROR(for_each_reference(repo, nullptr, [&](git_reference* ref) {
    // Symbolic references such as refs/remotes/origin/HEAD are left out; only those holding an id
    // directly are candidates for a glob.
    if (git_reference_type(ref) == GIT_REFERENCE_DIRECT) names.emplace(git_reference_name(ref));
  }));
  return names;
}

bool is_glob(std::string_view refspec) { return refspec.contains("*"); }

// Expands every glob of `refspecs` into explicit "src:dst" pairs ("+" kept) over the local refs; with `remote_heads`
// (push.default=matching) only pairs whose destination the remote already has.
GitResult<std::vector<std::string>> expand_globs(git_repository* repo, const std::vector<std::string>& refspecs,
                                                 const std::set<std::string>* remote_heads) {
  // Filled at the first glob and reused for later ones, so a push of explicit refspecs does not
  // walk the references.
  std::optional<std::set<std::string>> local;
  std::vector<std::string> out;
  for (const auto& text : refspecs) {
    if (!is_glob(text)) {
      // Explicit refspecs pass through unchanged and are not checked against remote_heads.
      out.push_back(text);
      continue;
    }
    // The 0 asks for a push refspec, so the local side is the source.
    RUVO_ASSIGN_OR_RETURN(parsed, acquire(git_refspec_parse, text.c_str(), 0));
    if (!local) {
      RUVO_ASSIGN_OR_RETURN(names, local_ref_names(repo));
      local = std::move(*names);
    }
    const std::string_view force = git_refspec_force(parsed->get()) ? "+" : "";
    for (const auto& name : *local) {
      if (!git_refspec_src_matches(parsed->get(), name.c_str())) continue;
      Buf destination;
      if (git_refspec_transform(&destination, parsed->get(), name.c_str()) != 0) {
        git_error_clear();
        continue;
      }
      const std::string dst(destination.view());
      if (remote_heads && !remote_heads->contains(dst)) continue;
      out.push_back(fmt::format("{}{}:{}", force, name, dst));
    }
  }
  return out;
}

// The destinations of the forced refspecs among `refspecs`.
std::set<std::string> forced_destinations(const std::vector<std::string>& refspecs) {
  std::set<std::string> out;
  for (const auto& text : refspecs) {
    auto spec = acquire(git_refspec_parse, text.c_str(), 0);
    if (!spec) {
      git_error_clear();
      continue;
    }
    if (!git_refspec_force(spec->get())) continue;
    const char* dst = git_refspec_dst(spec->get());
    const char* src = git_refspec_src(spec->get());
    // A refspec without a destination updates the reference named by its source, so the source
    // stands in.
    out.emplace(dst != nullptr && *dst != '\0' ? dst : src != nullptr ? src : "");
  }
  return out;
}

// The first unforced update that does not fast-forward the remote ref: the one libgit2 refused.
std::optional<std::string> non_fast_forward_ref(git_repository* repo, const std::vector<NegotiatedUpdate>& updates,
                                                const std::set<std::string>& forced) {
  for (const auto& update : updates) {
    if (forced.contains(update.destination)) continue;
    // Creating or deleting a reference has no history to compare and cannot be a non-fast-forward.
    if (git_oid_is_zero(&update.remote_id) || git_oid_is_zero(&update.new_id)) continue;
    if (git_oid_equal(&update.remote_id, &update.new_id)) continue;
    const int descends = git_graph_descendant_of(repo, &update.new_id, &update.remote_id);
    git_error_clear();
    // A negative answer counts as well: when the remote's commit is not in the local repository
    // the graph walk fails, which is just the case where the remote has commits not yet fetched.
    if (descends != 1) return update.destination;
  }
  return std::nullopt;
}

// git://, file:// and path remotes need no credentials, and git reuses stored deltas where libgit2 rebuilds the
// whole pack: the transfer goes to `git push`. The address must be the one git will use, byte for byte.
bool pushes_through_git(const PushAddress& address) {
  // The two differ when the push address is not valid UTF-8 and `url` fell back to the fetch
  // address. Handing that push to git would rest on an address git does not use.
  if (address.url.empty() || address.url != address.used) return false;
  return address.url.starts_with("git://") || is_local_transport_url(address.url);
}

// The remote ref a refspec updates: its destination, else its source; a short name is a branch, as git reads it.
std::optional<std::string> refspec_destination(const std::string& refspec) {
  auto parsed = acquire(git_refspec_parse, refspec.c_str(), 0);
  if (!parsed) {
    git_error_clear();
    return std::nullopt;
  }
  const char* dst = git_refspec_dst(parsed->get());
  const char* src = git_refspec_src(parsed->get());
  std::string name = dst != nullptr && *dst != '\0' ? dst : src != nullptr ? src : "";
  if (name.empty()) return std::nullopt;
  if (!name.starts_with("refs/")) name = "refs/heads/" + name;
  return name;
}

std::string hex_id(const git_oid& id) {
  // One byte more than the hex digits, for the terminating NUL.
  char buffer[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buffer, sizeof buffer, &id);
  return buffer;
}

// The sentence of a push git refused, from its porcelain verdicts; none when git named no refused ref.
std::optional<std::string> refusal_from_porcelain(const std::vector<PushedRef>& refs, const std::optional<LeaseMap>& leases) {
  std::vector<std::string> rejections;
  for (const auto& ref : refs) {
    if (!ref.refused()) continue;
    // Both sentences concern leases, so without a lease map the same reason falls through to the
    // general list.
    if (ref.reason == "stale info" && leases) {
      // A mapped destination had an expected id and the remote has moved from it; an unmapped one
      // was sent with an empty expectation because no tracking reference was known.
      if (leases->contains(ref.destination)) {
        return fmt::format(
            "Force-with-lease rejected '{}': the remote branch changed since the last fetch. Fetch and review it before "
            "retrying.",
            ref.destination);
      }
      return fmt::format(
          "Force-with-lease rejected '{}': no fetched remote-tracking ref is available. Fetch and review the branch "
          "before retrying.",
          ref.destination);
    }
    if (ref.reason == "non-fast-forward") {
      return fmt::format("Push rejected: {}: non-fast-forward; fetch and integrate the remote changes first", ref.destination);
    }
    if (ref.reason == "fetch first") return std::string(kRemoteHasUnknownCommits);
    // git may give no reason in brackets, in which case its summary text is shown instead.
    rejections.push_back(fmt::format("{}: {}", ref.destination, ref.reason.empty() ? ref.summary : ref.reason));
  }
  if (rejections.empty()) return std::nullopt;
  return fmt::format("Push rejected: {}", text::join(rejections, "; "));
}

// Takes the refspecs by value because it rewrites them. They must already be free of globs unless
// `matching` is set, since each lease is tied to one concrete destination.
GitResult<void> transfer_with_git(const PushPlan& plan, std::vector<std::string> refspecs, bool matching,
                                  const std::optional<LeaseMap>& leases, const PushAddress& address, bool has_token) {
  std::vector<PushLease> lease_args;
  if (leases) {
    for (const auto& refspec : refspecs) {
      const auto destination = refspec_destination(refspec);
      if (!destination) continue;
      const auto lease = leases->find(*destination);
      // A destination missing from the map still gets a lease, with an empty id, instead of going
      // out unprotected.
      lease_args.push_back({*destination, lease != leases->end() ? hex_id(lease->second) : std::string()});
    }
  }
  // Only a plain force adds the "+". A lease push keeps its refspecs as they are, because in git a
  // "+" would let the update through despite a failed lease.
  if (plan.force) {
    for (auto& refspec : refspecs) {
      if (!refspec.starts_with('+')) refspec = "+" + refspec;
    }
  }
  // git's own "matching" refspec: the branches both sides have.
  if (matching) refspecs = {plan.force ? "+:" : ":"};

  RUVO_ASSIGN_OR_RETURN(output, push_with_git(plan.repo_path, plan.remote_name, refspecs, lease_args));
  if (output->success()) return {};
  const std::vector<PushedRef> refs = parse_push_porcelain(output->out);
  // Verdicts on single references come first. Without a usable one, the message depends on whether
  // git reported any reference at all: if it named none, the push may have ended before the
  // transfer, for instance in the hook.
  if (auto refusal = refusal_from_porcelain(refs, leases)) return refuse(std::move(*refusal));
  const std::string message = refs.empty() ? push_failure_without_refs(*output, kPrePushHookRejected)
                                           : git_transfer_failure(*output);
  return std::unexpected(push_failure(message, address, has_token));
}

// The leases of a force-with-lease push; none for any other push. A function of its own: a result built in a nested
// block of execute_push made g++ 12 at -O3 take its error string's buffer for a stack object (-Wfree-nonheap-object).
GitResult<std::optional<LeaseMap>> lease_map_for(git_repository* repo, const PushPlan& plan) {
  // An absent map means this is not a lease push; a present but empty map means it is one with no
  // tracking reference known. Later code relies on that difference.
  if (!plan.force_with_lease) return std::optional<LeaseMap>();
  RUVO_ASSIGN_OR_RETURN(built, build_lease_map(repo, plan.remote_name));
  return std::optional<LeaseMap>(std::move(*built));
}

// Recorded as `git push -u` records it: the remote and the pushed branch's name there, whether or not a
// remote-tracking branch maps it (a single-branch clone fetches one branch only, so none does there).
GitResult<void> record_upstream(git_repository* repo, const std::optional<UpstreamSetup>& setup) {
  if (!setup) return {};
  // The handle is not used again. The lookup makes a missing local branch fail before any
  // configuration is written for it.
  RUVO_ASSIGN_OR_RETURN(branch, acquire(git_branch_lookup, repo, setup->local_branch.c_str(), GIT_BRANCH_LOCAL));
  RUVO_ASSIGN_OR_RETURN(config, acquire(git_repository_config, repo));
  const std::string remote_key = fmt::format("branch.{}.remote", setup->local_branch);
  const std::string merge_key = fmt::format("branch.{}.merge", setup->local_branch);
  const std::string merge = "refs/heads/" + setup->remote_branch;
  // By now the remote has accepted the push, so an error from here on concerns only the local
  // configuration.
  if (int rc = git_config_set_string(config->get(), remote_key.c_str(), setup->remote_name.c_str()); rc < 0) {
    return failure(rc);
  }
  if (int rc = git_config_set_string(config->get(), merge_key.c_str(), merge.c_str()); rc < 0) return failure(rc);
  log::info(log::targets::git, "Set upstream of {} to {}/{}", setup->local_branch, setup->remote_name,
            setup->remote_branch);
  return {};
}

}  // namespace

// Yields two addresses: `url` is valid text for choosing the transport and for logging, while
// `used` holds the raw bytes that the push goes to. They are equal unless the push address is not
// UTF-8. A remote without a push address of its own uses its fetch address for both.
PushAddress push_address(git_remote* remote) {
  const char* raw_push_url = git_remote_pushurl(remote);
  const char* raw_fetch_url = git_remote_url(remote);
  PushAddress address;
  if (raw_push_url != nullptr && text::is_valid_utf8(raw_push_url)) {
    address.url = raw_push_url;
  } else if (raw_fetch_url != nullptr && text::is_valid_utf8(raw_fetch_url)) {
    address.url = raw_fetch_url;
  }
  address.used = raw_push_url != nullptr ? raw_push_url : raw_fetch_url != nullptr ? raw_fetch_url : "";
  address.is_https = address.url.starts_with("https://");
  // The "@" test catches the short form user@host:path, which has no scheme.
  address.is_ssh = address.url.starts_with("ssh://") || address.url.contains("@");
  return address;
}

// Replaces an https failure that looks like missing credentials with one fixed sentence, but only
// when no token was supplied. With a token, the server's message is kept, since it then tells why
// that token was turned down.
GitError push_failure(const std::string& message, const PushAddress& address, bool has_token) {
  if (address.is_https && !has_token &&
      (message.contains("authentication") || message.contains("credentials") || message.contains("403"))) {
    return GitError::plain(kFetchAuthenticationFailed);
  }
  // Redaction looks for the raw address, because that is the form the transport puts in its
  // messages.
  return GitError::plain(platform::redact_url_in_text(message, address.used));
}

// Leaves the remote connected on success, so the push that follows on the same handle can use that
// connection.
GitResult<std::vector<std::pair<std::string, git_oid>>> connect_and_list_for_push(git_remote* remote,
                                                                                 git_push_options& options,
                                                                                 RemoteCallbacks& callbacks,
                                                                                 const PushAddress& address,
                                                                                 bool has_token) {
  if (int rc = git_remote_connect(remote, GIT_DIRECTION_PUSH, &options.callbacks, &options.proxy_opts, nullptr); rc < 0) {
    // Goes through the callbacks, which may hold a more exact error than the library's return
    // code.
    return std::unexpected(push_failure(callbacks.take_error(rc).message, address, has_token));
  }
  const git_remote_head** heads = nullptr;
  size_t count = 0;
  if (int rc = git_remote_ls(&heads, &count, remote); rc < 0) {
    return std::unexpected(push_failure(GitError::from_libgit2(rc).message, address, has_token));
  }
  std::vector<std::pair<std::string, git_oid>> listed;
  listed.reserve(count);
  // Names and ids are copied, since the listed heads belong to the remote and do not outlive its
  // connection.
  for (size_t i = 0; i < count; ++i) listed.emplace_back(heads[i]->name, heads[i]->oid);
  return listed;
}

// Settles the refspec by falling precedence: the request's, then the remote's configured push
// refspecs, then push.default. Each early return leaves the later fields at their defaults, so
// only the push.default path can ask for an upstream to be recorded.
GitResult<PushPlan> plan_push(const std::string& repo_path, const PushRequest& request,
                              std::optional<ProviderToken> token) {
  PushPlan plan;
  plan.repo_path = repo_path;
  plan.force = request.force;
  plan.force_with_lease = request.force_with_lease;
  plan.token = std::move(token);
  // Both values later reach C functions as plain strings, where a NUL would cut them short and
  // push something else.
  if (has_nul(request.remote_name) || has_nul(request.refspec)) return refuse(kNulByteSentence);

  // Both given: HEAD is not examined, so a detached HEAD can push an explicit refspec to an explicit remote.
  if (request.remote_name && request.refspec) {
    plan.remote_name = *request.remote_name;
    plan.refspec = *request.refspec;
    plan.refspec_is_explicit = true;
    return plan;
  }

  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo->get()));
  const std::string_view head_name = git_reference_name(head->get());
  if (!git_reference_is_branch(head->get()) || !text::is_valid_utf8(head_name)) {
    return refuse("Cannot push while HEAD is detached");
  }
  const std::string_view branch_name = git_reference_shorthand(head->get());
  if (!text::is_valid_utf8(branch_name)) return refuse("Invalid current branch name");
  const std::string head_ref(head_name);
  const std::string branch(branch_name);

  RUVO_ASSIGN_OR_RETURN(config, acquire(git_repository_config, repo->get()));
  const std::string push_default = config_string(config->get(), "push.default").value_or("simple");
  const bool auto_setup = config_flag(config->get(), "push.autoSetupRemote");
  // Read before the remote is chosen, because the upstream's remote is one of the candidates in
  // push_remote_for.
  const auto upstream_remote = upstream_part(git_branch_upstream_remote, repo->get(), head_ref.c_str());
  auto upstream_ref = upstream_part(git_branch_upstream_name, repo->get(), head_ref.c_str());
  // git pushes to the configured merge branch even where no fetch refspec maps it to a remote-tracking branch (a
  // branch published from a single-branch clone); the library's lookup fails there.
  if (upstream_remote && *upstream_remote != "." && !upstream_ref) {
    // With branch.topic.merge=refs/heads/topic this gives refs/heads/topic, which
    // refspec_from_push_default accepts through its refs/heads/ arm.
    upstream_ref = config_string(config->get(), fmt::format("branch.{}.merge", branch));
    if (upstream_ref && !text::is_valid_utf8(*upstream_ref)) upstream_ref.reset();
  }

  // A remote named in the request outranks every setting.
  plan.remote_name = request.remote_name ? *request.remote_name : push_remote_for(config->get(), branch, upstream_remote);

  if (request.refspec) {
    plan.refspec = *request.refspec;
    plan.refspec_is_explicit = true;
    return plan;
  }

  // Configured push refspecs outrank push.default; the transfer reads them again.
  if (plan.remote_name.find('\0') != std::string::npos) return refuse(kNulByteSentence);
  RUVO_ASSIGN_OR_RETURN(remote, acquire(git_remote_lookup, repo->get(), plan.remote_name.c_str()));
  StrArray configured;
  if (int rc = git_remote_get_push_refspecs(&configured, remote->get()); rc < 0) return failure(rc);
  // Returns with no refspec in the plan on purpose: that tells execute_push to use the configured
  // list.
  if (!utf8_push_refspecs(configured).empty()) return plan;

  RUVO_ASSIGN_OR_RETURN(chosen, refspec_from_push_default(push_default, head_ref, branch, plan.remote_name,
                                                          upstream_remote, upstream_ref, auto_setup));
  plan.refspec = std::move(chosen->refspec);
  plan.upstream = std::move(chosen->upstream);
  plan.matching = chosen->matching;
  return plan;
}

// Reopens the repository and the remote from the plan's names, so no library handle crosses from
// planning. After the refspecs are chosen the two transports part for good; either one returns
// before record_upstream if it fails or has nothing to push.
GitResult<void> execute_push(const PushPlan& plan) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(plan.repo_path));
  if (plan.remote_name.find('\0') != std::string::npos) return refuse(kNulByteSentence);
  RUVO_ASSIGN_OR_RETURN(remote, acquire(git_remote_lookup, repo->get(), plan.remote_name.c_str()));

  // Built before any connection is opened, so the expected ids come from what was fetched earlier
  // and not from this push's own view of the remote.
  RUVO_ASSIGN_OR_RETURN(leases, lease_map_for(repo->get(), plan));

  const PushAddress address = push_address(remote->get());
  const bool has_token = plan.token.has_value();
  log::info(log::targets::git, "Pushing to {} (URL: {}, is_https: {}, is_ssh: {}, has_token: {})", plan.remote_name,
            platform::redact_url(address.url), address.is_https, address.is_ssh, has_token);

  std::vector<std::string> refspecs;
  bool matching = false;
  if (plan.refspec_is_explicit) {
    refspecs.push_back(plan.refspec.value_or(""));
  } else {
    StrArray configured;
    // An explicit refspec skips this list; without one, a configured list wins over the plan's
    // refspec.
    if (int rc = git_remote_get_push_refspecs(&configured, remote->get()); rc < 0) return failure(rc);
    refspecs = utf8_push_refspecs(configured);
    if (refspecs.empty()) {
      if (!plan.refspec) return refuse("Could not determine a push refspec; specify one explicitly");
      refspecs.push_back(*plan.refspec);
      matching = plan.matching;
    }
  }

  // Matching with a lease stays with libgit2: git's ":" names no destinations, so
  // transfer_with_git could not attach a lease to each branch.
  if (pushes_through_git(address) && !(matching && plan.force_with_lease)) {
    // Globs are expanded here as for libgit2, so a glob matching nothing still pushes nothing; "matching" is git's.
    if (!matching) {
      RUVO_ASSIGN_OR_RETURN(expanded, expand_globs(repo->get(), refspecs, nullptr));
      refspecs = std::move(*expanded);
      // Nothing matched, so the push succeeds without contacting the remote and without recording
      // an upstream.
      if (refspecs.empty()) return {};
    }
    RUVO_RETURN_IF_ERROR(transfer_with_git(plan, std::move(refspecs), matching, *leases, address, has_token));
    return record_upstream(repo->get(), plan.upstream);
  }

  auto config = acquire(git_repository_config, repo->get());
  // A configuration that cannot be opened does not stop the push; the callbacks then get an empty
  // handle.
  RemoteCallbacks callbacks = make_remote_callbacks(config ? std::move(*config) : ConfigPtr(), plan.token);
  // The leases are moved here because the git path, their other user, has already returned.
  const NegotiationContext negotiation{plan.repo_path, plan.remote_name, address.url, std::move(*leases)};
  std::vector<NegotiatedUpdate> negotiated;
  std::vector<std::string> rejections;
  // Both callbacks capture local variables by reference, so `negotiation`, `negotiated` and
  // `rejections` must live until git_remote_push returns.
  callbacks.negotiate_push([&](std::span<const git_push_update* const> updates) {
    for (const git_push_update* update : updates) {
      // In an update, `src` is the id the remote has now and `dst` the one it should get. They are
      // stored before the lease check, so the list is complete even if the check refuses.
      negotiated.push_back({update->dst_refname != nullptr ? update->dst_refname : "", update->src, update->dst});
    }
    return check_force_with_lease(negotiation, updates);
  });
  // The library can report success for the push as a whole although the remote turned down single
  // references; those arrive only through this callback.
  callbacks.observe_push_updates(
      [&](const char* refname, const char* status) { record_push_rejection(rejections, refname, status); });

  RUVO_ASSIGN_OR_RETURN(target, acquire(git_remote_lookup, repo->get(), plan.remote_name.c_str()));
  git_push_options options;
  git_push_options_init(&options, GIT_PUSH_OPTIONS_VERSION);
  // libgit2 packs with one thread by default; git uses every processor for the delta search.
  options.pb_parallelism = 0;
  // Copied after both handlers above are registered, so the options carry them.
  options.callbacks = callbacks.callbacks();

  // push.default=matching needs the remote's branches: one connection serves the listing and the push.
  std::set<std::string> remote_heads;
  // For any other push the remote is contacted only in git_remote_push.
  if (matching) {
    RUVO_ASSIGN_OR_RETURN(listed, connect_and_list_for_push(target->get(), options, callbacks, address, has_token));
    for (const auto& head : *listed) remote_heads.emplace(head.first);
  }
  RUVO_ASSIGN_OR_RETURN(expanded, expand_globs(repo->get(), refspecs, matching ? &remote_heads : nullptr));
  refspecs = std::move(*expanded);
  // An empty list would make libgit2 push the configured push refspecs instead.
  if (refspecs.empty()) return {};

  // Unlike on the git path, a lease push is forced here too: the library has no leases of its own,
  // so it would refuse the rewrite, and the check during negotiation is what guards it.
  if (plan.force || plan.force_with_lease) {
    for (auto& refspec : refspecs) {
      if (!refspec.starts_with('+')) refspec = "+" + refspec;
    }
  }
  std::vector<char*> pointers;
  // The pointers refer into the strings, so `refspecs` must not change from here until the push
  // returns.
  for (auto& refspec : refspecs) pointers.push_back(refspec.data());
  const git_strarray list{pointers.data(), pointers.size()};

  if (int rc = git_remote_push(target->get(), &list, &options); rc < 0) {
    GitError error = callbacks.take_error(rc);
    // Code and message must both match before a reference is blamed. If none can be singled out,
    // the library's error is reported as it is.
    if (rc == GIT_ENONFASTFORWARD && error.message == kLibgit2NonFastForward) {
      if (auto ref = non_fast_forward_ref(repo->get(), negotiated, forced_destinations(refspecs))) {
        return refuse(fmt::format("Push rejected: {}: non-fast-forward; fetch and integrate the remote changes first", *ref));
      }
    }
    return std::unexpected(push_failure(error.message, address, has_token));
  }
  // Reached after a push that returned success; a single rejected reference is enough to fail it
  // and to keep the upstream from being recorded.
  if (!rejections.empty()) return refuse(fmt::format("Push rejected: {}", text::join(rejections, "; ")));

  return record_upstream(repo->get(), plan.upstream);
}

// With branch.topic.pushRemote=fork and remote.pushDefault=mirror, topic goes to fork and other
// branches go to mirror. An upstream remote of "." means a local branch, which is no push target,
// so it falls through to "origin".
std::string push_remote_for(git_config* config, const std::optional<std::string>& branch,
                            const std::optional<std::string>& upstream_remote) {
  if (branch) {
    if (auto own = config_string(config, fmt::format("branch.{}.pushRemote", *branch))) return *own;
  }
  if (auto pushed_default = config_string(config, "remote.pushDefault")) return *pushed_default;
  if (upstream_remote && *upstream_remote != ".") return *upstream_remote;
  return "origin";
}

GitResult<void> push_to_remote(const GitManager& manager, const PushRequest& request) {
  // The two modes contradict each other: a plain force would override what the lease is meant to
  // protect.
  if (request.force && request.force_with_lease) return refuse("Choose either force push or force-with-lease, not both");
  // Token and path are read once, before the task starts, so planning and execution work with the
  // same pair.
  const std::optional<ProviderToken> token = manager.auth_token();
  const std::optional<std::string> path = manager.current_repo_path();
  if (!path) return refuse("No repository loaded");
  auto outcome = runtime::run_blocking([&]() -> GitResult<void> {
    // A failed plan returns from the task here, before any connection is made.
    RUVO_ASSIGN_OR_RETURN(plan, plan_push(*path, request, token));
    return execute_push(*plan);
  });
  // Separates a failure of the blocking task itself from the push's own result, which is returned
  // below unchanged.
  if (!outcome) return refuse(runtime::task_join_error(outcome.error()));
  return std::move(*outcome);
}

}  // namespace ruvo::git
