#include "git/object_id.hpp"

#include <git2.h>

#include "git/libgit2_setup.hpp"

namespace ruvo::git {

GitResult<git_oid> parse_object_id(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  ensure_libgit2_initialised();  // libgit2 records its parse error in per-thread state set up by the init
  git_oid id;
  // The length is the whole text: nothing after a valid prefix is ever ignored.
  if (int rc = git_oid_fromstrn(&id, text.data(), text.size()); rc < 0) return failure(rc);
  return id;
}

}  // namespace ruvo::git
