#include "git/object_id.hpp"

namespace ruvo::git {

GitResult<git_oid> parse_object_id(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  ensure_libgit2_initialised();  // libgit2 records its parse error in per-thread state set up by the init
  git_oid id;
  // The length is the whole text: nothing after a valid prefix is ever ignored.
  if (int rc = git_oid_fromstrn(&id, text.data(), text.size()); rc < 0) {
    return std::unexpected(GitError::from_libgit2(rc));
  }
  return id;
}

std::string object_id_hex(const git_oid& id) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &id);
  return std::string(hex);
}

}  // namespace ruvo::git
