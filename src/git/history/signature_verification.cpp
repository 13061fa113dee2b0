/*
 * Checks a commit's signature in two steps: libgit2 confirms that the id names a commit, then a
 * git command gives the verdict by its exit status and the text by its two output streams.
 */
#include "git/history/signature_verification.hpp"

#include <git2.h>

#include "git/git_manager.hpp"
#include "git/git_runner.hpp"
#include "git/handles.hpp"
#include "git/object_id.hpp"
#include "git/repo_objects.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {

RUVO_JSON_RECORD(SignatureVerification, valid, output)

std::string compose_verification_output(bool valid, std::string_view out, std::string_view err) {
  // Trimming comes before the emptiness tests, so a stream holding only a line feed counts as
  // empty and adds no blank line to the other's text.
  const std::string out_text = text::trim(text::to_utf8_lossy(out));
  const std::string err_text = text::trim(text::to_utf8_lossy(err));
  if (!out_text.empty() && !err_text.empty()) return out_text + "\n" + err_text;
  if (!out_text.empty()) return out_text;
  if (!err_text.empty()) return err_text;
  return valid ? kSignatureVerifiedSentence : kSignatureNotVerifiedSentence;
}

GitResult<SignatureVerification> verify_commit_signature(const std::string& repo_path, std::string_view commit_hash) {
  std::string hex;
  {
    // The repository and commit handles live only in this block and are gone before git starts;
    // the hex text outlives them.
    RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
    RUVO_ASSIGN_OR_RETURN(id, parse_object_id(commit_hash));
    // Only confirms that the id names a commit (a tree or blob id fails here, before git is started).
    RUVO_ASSIGN_OR_RETURN(commit, acquire(git_commit_lookup, repo->get(), &*id));
    hex = oid_hex(*id);
  }
  RUVO_ASSIGN_OR_RETURN(ran, git_command_output(repo_path, {"verify-commit", "--verbose", hex}));
  SignatureVerification verification;
  verification.valid = ran->success();
  verification.output = compose_verification_output(verification.valid, ran->out, ran->err);
  return verification;
}

}  // namespace ruvo::git
