#include "git/history/commit_walk.hpp"

#include <git2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <thread>

#include "git/handles.hpp"
#include "git/history/commit_reader.hpp"
#include "git/repo_objects.hpp"
#include "base/result.hpp"
#include "platform/processors.hpp"

namespace ruvo::git {

namespace {

constexpr std::uint32_t kNone = CommitWalk::kNoNode;
constexpr std::uint64_t kInfinite = CommitWalk::kInfiniteGeneration;
constexpr const char* kContradicts = "The commit-graph file contradicts itself";
constexpr std::uint64_t kEmptySlot = std::numeric_limits<std::uint64_t>::max();

std::uint64_t hash_of(const git_oid& id) {
  std::uint64_t h;
  std::memcpy(&h, id.id, sizeof h);
  return h;
}

}  // namespace


CommitWalk::~CommitWalk() = default;

const git_oid& CommitWalk::id_at(std::size_t position) const { return id_of(order_[position]); }

const git_oid& CommitWalk::id_of(std::uint32_t node) const {
  Node& found = nodes_[node];
  if (!found.id_known) {
    graph_->id_at(found.graph_position, found.id);
    found.id_known = true;
  }
  return found.id;
}

std::uint32_t& CommitWalk::PositionTable::slot(std::uint32_t position) {
  auto& page = pages_[position >> kPageBits];
  if (!page) {
    page = std::make_unique_for_overwrite<std::uint32_t[]>(kPageSize);
    std::fill_n(page.get(), kPageSize, kNoNode);
  }
  return page[position & kPageMask];
}

CommitWalk::Node& CommitWalk::NodeStore::emplace_back() {
  if ((size_ & kBlockMask) == 0) blocks_.push_back(std::make_unique<Node[]>(kBlockSize));
  return (*this)[size_++];
}

// A slot holds the node and the upper half of its id's hash, so that probing past other ids reads no node.
std::uint32_t CommitWalk::find_node(const git_oid& id) const {
  if (table_.empty()) return kNone;
  const std::size_t mask = table_.size() - 1;
  const std::uint64_t hash = hash_of(id);
  const std::uint64_t tag = hash >> 32;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint64_t entry = table_[slot];
    if (entry == kEmptySlot) return kNone;
    const auto node = static_cast<std::uint32_t>(entry);
    if ((entry >> 32) == tag && git_oid_equal(&id_of(node), &id)) return node;
  }
}

void CommitWalk::index_node(std::uint32_t node) {
  if ((table_used_ + 1) * 2 > table_.size()) {
    std::vector<std::uint64_t> old = std::move(table_);
    table_.assign(std::max<std::size_t>(1024, old.size() * 2), kEmptySlot);
    table_used_ = 0;
    for (std::uint64_t entry : old) {
      if (entry != kEmptySlot) index_node(static_cast<std::uint32_t>(entry));
    }
  }
  const std::size_t mask = table_.size() - 1;
  const std::uint64_t hash = hash_of(id_of(node));
  std::size_t slot = hash & mask;
  while (table_[slot] != kEmptySlot) slot = (slot + 1) & mask;
  table_[slot] = ((hash >> 32) << 32) | node;
  ++table_used_;
}

GitResult<std::unique_ptr<CommitWalk>> CommitWalk::start(git_repository* repo, const std::vector<git_oid>& tips) {
  return start(repo, tips, CommitGraphFile::open(std::string(git_repository_commondir(repo)) + "objects/"));
}

GitResult<std::unique_ptr<CommitWalk>> CommitWalk::start(git_repository* repo, const std::vector<git_oid>& tips,
                                                         std::shared_ptr<const CommitGraphFile> graph) {
  std::unique_ptr<CommitWalk> walk(new CommitWalk());
  walk->graph_ = std::move(graph);
  if (walk->graph_) walk->node_of_position_.reset(walk->graph_->count());
  walk->attach(repo);
  // Every tip starts without children; duplicates are harmless, a node comes out once.
  for (const auto& tip : tips) {
    auto node = walk->node_for(tip);
    // A file that contradicts itself at a tip: the walk goes without it from the start (uses_graph() then says so).
    if (!node && walk->graph_failed_) return start(repo, tips, nullptr);
    if (!node) return std::unexpected(std::move(node.error()));
    RUVO_RETURN_IF_ERROR(walk->read_object(*node));
    walk->push_ready(*node);
    walk->push_explore(*node);
  }
  walk->detach();
  return walk;
}

// The node of the commit at a position of the commit-graph file, created from the file's record.
std::optional<std::uint32_t> CommitWalk::node_at_position(std::uint32_t position) {
  std::uint32_t& slot = node_of_position_.slot(position);
  if (slot == kNone) {
    const auto entry = graph_->entry(position);
    if (!entry) {
      graph_failed_ = true;
      return std::nullopt;
    }
    slot = static_cast<std::uint32_t>(nodes_.size());
    Node& node = nodes_.emplace_back();
    node.id_known = false;
    node.graph_position = position;
    node.time = entry->commit_time;
    node.generation = entry->generation;
    node.read = true;
  }
  return slot;
}

// The node of a commit, created (not read yet) when the walk meets it for the first time.
GitResult<std::uint32_t> CommitWalk::node_for(const git_oid& id) {
  if (graph_) {
    if (auto position = graph_->find(id)) {
      if (auto node = node_at_position(*position)) return *node;
      return std::unexpected(GitError::plain(kContradicts));
    }
  }
  if (std::uint32_t found = find_node(id); found != kNone) return found;
  const auto node = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back().id = id;
  index_node(node);
  return node;
}

// Reads a commit outside the commit-graph file: its parents and committer time.
GitResult<void> CommitWalk::read_object(std::uint32_t node) {
  if (nodes_[node].read) return {};
  const git_oid id = id_of(node);
  // The repository's own packs first; anything they do not answer for sure is libgit2's.
  std::optional<git_object_t> packed;
  MappedPacks* packs = this->packs();
  if (const auto entry = packs ? packs->find(id) : std::nullopt) packed = packs->read_at(*entry, buffer_);
  RawObject raw;
  if (!packed) {
    RUVO_ASSIGN_OR_RETURN(odb, odb_.get());
    RUVO_RETURN_IF_ERROR(read_raw(*odb, id, raw));
  }
  if ((packed ? *packed : raw.type) != GIT_OBJECT_COMMIT) {
    return std::unexpected(GitError{"object is no commit object", -1, GIT_ERROR_INVALID});
  }
  std::string_view data = packed ? std::string_view(buffer_) : raw.data;
  const auto begin = static_cast<std::uint32_t>(parent_ids_.size());
  std::int64_t time = 0;
  if (!parse_commit_header(data, time, parent_ids_)) {
    return std::unexpected(GitError{"failed to parse commit " + std::string(git_oid_tostr_s(&id)), -1, GIT_ERROR_OBJECT});
  }
  const auto count = static_cast<std::uint32_t>(parent_ids_.size() - begin);
  Node& read = nodes_[node];
  read.time = time;
  read.parents_begin = begin;
  read.parent_count = count;
  read.read = true;
  return {};
}

void CommitWalk::push_ready(std::uint32_t node) {
  ready_.push_back(node);
  std::push_heap(ready_.begin(), ready_.end(), [this](std::uint32_t a, std::uint32_t b) {
    const Node& x = nodes_[a];
    const Node& y = nodes_[b];
    if (x.time != y.time) return x.time < y.time;
    return std::memcmp(id_of(a).id, id_of(b).id, GIT_OID_RAWSZ) > 0;
  });
}

void CommitWalk::push_explore(std::uint32_t node) {
  explore_.emplace_back(nodes_[node].generation, node);
  std::push_heap(explore_.begin(), explore_.end());
}

// Learns a commit's parents as nodes and counts it as their child.
GitResult<void> CommitWalk::expand(std::uint32_t node) {
  if (nodes_[node].explored) return {};
  scratch_.clear();
  if (const std::uint32_t position = nodes_[node].graph_position; position != kNone) {
    std::vector<std::uint32_t>& positions = graph_parents_;
    if (!graph_->parents(position, positions)) {
      graph_failed_ = true;
      return std::unexpected(GitError::plain(kContradicts));
    }
    for (std::uint32_t parent_position : positions) {
      std::uint32_t parent = node_of_position_.get(parent_position);
      if (parent == kNone) {
        const auto made = node_at_position(parent_position);
        if (!made) return std::unexpected(GitError::plain(kContradicts));
        parent = *made;
        push_explore(parent);
      }
      scratch_.push_back(parent);
    }
  } else {
    RUVO_RETURN_IF_ERROR(read_object(node));
    const std::uint32_t begin = nodes_[node].parents_begin;
    const std::uint32_t count = nodes_[node].parent_count;
    for (std::uint32_t i = 0; i < count; ++i) {
      const git_oid id = parent_ids_[begin + i];
      const std::size_t before = nodes_.size();
      RUVO_ASSIGN_OR_RETURN(parent, node_for(id));
      if (nodes_.size() != before) {
        if (discovered_ != nullptr) {
          discovered_->push_back(*parent);  // read later, by either thread (explore_all)
        } else {
          RUVO_RETURN_IF_ERROR(read_object(*parent));
          push_explore(*parent);
        }
      }
      scratch_.push_back(*parent);
    }
    // The ids are not needed once the parents are nodes; the newest ones are the only ones ever dropped.
    if (begin + count == parent_ids_.size()) parent_ids_.resize(begin);
  }
  Node& explored = nodes_[node];
  for (std::uint32_t parent : scratch_) {
    // A generation that does not fall from child to parent means the file cannot be trusted for stopping early.
    if (explored.generation != kInfinite && nodes_[parent].generation >= explored.generation) {
      graph_failed_ = true;
      return std::unexpected(GitError::plain(kContradicts));
    }
    ++nodes_[parent].children;
  }
  explored.parents_begin = static_cast<std::uint32_t>(edges_.size());
  explored.parent_count = static_cast<std::uint32_t>(scratch_.size());
  edges_.insert(edges_.end(), scratch_.begin(), scratch_.end());
  explored.explored = true;
  return {};
}

// Puts out the next commit; false when history is exhausted.
GitResult<bool> CommitWalk::next() {
  const auto later = [this](std::uint32_t a, std::uint32_t b) {
    const Node& x = nodes_[a];
    const Node& y = nodes_[b];
    if (x.time != y.time) return x.time < y.time;
    return std::memcmp(id_of(a).id, id_of(b).id, GIT_OID_RAWSZ) > 0;
  };
  for (;;) {
    if (!graph_ && !explore_.empty()) {
      RUVO_RETURN_IF_ERROR(explore_all());
      continue;
    }
    while (!ready_.empty() && (nodes_[ready_.front()].out || nodes_[ready_.front()].children > 0)) {
      std::pop_heap(ready_.begin(), ready_.end(), later);
      ready_.pop_back();
    }
    if (ready_.empty()) return false;
    const std::uint32_t candidate = ready_.front();
    if (!nodes_[candidate].explored) {
      RUVO_RETURN_IF_ERROR(expand(candidate));
      continue;
    }
    // Out only once no unexplored commit can still be its child: all of a higher generation are explored.
    while (!explore_.empty() && nodes_[explore_.front().second].explored) {
      std::pop_heap(explore_.begin(), explore_.end());
      explore_.pop_back();
    }
    if (!explore_.empty()) {
      const std::uint64_t top = explore_.front().first;
      const std::uint64_t generation = nodes_[candidate].generation;
      if (top > generation || (top == kInfinite && generation == kInfinite)) {
        RUVO_RETURN_IF_ERROR(expand(explore_.front().second));
        continue;
      }
    }
    std::pop_heap(ready_.begin(), ready_.end(), later);
    ready_.pop_back();
    Node& out = nodes_[candidate];
    out.out = true;
    order_.push_back(candidate);
    for (std::uint32_t i = 0; i < out.parent_count; ++i) {
      const std::uint32_t parent = edges_[out.parents_begin + i];
      if (--nodes_[parent].children == 0) push_ready(parent);
    }
    return true;
  }
}

// Without a commit-graph file every commit is explored before the first one comes out, so the order they are read
// in is free: a second thread reads commits the walk has met while this one reads others and explores. Each side
// explores on from what it read (a commit's delta base is most often its parent's, kept by the side that read it);
// the reader is given the oldest commits met, this thread takes the newest.
GitResult<void> CommitWalk::explore_all() {
  std::deque<std::uint32_t> mine, theirs;
  for (const auto& [generation, node] : explore_) {
    if (!nodes_[node].explored) mine.push_back(node);
  }
  explore_.clear();
  struct Collecting {
    std::deque<std::uint32_t>*& discovered;
    ~Collecting() { discovered = nullptr; }
  } collecting{discovered_};
  std::unique_ptr<CommitReader> reader;
  if (!mine.empty() && platform::usable_processors() > 1) {
    if (const MappedPacks* maps = packs()) reader = CommitReader::start(*maps);
  }
  CommitReader::Answer answer;
  for (;;) {
    while (reader && reader->take(answer)) {
      Node& asked = nodes_[answer.node];
      if (answer.read && !asked.read) {
        asked.parents_begin = static_cast<std::uint32_t>(parent_ids_.size());
        parent_ids_.insert(parent_ids_.end(), answer.parents.begin(), answer.parents.begin() + answer.parent_count);
        asked.parent_count = answer.parent_count;
        asked.time = answer.time;
        asked.read = true;
      }
      RUVO_RETURN_IF_ERROR(read_object(answer.node));  // unread answers are read here, as without the reader
      discovered_ = &theirs;
      RUVO_RETURN_IF_ERROR(expand(answer.node));
    }
    while (reader && !reader->full()) {
      std::uint32_t asked = kNone;
      if (!theirs.empty()) {
        asked = theirs.front();
        theirs.pop_front();
      } else if (mine.size() > 1) {
        asked = mine.front();
        mine.pop_front();
      } else {
        break;
      }
      reader->ask(asked, id_of(asked));
    }
    std::uint32_t node = kNone;
    if (!mine.empty()) {
      node = mine.back();
      mine.pop_back();
    } else if (!theirs.empty()) {
      node = theirs.back();
      theirs.pop_back();
    } else if (reader && reader->in_flight() > 0) {
      reader->wait();
      continue;
    } else {
      return {};
    }
    discovered_ = &mine;
    RUVO_RETURN_IF_ERROR(read_object(node));
    RUVO_RETURN_IF_ERROR(expand(node));
  }
}

// The object database is loaded for the first commit neither the commit-graph file nor the mapped packs answer for:
// a walk they answer whole never loads it.
void CommitWalk::attach(git_repository* repo) {
  repo_ = repo;
  odb_ = LazyOdb(repo);
}

// The packs are mapped when the first commit outside the commit-graph file is read: a walk the file answers whole
// never maps them.
MappedPacks* CommitWalk::packs() {
  if (!packs_ && repo_ != nullptr) {
    packs_ = std::make_unique<MappedPacks>(std::string(git_repository_commondir(repo_)) + "objects");
  }
  return packs_.get();
}

void CommitWalk::detach() {
  odb_ = LazyOdb();
  packs_.reset();  // a kept walk holds no maps of packs a repack may delete
  repo_ = nullptr;
}

GitResult<void> CommitWalk::advance_to(git_repository* repo, std::size_t count) {
  if (order_.size() >= count) return {};
  attach(repo);
  GitResult<void> outcome;
  while (order_.size() < count) {
    auto more = next();
    if (!more) {
      outcome = std::unexpected(std::move(more.error()));
      break;
    }
    if (!*more) break;
  }
  detach();
  return outcome;
}

GitResult<std::optional<std::size_t>> CommitWalk::position_of(git_repository* repo, const git_oid& id) {
  // Pages follow one another, so the commit is most likely among the last ones out.
  for (std::size_t i = order_.size(); i-- > 0;) {
    if (git_oid_equal(&id_of(order_[i]), &id)) return i;
  }
  attach(repo);
  GitResult<std::optional<std::size_t>> outcome = std::nullopt;
  for (;;) {
    auto more = next();
    if (!more) {
      outcome = std::unexpected(std::move(more.error()));
      break;
    }
    if (!*more) break;
    if (git_oid_equal(&id_of(order_.back()), &id)) {
      outcome = order_.size() - 1;
      break;
    }
  }
  detach();
  return outcome;
}

}  // namespace ruvo::git
