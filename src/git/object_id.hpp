#pragma once
// Commit ids the page sends: parsed over the whole text, never resolved as abbreviations or revision expressions.
#include <git2.h>

#include <string_view>

#include "git/git_error.hpp"

namespace ruvo::git {

// Upper- and lower-case hexadecimal digits, at most 40 of them; fewer are zero-padded (such an id parses but names
// no object, so the lookup that follows fails). Empty: "too short"; over 40 digits: "too long"; any other character:
// "contains invalid characters" (libgit2's messages). A NUL byte is refused before libgit2 sees the text.
GitResult<git_oid> parse_object_id(std::string_view text);

}  // namespace ruvo::git
