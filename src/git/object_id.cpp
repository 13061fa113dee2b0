#include "git/object_id.hpp"

namespace ruvo::git {

GitResult<git_oid> parse_object_id(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  git_oid id{};
  // The length is the whole text's: a longer text is "too long", never cut to its first 40 digits.
  if (int rc = git_oid_fromstrn(&id, text.data(), text.size()); rc < 0) return failure(rc);
  return id;
}

}  // namespace ruvo::git
