#pragma once
// Whether the work tree's files are stored exactly as they are. libgit2 decides per file, from its attributes and
// the configuration, whether a content filter (a driver, ident, end-of-line conversion) changes what is stored;
// that lookup costs dozens of system calls per file. Hashing many files (a refresh after every file was touched)
// asks once for the whole index instead, and hashes raw content when nothing can convert it.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "git/handles.hpp"
#include "git/index/index_file.hpp"
#include "platform/unique_fd.hpp"

namespace ruvo::git {

// True only when no filter can apply to any entry of `facts` in the work tree `workdir` (ending in "/"): automatic
// end-of-line conversion (core.autocrlf) is off, and no attribute source that libgit2 reads for these paths (the
// system and global attribute files, core.attributesFile, info/attributes, the .gitattributes files of every
// folder holding an entry, in the work tree and in the index) names an attribute a filter reads (text, eol, crlf,
// ident, filter, working-tree-encoding). Any doubt (a file that cannot be read, an unusual value) answers false.
bool content_stored_as_is(git_repository* repo, const IndexFileFacts& facts, const std::string& workdir);

// The same question asked folder by folder, for staging paths one at a time: the sources outside the work tree
// (configuration, system and global attribute files, info/attributes) are read once, and each folder's
// .gitattributes (in the work tree and in the index, at any stage) once per object, with its parents.
class FilterFreeFolders {
 public:
  // `workdir` ends in "/"; `index` is the index being changed (its .gitattributes entries count).
  FilterFreeFolders(git_repository* repo, git_index* index, const std::string& workdir);

  // True only when no attribute source libgit2 reads for a file in `folder` ("" for the top, else "a/b") names an
  // attribute a filter reads, and core.autocrlf is off. Any doubt answers false.
  bool plain(const std::string& folder);

  // Forgets every folder: a .gitattributes file was staged or removed since.
  void forget() { folders_.clear(); }

 private:
  bool own_file_plain(const std::string& folder);

  git_repository* repo_;
  git_index* index_;
  platform::UniqueFd workdir_;
  bool outside_plain_ = false;
  std::unordered_map<std::string, bool> folders_;
};

// The blob id of the regular file `path` (relative to the open folder `dir_fd`), hashed as it is: the first `seen.st_size` bytes, `seen` being its stat data taken just before. `buffer` is
// reused between calls. `after` is the stat data of the file read, taken after reading: the caller compares it with
// `seen`, which catches a file changed or replaced meanwhile. False when the file cannot be opened or read (a
// symbolic link is not followed).
bool hash_file_as_is(int dir_fd, const char* path, const struct stat& seen, std::string& buffer, git_oid& id,
                     struct stat& after);

}  // namespace ruvo::git
