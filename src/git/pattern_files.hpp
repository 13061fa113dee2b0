#pragma once
// libgit2 and git open attribute and ignore files (.gitattributes, info/attributes, core.attributesFile, .gitignore,
// info/exclude, core.excludesFile) without O_NONBLOCK: a FIFO among them blocks the reader until something writes to
// it, with whatever command locks the caller holds. Each FIFO found there is watched from then on: a reader waiting
// in its open is let through at once by a short open of the write end, closed again straight away, so the reader
// reads nothing and the end of the file, as git reads a file it cannot read. The log names each special file once
// (one made where a deleted one was, or with its inode number, is another file).
//
// libgit2 1.5 also reads such a file whole, whatever its size, where git ignores one over kPatternFileLimit ("ignoring
// overly large gitattributes file"): a regular file over that limit is logged once in git's words and kept from
// libgit2 (refuse_whole_reads_of), which then takes it for missing.
//
// Nothing that could block a reader is held between commands: the watch keeps an O_PATH descriptor per FIFO (neither
// end of it) and ends, descriptors closed, when the last PatternFileWatch closes.
#include <sys/types.h>

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "git/handles.hpp"

namespace ruvo::git {

// What tells one file from another: its device and inode number, and when it was made, since a deleted file's inode
// number goes to a file made after it.
struct SpecialFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t made_seconds = 0;
  std::int64_t made_nanoseconds = 0;
};

// Logs that the special file `path`, known as `file`, reads as empty, unless that file was logged already
// (guard_pattern_file does it for each one it meets; tests give it files of their own identity).
void report_special_file(const std::string& path, const SpecialFileIdentity& file);

// Looks at one attribute or ignore file before libgit2 or git may read it (a missing one is nothing to do): a special
// file or one over git's size limit.
void guard_pattern_file(const std::string& path);

// The repository's own attribute and ignore files, and the configured and default ones outside it: the work tree's
// top-level .gitattributes and .gitignore, info/attributes and info/exclude, core.attributesFile and
// core.excludesFile (or their defaults), and the system's attribute files.
void guard_pattern_files(git_repository* repo);

// The same for the repository holding `path` (a work tree or a folder in one), when one opens there: what a git child
// started in `path` reads first. Answers that repository, or none when none opens there.
RepositoryPtr open_guarding_pattern_files(const std::string& path);

// The .gitignore and .gitattributes of every folder above `relative_path` (relative to `workdir`, which ends in
// "/"), which libgit2 reads on the way down to it; folders already in `seen` are passed over, and added.
void guard_pattern_files_above(const std::string& workdir, std::string_view relative_path,
                               std::unordered_set<std::string>& seen);

// The same for every folder holding an entry of `index`: the folders a work-tree walk reads them in. Answers those
// folders, relative to the work tree and without a "/" at their end (the top is not among them).
std::unordered_set<std::string> guard_pattern_files_of_index(git_repository* repo, git_index* index);

// The .gitignore and .gitattributes of `relative_folder` ("" for the top) and of every folder below it, which a
// walk into untracked folders reads: folder entries only (no file is opened), never into ".git" or a nested
// repository, until `stop` is requested.
void guard_pattern_files_below(const std::string& workdir, std::string_view relative_folder,
                               std::stop_token stop = {});

// The same below every folder of the work tree that holds no index entry, given `indexed_folders` (as
// guard_pattern_files_of_index answers them, their own pattern files looked at already): the untracked folders a
// status walks into. An indexed folder is listed only for the untracked folders in it, and not at all where the file
// system's link count shows that each of its subfolders is an indexed one (ext2/3/4, xfs, tmpfs: two plus the number
// of subfolders; elsewhere every folder is listed).
void guard_pattern_files_of_untracked_folders(const std::string& workdir,
                                              const std::unordered_set<std::string>& indexed_folders,
                                              std::stop_token stop = {});

// Runs guard_pattern_files_below on a thread of its own while the caller's walk runs beside it: a FIFO the walk
// meets before the search found it waits only until the search has found it. Ends the search at the end of scope.
class PatternFileSearch {
 public:
  PatternFileSearch(std::string workdir, std::string relative_folder);
  // The same below each of `relative_paths`, one after the other (paths that are no folders are passed over).
  PatternFileSearch(std::string workdir, std::vector<std::string> relative_paths);
  // guard_pattern_files_of_untracked_folders instead.
  PatternFileSearch(std::string workdir, std::unordered_set<std::string> indexed_folders);
  ~PatternFileSearch() = default;
  PatternFileSearch(PatternFileSearch&&) = default;
  PatternFileSearch& operator=(PatternFileSearch&&) = default;  // ends the search it held
  PatternFileSearch(const PatternFileSearch&) = delete;
  PatternFileSearch& operator=(const PatternFileSearch&) = delete;

 private:
  std::jthread thread_;
};

// Held by each command while it runs. When the last one closes, the FIFOs found meanwhile are no longer watched.
class PatternFileWatch {
 public:
  PatternFileWatch();
  ~PatternFileWatch();
  PatternFileWatch(const PatternFileWatch&) = delete;
  PatternFileWatch& operator=(const PatternFileWatch&) = delete;
};

// How many FIFOs are watched, each with one O_PATH descriptor (tests).
std::size_t watched_pattern_fifo_count();

}  // namespace ruvo::git
