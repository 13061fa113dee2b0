#pragma once
// Stores the blobs of one staging call. For an object it does not find, git_odb_write scans the pack folder again (a
// pack may have arrived meanwhile) before writing it, and git_index_add then reads the new object back to check that
// it exists: with thousands of new files those two cost more than the writes. Here each blob is looked up in the
// packs as they were when the call began, then freshened or written as a loose object as git does, and remembered:
// the repository's object database answers the index's check for it from memory.
#include <git2.h>

#include <memory>
#include <string_view>

#include "git/git_error.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

class BlobWriter {
 public:
  // Answers the writer for `repo`, which must outlive it; its object database remembers the blobs stored through it
  // until the repository is closed.
  static GitResult<BlobWriter> open(git_repository* repo);

  // Stores `content` as a blob (an object already stored is only freshened) and answers its id.
  GitResult<git_oid> store(std::string_view content);

  BlobWriter(BlobWriter&&) noexcept;
  BlobWriter& operator=(BlobWriter&&) noexcept;
  ~BlobWriter();

 private:
  struct State;
  explicit BlobWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ruvo::git
