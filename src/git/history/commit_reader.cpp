/*
 * Parses raw commit headers and runs a background thread that applies the parser to commits found
 * in packs. Asker and reader share two rings: request n and its answer both use slot n %
 * kCapacity. Each side fills its slot before publishing its count, and that count hands the slot
 * over. Asking, taking and waiting belong to one thread, since asked_ and taken_ are not atomic.
 */
#include "git/history/commit_reader.hpp"

#include <git2.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>


namespace ruvo::git {

namespace {

// "committer A <b> 1700 +0200" gives 1700: digits stop at the space, so the zone is ignored.
std::int64_t committer_time(std::string_view line) {
  const auto close = line.rfind('>');
  if (close == std::string_view::npos) return 0;
  std::size_t at = close + 1;
  while (at < line.size() && line[at] == ' ') ++at;
  bool negative = false;
  if (at < line.size() && line[at] == '-') negative = true, ++at;
  std::int64_t value = 0;
  for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
    // Leaves room for whichever digit comes next, as value * 10 + 9 still fits; a longer number
    // gives 0.
    if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return 0;
    value = value * 10 + (line[at] - '0');
  }
  return negative ? -value : value;
}

}  // namespace

bool parse_commit_header(std::string_view data, std::int64_t& time, std::vector<git_oid>& parents) {
  const std::size_t begin = parents.size();
  bool tree = false, committer = false;
  while (!data.empty()) {
    const auto end = data.find('\n');
    const std::string_view line = data.substr(0, end);
    if (line.empty()) break;  // end of the header
    if (!tree) {
      if (line.substr(0, 5) != "tree ") break;
      tree = true;
    } else if (line.substr(0, 7) == "parent ") {
      git_oid parent;
      // 47 is the 7 characters of "parent " plus 40 hex digits. A bad line leaves the loop before
      // any committer is seen, so the call fails.
      if (line.size() != 47 || git_oid_fromstrn(&parent, line.data() + 7, 40) < 0) {
        git_error_clear();
        break;
      }
      parents.push_back(parent);
    } else if (line.substr(0, 10) == "committer ") {
      committer = true;
      time = committer_time(line);
      break;
    }
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  if (!tree || !committer) {
    // Drops only what this call appended; earlier entries are the caller's.
    parents.resize(begin);
    return false;
  }
  return true;
}

std::unique_ptr<CommitReader> CommitReader::start(const MappedPacks& packs) {
  std::unique_ptr<CommitReader> reader(new CommitReader());
  reader->packs_ = packs.sharing_maps();
  try {
    reader->thread_ = std::thread([r = reader.get()] { r->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return reader;
}

CommitReader::~CommitReader() {
  if (!thread_.joinable()) return;
  // Changing the value also ends a wait already under way.
  requested_.fetch_or(kStop);
  requested_.notify_one();
  thread_.join();
}

void CommitReader::ask(std::uint32_t node, const git_oid& id) {
  requests_[asked_ % kCapacity] = Request{node, id};
  ++asked_;
  requested_.store(asked_ & kCountMask);
  // Store, then load, both sequentially consistent and mirrored in run(): either this sees the
  // sleeping flag or the reader sees the new count, so no wake-up is lost.
  if (reader_sleeping_.load()) requested_.notify_one();
}

bool CommitReader::take(Answer& answer) {
  if (taken_ == asked_ || answered_.load(std::memory_order_acquire) == (taken_ & kCountMask)) return false;
  answer = answers_[taken_ % kCapacity];
  ++taken_;
  return true;
}

void CommitReader::wait() {
  const std::uint32_t taken = taken_ & kCountMask;
  while (answered_.load(std::memory_order_acquire) == taken) {
    asker_sleeping_.store(true);
    if (answered_.load() == taken) answered_.wait(taken);
    asker_sleeping_.store(false);
  }
}

void CommitReader::run() {
  MappedPacks& packs = *packs_;
  std::string buffer;
  std::vector<git_oid> parents;
  std::uint32_t done = 0;
  for (;;) {
    std::uint32_t requested = requested_.load(std::memory_order_acquire);
    if (requested & kStop) return;
    if (requested == done) {
      reader_sleeping_.store(true);
      requested = requested_.load();
      // A stop bit differs from done too, so the wait ends and the next round returns.
      if (requested == done) requested_.wait(done);
      reader_sleeping_.store(false);
      continue;
    }
    const Request& request = requests_[done % kCapacity];
    Answer& answer = answers_[done % kCapacity];
    answer = Answer{};
    answer.node = request.node;
    try {
      const auto entry = packs.find(request.id);
      const auto type = entry ? packs.read_at(*entry, buffer) : std::nullopt;
      parents.clear();
      if (type == GIT_OBJECT_COMMIT && parse_commit_header(buffer, answer.time, parents) &&
          parents.size() <= kParents) {
        std::copy(parents.begin(), parents.end(), answer.parents.begin());
        answer.parent_count = static_cast<std::uint8_t>(parents.size());
        answer.read = true;
      }
    } catch (const std::exception&) {
      // An exception leaving the thread would terminate the process; the slot is still published,
      // which keeps answers in request order.
      answer.read = false;
    }
    done = (done + 1) & kCountMask;
    answered_.store(done);
    if (asker_sleeping_.load()) answered_.notify_one();
  }
}

}  // namespace ruvo::git
