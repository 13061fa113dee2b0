#pragma once
// The paths an unstaged working diff can list, found without libgit2's walk of the whole work tree: every index
// entry whose file's stat data differs from the recorded one (or that stat data cannot vouch for), every name in
// the work tree the index does not know, each folder of them once. Handing libgit2 only these paths as a literal
// path list gives the same diff as the whole walk: the set errs only toward too many paths, and libgit2 still
// decides every delta (ignore rules, submodules, content) as it does on the whole walk.
#include <cstddef>
#include <optional>
#include <ctime>
#include <string>
#include <vector>

#include "git/handles.hpp"

namespace ruvo::git {

struct WorkingCandidates {
  std::vector<std::string> paths;  // sorted as libgit2 sorts paths; an untracked folder ends in "/"
  bool missing_entries = false;    // an index entry's file is gone or no longer a file: renames may pair
  bool gitlinks = false;           // the index holds a gitlink (a submodule's commit)
  std::size_t index_entries = 0;
};

// None when stat data alone cannot tell (a case-insensitive or precomposing work tree, a bare repository, an
// unreadable top folder): the caller then walks the whole tree. `index` is the index the diff will compare, read
// from a file last written at `index_mtime`; `threads` 0 means one per processor, at most 4.
std::optional<WorkingCandidates> find_working_candidates(git_repository* repo, git_index* index,
                                                         const struct timespec& index_mtime, unsigned threads);

}  // namespace ruvo::git
