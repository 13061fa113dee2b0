#pragma once
// The tree of the staged index, as git_index_write_tree writes it, computed from the index file itself: the trees
// the index's cache-tree extension still names are taken as they are, and only the folders it marks changed are
// built, checked and stored in the object database. This spares a commit libgit2's full index load and the read
// back of the whole written tree into its cache.
#include <git2.h>

#include <optional>

namespace ruvo::git {

// The staged tree's id, its missing trees written to the object database, exactly as git_index_write_tree would
// leave it. None when the index is anything this route does not reproduce exactly (conflicts, intent-to-add
// entries, a split or sparse index, version 4, names libgit2's tree writer may refuse, unusual modes, a damaged or
// missing file, a missing or mistyped object, a case-insensitive repository ...): the caller then asks libgit2,
// which answers the same tree or its own error.
std::optional<git_oid> write_staged_tree(git_repository* repo);

// The id write_staged_tree would answer, with nothing checked or stored: for a caller that only compares it and then
// lets git write the trees (git checks every object it names itself). None wherever write_staged_tree leaves the
// index to libgit2 for its shape; an entry naming a missing object still gets its id.
std::optional<git_oid> staged_tree_id(git_repository* repo);

}  // namespace ruvo::git
