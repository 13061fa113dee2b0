#pragma once
// Commits' parents and committer times read from the repository's packs on a thread of its own, for a walk that must
// read the whole history (no commit-graph file): the walk asks for commits it has met but not read, keeps exploring
// what it reads itself, and takes the answers as they come. Inflating a commit is most of a walk's time, so two
// threads share it. The reader answers only what it read for sure from a pack; anything else (a loose commit, an
// octopus, an entry it cannot read, text that does not parse) comes back unread for the walk to read as before.
#include <git2.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "git/mapped_packs.hpp"

namespace ruvo::git {

// The header fields of a raw commit the walk needs: its parents (appended to `parents`) and the committer time (the
// number after the last ">" of the committer line, 0 when there is none). False when the text is no commit header.
bool parse_commit_header(std::string_view data, std::int64_t& time, std::vector<git_oid>& parents);

class CommitReader {
 public:
  static constexpr std::size_t kParents = 3;  // more come back unread: octopus merges are rare
  static constexpr std::uint32_t kCapacity = 32;  // commits asked and not yet taken back

  struct Answer {
    std::uint32_t node = 0;
    bool read = false;
    std::uint8_t parent_count = 0;
    std::int64_t time = 0;
    std::array<git_oid, kParents> parents{};
  };

  // Starts the thread on the maps of `packs` (read through a reader of its own); null when no thread can be started.
  static std::unique_ptr<CommitReader> start(const MappedPacks& packs);
  ~CommitReader();  // stops the thread; answers not taken are dropped
  CommitReader(const CommitReader&) = delete;
  CommitReader& operator=(const CommitReader&) = delete;

  std::uint32_t in_flight() const { return asked_ - taken_; }
  bool full() const { return in_flight() == kCapacity; }
  // Asks for a commit; the caller's `node` comes back with the answer. Only while not full.
  void ask(std::uint32_t node, const git_oid& id);
  // The next answer, in the order asked, when it is there.
  bool take(Answer& answer);
  // Blocks until the next answer is there; only while something is in flight.
  void wait();

 private:
  struct Request {
    std::uint32_t node = 0;
    git_oid id{};
  };
  static constexpr std::uint32_t kStop = 0x80000000u;  // set in requested_ to stop the thread
  static constexpr std::uint32_t kCountMask = kStop - 1;  // published counts wrap below it (kCapacity divides it)

  CommitReader() = default;
  void run();

  std::unique_ptr<MappedPacks> packs_;
  std::array<Request, kCapacity> requests_{};
  std::array<Answer, kCapacity> answers_{};
  std::uint32_t asked_ = 0;  // the asking thread's own counts
  std::uint32_t taken_ = 0;
  // Counts published to the other side; each side sleeps on the other's count only after saying so, and the other
  // side wakes it only then, so that a busy pair makes no system call.
  alignas(64) std::atomic<std::uint32_t> requested_{0};
  std::atomic<bool> reader_sleeping_{false};
  alignas(64) std::atomic<std::uint32_t> answered_{0};
  std::atomic<bool> asker_sleeping_{false};
  std::thread thread_;
};

}  // namespace ruvo::git
