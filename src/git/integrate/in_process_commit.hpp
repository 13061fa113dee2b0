#pragma once
// Commits written with libgit2 that are byte for byte the commits `git commit -m` would write for the same index,
// message, author and environment. The replay steps of a rebase use them when nothing in the repository needs the
// `git` program itself: no commit hook would run and nothing would be signed, or the only hook is pre-commit, which
// is then run here exactly as `git commit` runs it (run_pre_commit_hook). Whatever git would treat in a way
// not reproduced here (a refusal, an unusual date or configuration) is answered with "use git" instead of a guess.
#include <git2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_error.hpp"
#include "git/integrate/git_cli_commit.hpp"

namespace ruvo::git {

// git's `commit.cleanup` modes as they apply without an editor ("default" and "scissors" clean white space).
enum class MessageCleanup { verbatim, whitespace, strip };

// A pre-commit hook as `git commit` finds and starts it.
struct PreCommitHook {
  std::string program;    // as git names it to the system: relative to the work tree's top (".git/hooks/pre-commit",
                          // a relative core.hooksPath) or absolute
  std::string exec_path;  // `git --exec-path`: git puts it in the hook's environment and in front of its PATH
};

// What `git commit` would take from the configuration and the environment, read once per rebase.
struct InProcessCommitter {
  MessageCleanup cleanup = MessageCleanup::whitespace;
  char comment_char = '#';
  std::optional<std::string> encoding;  // written as the "encoding" header (i18n.commitEncoding other than UTF-8)
  std::string committer;                // "name <email>" as git normalises it
  std::optional<std::pair<std::int64_t, std::int32_t>> committer_date;  // GIT_COMMITTER_DATE; none: the clock
  std::optional<PreCommitHook> pre_commit;  // the hook to run before each commit, when the repository has one
};

// None when a commit must go through the `git` program: a commit hook other than pre-commit that git would run
// (core.hooksPath honoured, only executable files count), a pre-commit hook whose start is not reproduced here (a
// linked work tree or a separate Git directory, a script without "#!"), commit.gpgSign, configuration or environment that git would read differently from
// libgit2 or that is not reproduced here.
GitResult<std::optional<InProcessCommitter>> in_process_committer(git_repository* repo);

// The message as `git commit -m` stores it under `cleanup`.
std::string clean_commit_message(std::string_view message, MessageCleanup cleanup, char comment_char);

// "name <email>" as git writes an identity given as `--author=<name> <<email>>`, or none when git would refuse it.
std::optional<std::string> git_identity(std::string_view name, std::string_view email);

struct CommitAuthorLine {
  std::string identity;  // normalised "name <email>"
  std::int64_t time = 0;
  std::int32_t offset = 0;
};

struct InProcessCommit {
  git_oid tree;
  std::vector<git_oid> parents;
  std::string author;  // normalised "name <email>"
  std::int64_t author_time = 0;
  std::int32_t author_offset = 0;
  std::string message;  // before clean-up
  bool allow_empty_message = false;
};

// The raw commit object git would write, or none when git would refuse the commit or write it otherwise (an empty
// message that is not allowed, an author date git would parse differently).
std::optional<std::string> in_process_commit_object(const InProcessCommitter& committer, const InProcessCommit& commit);

// The author of a replayed commit in the form `git commit --author` gives it, or none when git would refuse it.
std::optional<std::string> replayed_author(const CommitAuthor& author);

// The author `git commit --amend` keeps for `tip`, or none when git would rewrite the tip's header in a way not
// reproduced here (an author line git would normalise, headers other than the usual ones).
std::optional<CommitAuthorLine> amended_author(const git_commit* tip);

// The environment git gives its commit hooks when the steps' `git commit` runs: the application's environment without
// the variables that point git elsewhere, then what git itself sets (exec path, PATH, prefix, the deferred
// maintenance setting, the author it exported, the index file, the editor switched off by -m).
std::vector<std::pair<std::string, std::string>> pre_commit_hook_environment(const PreCommitHook& hook,
                                                                             const CommitAuthorLine& author);

// How a pre-commit hook run ended: passed, refused (with the text `git commit` fails with: the hook's standard
// output and error as written, trimmed; "Git command failed" when it printed nothing), or not started at all (then
// the commit goes to the `git` program, which words that failure itself).
struct PreCommitOutcome {
  enum class Kind { passed, refused, not_started } kind = Kind::passed;
  std::string message;
};

// Runs the hook as `git commit -m` does: in the work tree's top directory, no arguments, standard input empty,
// standard output joined to standard error, no time limit (the application's shutdown stops it).
GitResult<PreCommitOutcome> run_pre_commit_hook(const std::string& worktree, const PreCommitHook& hook,
                                                const CommitAuthorLine& author);

// Test seam, process-wide: forces every replay step through the `git` program. Only tests install one.
class ScopedGitProgramCommits {
 public:
  ScopedGitProgramCommits();
  ~ScopedGitProgramCommits();
  ScopedGitProgramCommits(const ScopedGitProgramCommits&) = delete;
  ScopedGitProgramCommits& operator=(const ScopedGitProgramCommits&) = delete;
};

}  // namespace ruvo::git
