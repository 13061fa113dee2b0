#include "git/index/commit.hpp"

#include <git2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "git/git_manager.hpp"
#include "git/git_runner.hpp"
#include "git/handles.hpp"
#include "git/io_error.hpp"
#include "git/preflight.hpp"
#include "git/repo_objects.hpp"
#include "git/index/staged_tree.hpp"
#include "platform/file_io.hpp"
#include "platform/unique_fd.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

struct Identity {
  std::string name;
  std::string email;
};

// The identity git_signature_default builds from user.name and user.email.
GitResult<SignaturePtr> configured_identity(git_repository* repo) { return acquire(git_signature_default, repo); }

// The configured identity for a commit that names no author itself: a missing key is named in words a first-time
// user can act on (the page recognises the quoted key and opens the identity form).
GitResult<SignaturePtr> identity_for_plain_commit(git_repository* repo) {
  auto signature = configured_identity(repo);
  if (signature || signature.error().code != GIT_ENOTFOUND || signature.error().klass != GIT_ERROR_CONFIG) {
    return signature;
  }
  const char* key = signature.error().message.find("'user.email'") != std::string::npos ? "user.email" : "user.name";
  return std::unexpected(GitError::plain(fmt::format(
      "Git does not know who you are yet: '{}' was not found in any Git configuration. Enter your name and e-mail "
      "under Settings → Git (for all repositories or this one only), then commit again.",
      key)));
}

// A configured value that is not UTF-8 cannot be passed on faithfully; it reads as empty and fails validation.
std::string utf8_or_empty(const char* value) {
  return value != nullptr && text::is_valid_utf8(value) ? std::string(value) : std::string();
}

// libgit2's own checks on a name and e-mail (empty after trimming, angle brackets ...).
GitResult<void> validate_identity(const Identity& identity) {
  if (identity.name.find('\0') != std::string::npos || identity.email.find('\0') != std::string::npos) {
    return std::unexpected(GitError::plain(kNulByteSentence));
  }
  RUVO_ASSIGN_OR_RETURN(signature, acquire(git_signature_now, identity.name.c_str(), identity.email.c_str()));
  return {};
}

int collect_merge_head(const git_oid* id, void* payload) {
  static_cast<std::vector<git_oid>*>(payload)->push_back(*id);
  return 0;
}

// The commit message in a file only this user can read, removed with the object on every path. A long message
// does not fit on a command line ("Argument list too long"), so git reads it with -F.
class MessageFile {
 public:
  static GitResult<MessageFile> write(const std::string& message) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/ruvo-commit-msg-XXXXXX", tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp");
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return std::unexpected(io_error_to_git_error(errno));
    MessageFile file(std::move(pattern));
    platform::UniqueFd owned(fd);
    if (auto error = platform::write_all(owned.get(), message)) return std::unexpected(io_error_to_git_error(error));
    if (auto error = owned.close()) return std::unexpected(io_error_to_git_error(error));
    return file;
  }
  MessageFile(MessageFile&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  MessageFile& operator=(MessageFile&&) = delete;
  ~MessageFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit MessageFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

std::vector<std::string> git_arguments(const CommitRequest& request, const std::optional<Identity>& identity,
                                       const std::string& message_file) {
  // The automatic maintenance is started afterwards, detached.
  std::vector<std::string> args = without_auto_maintenance({});
  if (!request.amend && identity) {
    args.insert(args.end(), {"-c", fmt::format("user.name={}", identity->name), "-c",
                             fmt::format("user.email={}", identity->email)});
  }
  // Without an editor git cleans a message from -F exactly as one from -m. -q: the summary git would print (a diff
  // of the whole commit with its line counts, most of a large commit's time) is never read; errors still reach
  // standard error.
  args.insert(args.end(), {"commit", "-q", "-F", message_file});
  if (request.amend) args.emplace_back("--amend");
  if (request.sign_commit) args.emplace_back(*request.sign_commit ? "-S" : "--no-gpg-sign");
  if (request.signoff) args.emplace_back("-s");
  if (identity) args.push_back(fmt::format("--author={} <{}>", identity->name, identity->email));
  return args;
}

constexpr const char* kNothingToCommit = "Nothing to commit: staged tree matches HEAD (empty commit)";

// The staged tree's id, to refuse an empty commit. Usually computed from the index file, hashing only the folders
// changed since the index last named their trees; git commit then stores them with its own checks (storing and
// checking them here too cost as much again as git's whole commit of many new files). Anything that route does not
// reproduce exactly (unresolved conflicts among them, which libgit2 refuses in its words) goes through libgit2's
// index and tree writer.
GitResult<git_oid> staged_tree_of(git_repository* repo) {
  if (auto computed = staged_tree_id(repo)) return *computed;
  RUVO_ASSIGN_OR_RETURN(index, open_index(repo));
  git_oid tree;
  if (int rc = git_index_write_tree(&tree, index->get()); rc < 0) return failure(rc);
  return tree;
}

// Whether `git commit` might run a hook before it looks for something to commit: pre-commit, or post-index-change
// after it has refreshed the index. Whatever is uncertain counts as a hook: core.hooksPath set, configuration handed
// down through the environment, a file of either name of any kind, a hooks folder that cannot be looked into.
bool may_run_hook_before_its_check(git_repository* repo) {
  for (const char* variable : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"}) {
    if (std::getenv(variable) != nullptr) return true;
  }
  auto config = acquire(git_repository_config_snapshot, repo);
  if (!config) {
    git_error_clear();
    return true;
  }
  git_config_entry* found = nullptr;
  const int rc = git_config_get_entry(&found, config->get(), "core.hooksPath");
  const ConfigEntryPtr entry(found);  // only whether the key is set matters here
  git_error_clear();
  if (rc != GIT_ENOTFOUND) return true;
  const std::string hooks = std::string(git_repository_commondir(repo)) + "hooks/";
  for (const char* name : {"pre-commit", "post-index-change"}) {
    struct stat st {};
    if (::lstat((hooks + name).c_str(), &st) == 0 || errno != ENOENT) return true;
  }
  return false;
}

// True when HEAD is a commit whose tree is `staged_tree`; false when HEAD cannot be resolved.
bool matches_head(git_repository* repo, const git_oid& staged_tree) {
  auto head = head_reference(repo);
  if (!head || *head == nullptr) {
    git_error_clear();
    return false;
  }
  auto head_commit = peel_to_commit(head->get());
  if (!head_commit) {
    git_error_clear();
    return false;
  }
  return git_oid_equal(git_commit_tree_id(head_commit->get()), &staged_tree);
}

// Everything after the staged tree's id: the merge heads, HEAD, the identity and git itself. `staged_tree` is none
// when the emptiness check waits for git's answer.
GitResult<std::string> commit_staged(git_repository* repo, const std::string& worktree, const CommitRequest& request,
                                     bool clean, bool merging, const std::optional<git_oid>& staged_tree) {
  if (merging) {
    std::vector<git_oid> merge_heads;
    if (int rc = git_repository_mergehead_foreach(repo, collect_merge_head, &merge_heads); rc < 0) return failure(rc);
    if (merge_heads.empty()) {
      return std::unexpected(GitError::plain("Merge state has no MERGE_HEAD; refusing to create a single-parent commit"));
    }
  }

  RUVO_ASSIGN_OR_RETURN(head, head_reference(repo));
  const bool unborn = *head == nullptr;
  if (unborn) {
    if (request.amend) return std::unexpected(GitError::plain("Nothing to amend: no HEAD commit"));
    if (!clean) {
      return std::unexpected(GitError::plain("Cannot create an initial commit while a Git operation is in progress"));
    }
  }

  if (!unborn && !request.amend) {
    RUVO_ASSIGN_OR_RETURN(head_commit, peel_to_commit(head->get()));
    // A merge may legitimately record a tree equal to HEAD's (the other side brought nothing new).
    if (!merging && staged_tree && git_oid_equal(git_commit_tree_id(head_commit->get()), &*staged_tree)) {
      return std::unexpected(GitError::plain(kNothingToCommit));
    }
  }

  // The identity handed to git explicitly, if any. A new commit fills a missing half from the configuration; an
  // amend takes a pair only when both halves are given.
  std::optional<Identity> identity;
  if (!request.amend) {
    if (request.author_name && request.author_email) {
      identity = Identity{*request.author_name, *request.author_email};
    } else {
      RUVO_ASSIGN_OR_RETURN(configured, request.author_name || request.author_email ? configured_identity(repo)
                                                                                     : identity_for_plain_commit(repo));
      if (request.author_name) identity = Identity{*request.author_name, utf8_or_empty((*configured)->email)};
      if (request.author_email) identity = Identity{utf8_or_empty((*configured)->name), *request.author_email};
    }
  } else if (request.author_name && request.author_email) {
    identity = Identity{*request.author_name, *request.author_email};
  }
  if (identity) {
    RUVO_RETURN_IF_ERROR(validate_identity(*identity));
  }
  if (request.amend) {
    RUVO_RETURN_IF_ERROR(configured_identity(repo));
  }

  // No option skips hooks: a hook that rejects the commit fails the command with its own words.
  RUVO_ASSIGN_OR_RETURN(message_file, MessageFile::write(request.message));
  RUVO_RETURN_IF_ERROR(run_git(worktree, git_arguments(request, identity, message_file->path())));
  start_auto_maintenance(worktree);

  RUVO_ASSIGN_OR_RETURN(new_head, acquire(git_repository_head, repo));
  const git_oid* target = git_reference_target(new_head->get());
  if (target == nullptr) return std::unexpected(GitError::plain("Git committed but HEAD has no target"));
  return oid_hex(*target);
}

}  // namespace

bool is_blank_commit_message(std::string_view message) { return text::trim(message).empty(); }

GitResult<std::string> commit(const std::string& worktree, const CommitRequest& request) {
  RUVO_ASSIGN_OR_RETURN(opened, open_repo(worktree));
  git_repository* repo = opened->get();

  const int state = git_repository_state(repo);
  const bool clean = state == GIT_REPOSITORY_STATE_NONE;
  const bool merging = state == GIT_REPOSITORY_STATE_MERGE;
  if (request.amend && !clean) {
    return std::unexpected(GitError::plain("Cannot amend a commit while another Git operation is in progress"));
  }
  if (!clean && !merging && state != GIT_REPOSITORY_STATE_REVERT && state != GIT_REPOSITORY_STATE_CHERRYPICK) {
    return std::unexpected(GitError::plain(fmt::format(
        "Cannot create a commit while repository operation {} is in progress", repository_state_name(state))));
  }

  // An empty commit is refused before any hook runs. When no hook can run before git's own check, git finds nothing
  // to commit before it runs one, so the check waits for git to fail: a commit then costs git's own work only
  // (reading, checking and hashing a large index here took a tenth of git's whole commit). After any failure the
  // check answers as it would have answered first: with its own failure, or the refusal of an empty commit.
  const bool check_after_failure = !merging && !request.amend && !may_run_hook_before_its_check(repo);
  std::optional<git_oid> staged_tree;
  if (!check_after_failure) {
    RUVO_ASSIGN_OR_RETURN(tree, staged_tree_of(repo));
    staged_tree = *tree;
  }
  auto committed = commit_staged(repo, worktree, request, clean, merging, staged_tree);
  if (committed || !check_after_failure) return committed;
  RUVO_ASSIGN_OR_RETURN(tree, staged_tree_of(repo));
  if (matches_head(repo, *tree)) return std::unexpected(GitError::plain(kNothingToCommit));
  return committed;
}

}  // namespace ruvo::git
