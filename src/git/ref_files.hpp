#pragma once
// libgit2 and git open reference files (HEAD, loose refs, packed-refs, reflogs) without O_NONBLOCK and follow links
// to them: a FIFO among them blocks every reader until something writes to it, with whatever command locks the
// caller holds, and a reflog that is a FIFO blocks the writer appending to it. Such files are refused instead, as the
// other record files are: "<name> is not a regular file", the name relative to the Git directory
// ("refs/heads/topic", "packed-refs", "logs/HEAD").
//
// Every repository open_repo hands out reads its references through guard_ref_files's database, which looks at the
// files each read or write of libgit2's will open, just before it does; a listing looks at every file below the
// folders it lists first. A git child is looked at by check_ref_files_git_reads before it starts.
#include "git/git_error.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

// Gives `repo` a reference database that refuses special reference files before libgit2 opens them.
GitResult<void> guard_ref_files(git_repository* repo);

// HEAD and what it names, through `repo`'s guarded database (a repository guard_ref_files set up): the files every
// git command reads first. Only a special file is refused; whatever else is wrong there is git's to answer.
GitResult<void> check_ref_files_git_reads(git_repository* repo);

}  // namespace ruvo::git
