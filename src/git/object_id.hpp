#pragma once
// Object ids as the page sends them: read as hexadecimal over their whole text and never resolved (no abbreviations,
// reference names or revision expressions). Ids to the page are written with oid_hex (git/repo_objects.hpp).
#include <git2.h>

#include <string_view>

#include "git/git_error.hpp"

namespace ruvo::git {

// Parses `text` as a hexadecimal object id. An empty text is too short and more than 40 digits are too long
// (libgit2's errors); fewer digits are zero-padded, so an abbreviation parses but names no object. Text holding a NUL
// byte is refused before libgit2 sees it.
GitResult<git_oid> parse_object_id(std::string_view text);

}  // namespace ruvo::git
