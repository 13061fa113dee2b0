#pragma once
// Keeping the index's stat data fresh, the way `git status` does: files whose stat data changed but whose content
// did not are hashed once, and the refreshed index is written back when that is safe, so that later calls compare
// stat data only.
#include <git2.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

#include "git/handles.hpp"
#include "git/index_file.hpp"

namespace ruvo::git {

// A private copy of the repository's index for one status call. libgit2 refreshes stat data into it and writes it to
// a file of its own (a hard link of the index until then). publish() puts that file in place of the index only when
// index.lock can be taken at once and the index is still the one that was read, so a concurrent git command never
// waits for us and never loses its update. Whatever is left over is removed with the object.
class PrivateIndex {
 public:
  // None when no copy can be made (no index yet, a read-only .git folder, a file system without hard links).
  static std::optional<PrivateIndex> create(const std::string& index_path);

  PrivateIndex(PrivateIndex&& other) noexcept;
  PrivateIndex& operator=(PrivateIndex&& other) noexcept;
  PrivateIndex(const PrivateIndex&) = delete;
  PrivateIndex& operator=(const PrivateIndex&) = delete;
  ~PrivateIndex();

  git_index* index() const { return index_.get(); }
  const std::optional<IndexFileFacts>& facts() const { return facts_; }

  // Puts a refreshed copy in place of the index; every failure leaves the index as it was.
  void publish(git_repository* repo);

 private:
  PrivateIndex() = default;

  std::string index_path_;
  std::string path_;
  int fd_ = -1;
  struct stat original_ {};
  std::optional<IndexFileFacts> facts_;
  IndexPtr index_;
};

struct StatCompareRules {
  bool trust_ctime = true;  // core.trustctime
  bool file_mode = true;    // core.filemode
};

// About how many entries libgit2 would have to hash although their size and mode still match (stat data changed,
// or the file is racily clean): the entries a refresh brings up to date. Plainly modified entries (other size or
// mode, deleted, replaced by a folder) do not count. Every `stride`-th entry is checked and the count scaled up;
// the estimate only chooses how a status is computed, never what it says.
std::size_t estimate_refresh_candidates(const std::string& workdir, const IndexFileFacts& facts,
                                        const struct timespec& index_mtime, const StatCompareRules& rules,
                                        std::size_t stride);

// Reads a whole file through an open descriptor; none when it cannot be read completely.
std::optional<std::string> read_whole_file(int fd, std::size_t size);

}  // namespace ruvo::git
