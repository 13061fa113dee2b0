#pragma once
// The history walk behind the commit graph, produced incrementally: a commit comes before all of its ancestors, and
// among the commits whose children are all out, the one with the most recent committer time comes first (equal
// times: the smaller id first). That is libgit2's topological, time-sorted walk wherever commit times differ, and
// the order depends only on the history and the tips, never on how far the walk has got.
//
// With git's commit-graph file the walk reads only as deep as the next commit needs: a commit is out only once every
// commit of a higher generation (the file's corrected commit date, or its topological level) is explored, so no
// unseen child can still turn up. Commits the file does not
// hold (made after it was written, or every commit without a file) are read from the object database and explored
// before any commit of the file. Without a file the whole history is read before the first commit is out, and a
// second thread (CommitReader) reads part of it.
#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/history/commit_graph_file.hpp"
#include "git/git_error.hpp"
#include "git/handles.hpp"
#include "git/repo_objects.hpp"
#include "git/mapped_packs.hpp"

namespace ruvo::git {

class CommitWalk {
 public:
  static constexpr std::uint32_t kNoNode = 0xffffffffu;
  static constexpr std::uint64_t kInfiniteGeneration = ~std::uint64_t{0};

  // Tips are commit ids (already peeled). The first form opens the repository's commit-graph file itself; the
  // second walks with the file given (null: without one), or without it when it contradicts itself at a tip.
  static GitResult<std::unique_ptr<CommitWalk>> start(git_repository* repo, const std::vector<git_oid>& tips);
  static GitResult<std::unique_ptr<CommitWalk>> start(git_repository* repo, const std::vector<git_oid>& tips,
                                                      std::shared_ptr<const CommitGraphFile> graph);
  ~CommitWalk();
  CommitWalk(const CommitWalk&) = delete;
  CommitWalk& operator=(const CommitWalk&) = delete;

  // Walks on until `count` commits are out or history is exhausted. `repo` must be the repository the walk was
  // started in (a handle may be a new one: nothing of the old handle is kept).
  GitResult<void> advance_to(git_repository* repo, std::size_t count);
  // The position of `id` in the walk, walking on as far as needed; none when the walk never yields it.
  GitResult<std::optional<std::size_t>> position_of(git_repository* repo, const git_oid& id);

  std::size_t emitted() const { return order_.size(); }
  const git_oid& id_at(std::size_t position) const;
  bool uses_graph() const { return graph_ != nullptr; }
  // True when the commit-graph file contradicted itself: the walk must be started again without it.
  bool graph_failed() const { return graph_failed_; }

 private:
  struct Node {
    git_oid id;
    std::int64_t time = 0;
    std::uint64_t generation = kInfiniteGeneration;  // the file's, infinite outside the commit-graph file
    std::uint32_t graph_position = kNoNode;  // none outside the file
    std::uint32_t parents_begin = 0;         // into parent_ids_ (read, not explored) or edges_ (explored)
    std::uint32_t parent_count = 0;
    std::uint32_t children = 0;  // explored children not out yet
    bool id_known = true;  // false for a node of the file until its id is asked for
    bool read = false;
    bool explored = false;
    bool out = false;
  };
  // Nodes in blocks that never move: growing copies nothing, and new memory is touched once.
  class NodeStore {
   public:
    Node& operator[](std::uint32_t i) { return blocks_[i >> kBlockBits][i & kBlockMask]; }
    const Node& operator[](std::uint32_t i) const { return blocks_[i >> kBlockBits][i & kBlockMask]; }
    std::size_t size() const { return size_; }
    Node& emplace_back();

   private:
    static constexpr unsigned kBlockBits = 10;  // 56 KiB: a first page touches a block or two, not megabytes
    static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;
    static constexpr std::size_t kBlockMask = kBlockSize - 1;
    std::vector<std::unique_ptr<Node[]>> blocks_;
    std::size_t size_ = 0;
  };

  // Commit-graph position -> node, kNoNode where none was made yet. Pages are made as the walk reaches them: a first
  // page touches a few of them, not a table as long as the file. Positions go by id, so the commits of a first page
  // (a hundred or two) fall on as many pages: small ones keep that to a few hundred KiB made and filled.
  class PositionTable {
   public:
    void reset(std::uint32_t count) {
      pages_.clear();
      pages_.resize((std::size_t{count} + kPageSize - 1) >> kPageBits);
    }
    std::uint32_t get(std::uint32_t position) const {
      const auto& page = pages_[position >> kPageBits];
      return page ? page[position & kPageMask] : kNoNode;
    }
    std::uint32_t& slot(std::uint32_t position);

   private:
    static constexpr unsigned kPageBits = 8;
    static constexpr std::size_t kPageSize = std::size_t{1} << kPageBits;
    static constexpr std::size_t kPageMask = kPageSize - 1;
    std::vector<std::unique_ptr<std::uint32_t[]>> pages_;
  };

  CommitWalk() = default;
  MappedPacks* packs();
  void attach(git_repository* repo);
  void detach();
  GitResult<std::uint32_t> node_for(const git_oid& id);
  // None when the file's entry cannot be read (graph_failed_ is then set).
  std::optional<std::uint32_t> node_at_position(std::uint32_t position);
  GitResult<void> read_object(std::uint32_t node);
  GitResult<void> expand(std::uint32_t node);
  GitResult<bool> next();
  GitResult<void> explore_all();
  void push_ready(std::uint32_t node);
  void push_explore(std::uint32_t node);
  // A node's id; a node of the commit-graph file reads it from the file the first time. Most nodes a page explores
  // never come out and never tie on time, so their ids are never read.
  const git_oid& id_of(std::uint32_t node) const;
  std::uint32_t find_node(const git_oid& id) const;
  void index_node(std::uint32_t node);

  git_repository* repo_ = nullptr;  // valid only while attached (start, advance_to, position_of)
  LazyOdb odb_;                         // while attached, loaded once a commit must be read through libgit2
  std::unique_ptr<MappedPacks> packs_;  // while attached, like odb_, and only once a commit outside the file is read
  std::string buffer_;                  // the commit read last from a pack
  std::shared_ptr<const CommitGraphFile> graph_;  // read-only: pages may share one mapping
  bool graph_failed_ = false;
  mutable NodeStore nodes_;  // mutable for ids read when first asked for
  PositionTable node_of_position_;
  std::vector<std::uint64_t> table_;             // open addressing: id -> node, for commits outside the graph
  std::size_t table_used_ = 0;
  std::vector<git_oid> parent_ids_;   // parents of commits read from the object database, until explored
  std::deque<std::uint32_t>* discovered_ = nullptr;  // while exploring all: new parents go here, not read yet
  std::vector<std::uint32_t> edges_;  // explored parents as nodes
  std::vector<std::uint32_t> ready_;    // heap: commits without children still to come out
  std::vector<std::pair<std::uint64_t, std::uint32_t>> explore_;  // heap: (generation, node) not explored yet
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> scratch_;
  std::vector<std::uint32_t> graph_parents_;
};

}  // namespace ruvo::git
