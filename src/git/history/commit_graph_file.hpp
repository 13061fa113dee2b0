#pragma once
// Git's commit-graph (objects/info/commit-graph, or else the split chain objects/info/commit-graphs/), read-only and
// memory-mapped: for each commit in it, its parents, committer time and generation number, without reading the
// object. Positions count through the chain's files, base first. A graph with any file failing the structural checks
// is not used.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/handles.hpp"

namespace ruvo::git {

class CommitGraphFile {
 public:
  static constexpr std::uint32_t kNoParent = 0x70000000;

  // The graph of a repository's object folder (`objects_dir` ends in "/"): the single file when there is one, else
  // the chain; null when there is neither or it is not well formed (20-byte ids).
  static std::unique_ptr<CommitGraphFile> open(const std::string& objects_dir);
  ~CommitGraphFile();
  CommitGraphFile(const CommitGraphFile&) = delete;
  CommitGraphFile& operator=(const CommitGraphFile&) = delete;

  // Whether the files it was read from are still the ones in the object folder (device, inode, size, modification
  // and change times) and no single file has come to take a chain's place. git writes a new graph under a new name
  // and renames it into place, so files that are still the same hold the same graph.
  bool unchanged() const;

  std::uint32_t count() const { return count_; }
  std::size_t files() const { return layers_.size(); }
  // The position of a commit, when it is in the file.
  std::optional<std::uint32_t> find(const git_oid& id) const;
  void id_at(std::uint32_t position, git_oid& out) const;

  // Whether generations are corrected commit dates (every file has them) rather than topological levels.
  bool corrected_dates() const { return corrected_dates_; }

  struct Entry {
    std::int64_t commit_time;
    // Higher than every parent's, so that a commit never reaches one of a higher generation: the corrected commit
    // date (the commit time, raised to one more than the highest of its parents' where a parent is newer) when
    // every file has them, else the topological level (1 for a root, else 1 + the highest level of its parents).
    // Corrected dates stay close to commit times, so a walk in time order explores little beyond what it puts out;
    // levels of lines merged rarely lag far behind and make it explore thousands of commits more.
    std::uint64_t generation;
  };
  // None when the entry's generation cannot be read (an overflow entry out of range, a date that does not fit), in
  // which case the file must not be trusted any further.
  std::optional<Entry> entry(std::uint32_t position) const;
  // The parents' positions in parent order; false when the file contradicts itself (a position out of range, a
  // broken octopus list), in which case the file must not be trusted any further.
  bool parents(std::uint32_t position, std::vector<std::uint32_t>& out) const;

 private:
  struct FileIdentity {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};

    static FileIdentity of(std::string path, const struct stat& st);
    bool still_there() const;
  };
  struct Layer {
    FileIdentity file;
    const unsigned char* map = nullptr;
    std::size_t size = 0;
    std::uint32_t first = 0;  // global position of its first commit
    std::uint32_t count = 0;
    const unsigned char* fanout = nullptr;
    const unsigned char* ids = nullptr;
    const unsigned char* data = nullptr;
    const unsigned char* edges = nullptr;
    std::size_t edge_count = 0;
    const unsigned char* date_offsets = nullptr;   // GDA2: 4 bytes a commit, the high bit pointing into GDO2
    const unsigned char* large_offsets = nullptr;  // GDO2: 8 bytes each
    std::size_t large_offset_count = 0;
  };
  CommitGraphFile() = default;
  // Maps one file whose header says it has `bases` base files; false when it is not well formed.
  bool add_layer(const std::string& path, unsigned bases);
  void use_corrected_dates();
  const Layer& layer_of(std::uint32_t& position) const;  // turns a global position into the layer's own

  std::vector<Layer> layers_;
  std::uint32_t count_ = 0;
  bool corrected_dates_ = false;
  std::string single_path_;                // objects/info/commit-graph, which a chain gives way to
  std::optional<FileIdentity> chain_file_;  // commit-graph-chain, for a graph read through it
};

}  // namespace ruvo::git
