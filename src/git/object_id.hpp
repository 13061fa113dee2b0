#pragma once
// Object ids as the page sends and receives them. Ids from the page are read as hexadecimal over their whole text and
// never resolved: no abbreviations, reference names or revision expressions. Ids to the page are always 40 lower-case
// hex digits.
#include <git2.h>

#include <string>
#include <string_view>

#include "git/git_error.hpp"

namespace ruvo::git {

// Parses `text` as a hexadecimal object id. An empty text is too short and more than 40 digits are too long
// (libgit2's errors); fewer digits are zero-padded, so an abbreviation parses but names no object. Text holding a NUL
// byte is refused before libgit2 sees it.
GitResult<git_oid> parse_object_id(std::string_view text);

// The id as 40 lower-case hex digits.
std::string object_id_hex(const git_oid& id);

}  // namespace ruvo::git
