#pragma once
// Whether a commit's signature is good, in the words of the installed `git` (`git verify-commit --verbose`). The
// backend verifies nothing itself: keys, trust and the signing tool are git's configuration.
#include <string>
#include <string_view>

#include "git/git_error.hpp"
#include "base/json.hpp"

namespace ruvo::git {

inline constexpr const char* kSignatureVerifiedSentence = "Git verified the commit signature.";
inline constexpr const char* kSignatureNotVerifiedSentence = "Git could not verify a signature for this commit.";

struct SignatureVerification {
  bool valid = false;  // git verify-commit exited normally with 0
  std::string output;  // git's standard output, a line feed, its standard error (each trimmed); never empty
};

Json to_json(const SignatureVerification& verification);

// `commit_hash` is a full hexadecimal id, used as given (not trimmed, not resolved). The commit is confirmed with
// libgit2 first, so git is never started for an id that names no commit. A refusal by git is `valid` false, not
// an error; only a git that cannot be started fails ("Could not start Git: {}").
GitResult<SignatureVerification> verify_commit_signature(const std::string& repo_path, std::string_view commit_hash);

// The `output` text from git's two streams as they were captured.
std::string compose_verification_output(bool valid, std::string_view out, std::string_view err);

}  // namespace ruvo::git
