#pragma once
// Object ids as the page sends them: read as hexadecimal over their whole text and never resolved (no abbreviations,
// reference names or revision expressions). Ids to the page are written with oid_hex (git/repo_objects.hpp). And
// object ids computed from an object's bytes, to compare with one already known.
#include <git2.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "git/git_error.hpp"

namespace ruvo::git {

// Parses `text` as a hexadecimal object id. An empty text is too short and more than 40 digits are too long
// (libgit2's errors); fewer digits are zero-padded, so an abbreviation parses but names no object. Text holding a NUL
// byte is refused before libgit2 sees it.
GitResult<git_oid> parse_object_id(std::string_view text);

// Object ids as keys of unordered containers.
struct OidHash {
  std::size_t operator()(const git_oid& id) const noexcept;
};
struct OidEqual {
  bool operator()(const git_oid& a, const git_oid& b) const noexcept { return git_oid_equal(&a, &b) != 0; }
};

// Object ids computed with the processor's SHA-1 instructions (OpenSSL), for ids that are only compared with one
// already known or stored by git itself. Objects enter the repository through git or libgit2, which hash them with
// collision detection; libgit2's collision-detecting SHA-1 (git_odb_hash) takes two and a half times as long, which a
// check of bytes read back (a graph page's hundred commits) or of trees git then writes does not need.
class ObjectHasher {
 public:
  ObjectHasher();
  ~ObjectHasher();
  ObjectHasher(const ObjectHasher&) = delete;
  ObjectHasher& operator=(const ObjectHasher&) = delete;

  // The id of an object of `type` ("commit", "tree", ...) whose bytes are `bytes`, as git_odb_hash answers it; false
  // when the hash cannot be computed.
  bool id_of(std::string_view type, std::string_view bytes, git_oid& id);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace ruvo::git
