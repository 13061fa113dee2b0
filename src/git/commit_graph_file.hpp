#pragma once
// Git's commit-graph file (objects/info/commit-graph), read-only and memory-mapped: for each commit in it, its
// parents, committer time and topological level, without reading the object. A file that fails the structural
// checks is not used; a split chain (objects/info/commit-graphs/) is not read.
#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ruvo::git {

class CommitGraphFile {
 public:
  static constexpr std::uint32_t kNoParent = 0x70000000;

  // The file of a repository's object folder (`objects_dir` ends in "/"), or null when there is none or it is not a
  // well-formed single-file commit graph with 20-byte ids.
  static std::unique_ptr<CommitGraphFile> open(const std::string& objects_dir);
  ~CommitGraphFile();
  CommitGraphFile(const CommitGraphFile&) = delete;
  CommitGraphFile& operator=(const CommitGraphFile&) = delete;

  std::uint32_t count() const { return count_; }
  // The position of a commit, when it is in the file.
  std::optional<std::uint32_t> find(const git_oid& id) const;
  void id_at(std::uint32_t position, git_oid& out) const;

  struct Entry {
    std::int64_t commit_time;
    std::uint32_t level;  // topological level: 1 for a root, else 1 + the highest level of its parents
  };
  Entry entry(std::uint32_t position) const;
  // The parents' positions in parent order; false when the file contradicts itself (a position out of range, a
  // broken octopus list), in which case the file must not be trusted any further.
  bool parents(std::uint32_t position, std::vector<std::uint32_t>& out) const;

 private:
  CommitGraphFile() = default;
  const unsigned char* map_ = nullptr;
  std::size_t size_ = 0;
  std::uint32_t count_ = 0;
  const unsigned char* fanout_ = nullptr;
  const unsigned char* ids_ = nullptr;
  const unsigned char* data_ = nullptr;
  const unsigned char* edges_ = nullptr;
  std::size_t edge_count_ = 0;
};

}  // namespace ruvo::git
