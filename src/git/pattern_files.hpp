#pragma once
// libgit2 opens attribute and ignore files (.gitattributes, info/attributes, core.attributesFile, .gitignore,
// info/exclude, core.excludesFile) without O_NONBLOCK: a FIFO among them blocks the call until something writes to
// it, with whatever command locks the caller holds. Each FIFO found there is held open for reading and writing by
// this process from then on, so libgit2's open returns at once and reads what the file's size promises: nothing. A
// file that is neither a regular file nor a folder thus counts as empty, as git counts one it cannot read, and the
// log says so once per file.
#include <git2.h>

#include <string>
#include <string_view>
#include <unordered_set>

namespace ruvo::git {

// Looks at one attribute or ignore file before libgit2 may read it (a missing one is nothing to do).
void guard_pattern_file(const std::string& path);

// The repository's own attribute and ignore files, and the configured and default ones outside it: the work tree's
// top-level .gitattributes and .gitignore, info/attributes and info/exclude, core.attributesFile and
// core.excludesFile (or their defaults), and the system's attribute files.
void guard_pattern_files(git_repository* repo);

// The .gitignore and .gitattributes of every folder above `relative_path` (relative to `workdir`, which ends in
// "/"), which libgit2 reads on the way down to it; folders already in `seen` are passed over, and added.
void guard_pattern_files_above(const std::string& workdir, std::string_view relative_path,
                               std::unordered_set<std::string>& seen);

// The same for every folder holding an entry of `index`: the folders a work-tree walk reads them in.
void guard_pattern_files_of_index(git_repository* repo, git_index* index);

// How many FIFOs the process holds open (tests).
std::size_t held_pattern_fifo_count();

}  // namespace ruvo::git
