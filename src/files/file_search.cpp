#include "files/file_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "files/file_types.hpp"
#include "files/project_files.hpp"
#include "git/index/ignore_rules.hpp"
#include "runtime/runtime.hpp"
#include "base/text.hpp"
#include "base/result.hpp"
#include "platform/processors.hpp"

namespace ruvo::files {
namespace {

bool is_ascii(std::string_view bytes) {
  for (const char ch : bytes) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

// The line as a match shows it: white space trimmed, at most 500 characters followed by "…".
std::string match_content(std::string_view line) {
  std::string trimmed = text::trim(line);
  size_t characters = 0;
  size_t cut = std::string::npos;
  text::for_each_code_point(trimmed, [&](int32_t, std::string_view character) {
    if (characters == kMaxMatchCharacters && cut == std::string::npos) {
      cut = static_cast<size_t>(character.data() - trimmed.data());
    }
    ++characters;
  });
  if (cut != std::string::npos) {
    trimmed.resize(cut);
    trimmed += "\u2026";
  }
  return trimmed;
}

bool suffix_passes(const std::string& pattern, std::string_view name) {
  if (pattern == "*") return true;
  const size_t stars = pattern.find_first_not_of('*');
  if (stars == std::string::npos) return true;
  const std::string_view suffix = std::string_view(pattern).substr(stars);
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// What reading and testing one file found, independent of the files before it. The walk applies it in order.
struct FileOutcome {
  bool searched = false;       // read as text (a binary or vanished file counts no bytes)
  bool truncated = false;      // something in the file could not be read or tested
  std::uint64_t counted = 0;   // bytes of lines read, within the file's budget
  std::uint64_t consumed = 0;  // bytes read, up to one past the budget
  std::vector<SearchMatch> matches;  // at most the result limit
};

// Reads and tests files, one at a time, into a buffer it keeps. One scanner per thread.
class FileScanner {
 public:
  FileScanner(const std::string& query, bool case_sensitive) : query_(query), case_sensitive_(case_sensitive) {}

  // Reads and tests one open regular file within `budget` bytes. `size` is the file's size when opened: reading
  // stops there, saving the read that would only see the end.
  FileOutcome scan_file(int fd, std::uint64_t size, const std::string& file_path, std::uint64_t budget) {
    FileOutcome outcome;
    out_ = &outcome;
    const size_t bound = static_cast<size_t>(budget) + 1;  // one byte more tells a file over its budget

    // The sniff's 8192 bytes and the first lines arrive with one read; the rest follows only for text.
    size_t got = 0;
    int error = 0;
    const size_t first = std::max(kBinarySniffBytes, std::min<size_t>(bound, 65536));
    const size_t expected = static_cast<size_t>(std::min<std::uint64_t>(size, bound));
    // The buffer grows to a whole budget only for files that need it.
    if (buffer_.size() < first) buffer_.resize(first);
    read_into(fd, first, got, error, expected);
    if (got < kBinarySniffBytes && error != 0) {
      outcome.truncated = true;
      return outcome;
    }
    if (std::memchr(buffer_.data(), '\0', std::min(got, kBinarySniffBytes)) != nullptr) return outcome;
    if (error == 0 && got == first && first < bound && (expected == 0 || got < expected)) {
      if (buffer_.size() < bound) buffer_.resize(bound);
      read_into(fd, bound, got, error, expected);
    }

    const size_t consumed = std::min(got, bound);
    size_t tested_end = consumed;
    if (error != 0 || consumed > budget) {
      // Only whole lines within the budget (and before a read error) are tested.
      outcome.truncated = true;
      const size_t limit = std::min<size_t>(consumed, static_cast<size_t>(budget));
      const void* last = limit == 0 ? nullptr : memrchr(buffer_.data(), '\n', limit);
      tested_end = last ? static_cast<size_t>(static_cast<const char*>(last) - buffer_.data()) + 1 : 0;
    }
    outcome.searched = true;
    outcome.consumed = consumed;
    outcome.counted = std::min<std::uint64_t>(consumed, budget);
    test_lines(std::string_view(buffer_.data(), tested_end), file_path);
    out_ = nullptr;
    return outcome;
  }

 private:
  void read_into(int fd, size_t want, size_t& got, int& error, size_t expected) {
    while (got < want && (got < expected || expected == 0)) {
      const ssize_t n = ::read(fd, buffer_.data() + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        return;
      }
      if (n == 0) return;
      got += static_cast<size_t>(n);
    }
  }

  // Returns false once the file alone holds as many matches as a whole search may answer.
  bool record(const std::string& file_path, std::uint64_t line_number, std::string_view line) {
    out_->matches.push_back({file_path, line_number, match_content(line)});
    return out_->matches.size() < kMaxSearchResults;
  }

  // Tests the lines of `region` (whole lines only).
  void test_lines(std::string_view region, const std::string& file_path) {
    if (region.empty()) return;
    // A query with a line feed can match no line; one without can never match across lines.
    if (query_.find('\n') != std::string::npos) {
      if (!text::is_valid_utf8(region)) out_->truncated = true;
      return;
    }
    const bool ascii = is_ascii(region);
    if (case_sensitive_ && (ascii || text::is_valid_utf8(region))) {
      scan(region, region, file_path);
      return;
    }
    if (ascii) {
      lowered_.resize(region.size());
      std::transform(region.begin(), region.end(), lowered_.begin(), [](char ch) {
        return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
      });
      scan(lowered_, region, file_path);
      return;
    }
    line_by_line(region, file_path);
  }

  // Finds the query in `haystack` (the region itself or its lower-cased copy, with the same lines in the same
  // order) and records the matching lines of `region`.
  void scan(std::string_view haystack, std::string_view region, const std::string& file_path) {
    size_t hay_line = 0;     // start of the current line in the haystack
    size_t region_line = 0;  // start of the same line in the region
    std::uint64_t line_number = 1;
    while (hay_line < haystack.size()) {
      const size_t hit = haystack.find(query_, hay_line);
      if (hit == std::string_view::npos) return;
      // Move both cursors to the line that holds the hit.
      while (true) {
        const size_t newline = haystack.find('\n', hay_line);
        if (newline == std::string_view::npos || newline >= hit) break;
        hay_line = newline + 1;
        region_line = region.find('\n', region_line) + 1;
        ++line_number;
      }
      size_t region_end = region.find('\n', region_line);
      if (region_end == std::string_view::npos) region_end = region.size();
      if (!record(file_path, line_number, region.substr(region_line, region_end - region_line))) return;
      const size_t hay_end = haystack.find('\n', hay_line);
      if (hay_end == std::string_view::npos) return;
      hay_line = hay_end + 1;
      region_line = region_end + 1;
      ++line_number;
    }
  }

  // Lines that are not UTF-8 are never tested; every other line is lower-cased on its own.
  void line_by_line(std::string_view region, const std::string& file_path) {
    std::uint64_t line_number = 0;
    size_t at = 0;
    while (at < region.size()) {
      size_t end = region.find('\n', at);
      const size_t next = end == std::string_view::npos ? region.size() : end + 1;
      if (end == std::string_view::npos) end = region.size();
      std::string_view line = region.substr(at, end - at);
      at = next;
      ++line_number;
      if (end < region.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!text::is_valid_utf8(line)) {
        out_->truncated = true;
        continue;
      }
      const bool found = case_sensitive_ ? line.find(query_) != std::string_view::npos
                                         : text::to_lower(line).find(query_) != std::string::npos;
      if (found && !record(file_path, line_number, line)) return;
    }
  }

  const std::string& query_;
  const bool case_sensitive_;
  FileOutcome* out_ = nullptr;
  std::vector<char> buffer_;
  std::string lowered_;
};

// One listed folder, kept open while files found in it wait to be read.
using SharedFolder = std::shared_ptr<DirectoryReader>;

// What the walk does with an entry once its ignore decision is known.
enum class EntryKind : unsigned char {
  kOther,        // a link, a special file or a name failing the suffix test: only an ignore error shows
  kUnknownType,  // its kind could not be read (truncated unless ignored)
  kCounted,      // a file counted but never read (binary by its extension)
  kRead,         // a file counted, read and tested
};

enum class IgnoreState : unsigned char { kPending, kKept, kIgnored, kFailed };

// A non-folder entry the walk found. Its ignore decision and its reading happen on whichever thread takes it.
struct FileJob {
  SharedFolder folder;   // with kRead
  std::string relative;  // the path below the root as the file system spells it
  std::size_t name_at = 0;  // where the entry's own name starts in `relative`
  EntryKind kind = EntryKind::kOther;
  IgnoreState ignore = IgnoreState::kPending;
  bool open_failed = false;  // it could not be opened (truncated)
  FileOutcome outcome;
};

// What the walk met, in its order: something that sets `truncated`, an entry to decide or read, or a limit that
// ends it.
struct WalkStep {
  enum class Kind { kTruncate, kFile, kLimit } kind;
  std::size_t job = 0;  // with kFile
};

// Decides ignore rules and reads files for one thread: its own repository handle (libgit2 objects stay on one
// thread), opened on first use, and its own scanner.
class EntryReader {
 public:
  EntryReader(const std::string& query, bool case_sensitive, const std::string& root,
              std::optional<git::IgnoreRules> rules = std::nullopt)
      : scanner_(query, case_sensitive), root_(root), rules_(std::move(rules)) {}

  // Whether the path below the root is ignored, as libgit2's status would say.
  IgnoreState decide(const std::string& relative) {
    if (!rules_) {
      if (rules_failed_) return IgnoreState::kFailed;
      auto opened = git::IgnoreRules::open(root_);
      if (!opened) {
        rules_failed_ = true;
        return IgnoreState::kFailed;
      }
      rules_.emplace(std::move(*opened));
    }
    auto ignored = rules_->is_ignored(relative);
    if (!ignored) return IgnoreState::kFailed;
    return *ignored ? IgnoreState::kIgnored : IgnoreState::kKept;
  }

  // Decides the job's ignore rules when still open, then reads a kept file within `budget` bytes.
  void run(FileJob& job, std::uint64_t budget) {
    if (job.ignore == IgnoreState::kPending) job.ignore = decide(job.relative);
    if (job.ignore == IgnoreState::kKept && job.kind == EntryKind::kRead) read(job, budget);
  }

  // Opens the job's file in its folder (never through a link) and scans it.
  void read(FileJob& job, std::uint64_t budget) {
    auto opened = open_entry_for_reading(job.folder->fd(), job.relative.c_str() + job.name_at);
    if (!opened) {
      job.open_failed = true;
      return;
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const std::string file_path = is_ascii(job.relative) ? job.relative : text::to_utf8_lossy(job.relative);
    job.outcome = scanner_.scan_file(opened->get(), static_cast<std::uint64_t>(st.st_size), file_path, budget);
  }

 private:
  FileScanner scanner_;
  std::string root_;
  std::optional<git::IgnoreRules> rules_;
  bool rules_failed_ = false;
};

// A stretch of the walk: its steps and the entries they decide or read. Entries are taken by index by any thread;
// the walk applies the steps once all are done.
struct Batch {
  std::vector<WalkStep> steps;
  std::vector<FileJob> jobs;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
};

// Decides and reads batches of entries on tasks of the runtime's blocking pool (besides the caller, who helps
// while it waits, so the search advances even when no task starts).
class ReadPool {
 public:
  ReadPool(const std::string& query, bool case_sensitive, const std::string& root, unsigned tasks)
      : state_(std::make_shared<State>(query, case_sensitive, root)) {
    for (unsigned i = 0; i < tasks; ++i) {
      runtime::get().blocking().post([state = state_] { work(*state); });
    }
  }
  ~ReadPool() {
    // Tasks that have not started yet find the pool stopped and touch nothing; running ones are waited for.
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    state_->idle.wait(lock, [&] { return state_->running == 0; });
  }
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  void submit(std::shared_ptr<Batch> batch) {
    if (batch->jobs.empty()) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->queue.push_back(std::move(batch));
    }
    state_->wake.notify_all();
  }

  // Helps with `batch` until every one of its entries is done.
  void finish(Batch& batch, EntryReader& reader) {
    take_jobs(*state_, batch, reader);
    std::unique_lock lock(state_->mutex);
    state_->finished.wait(lock, [&] { return batch.done.load() == batch.jobs.size(); });
  }

  // Entries not yet taken are left alone: the walk has ended before them.
  void cancel() { state_->cancelled.store(true); }

 private:
  struct State {
    State(const std::string& q, bool cs, const std::string& r) : query(q), case_sensitive(cs), root(r) {}
    const std::string query;
    const bool case_sensitive;
    const std::string root;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::condition_variable idle;
    std::deque<std::shared_ptr<Batch>> queue;
    bool stopping = false;
    unsigned running = 0;
    std::atomic<bool> cancelled{false};
  };

  static void take_jobs(State& state, Batch& batch, EntryReader& reader) {
    while (true) {
      const std::size_t index = batch.next.fetch_add(1);
      if (index >= batch.jobs.size()) return;
      if (!state.cancelled.load(std::memory_order_relaxed)) reader.run(batch.jobs[index], kMaxFileBytes);
      if (batch.done.fetch_add(1) + 1 == batch.jobs.size()) {
        std::lock_guard lock(state.mutex);
        state.finished.notify_all();
      }
    }
  }

  static void work(State& state) {
    {
      std::lock_guard lock(state.mutex);
      if (state.stopping) return;
      ++state.running;
    }
    {
      EntryReader reader(state.query, state.case_sensitive, state.root);
      while (true) {
        std::shared_ptr<Batch> batch;
        {
          std::unique_lock lock(state.mutex);
          state.wake.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
          if (state.stopping) break;
          batch = state.queue.front();
          if (batch->next.load() >= batch->jobs.size()) {
            state.queue.pop_front();
            continue;
          }
        }
        take_jobs(state, *batch, reader);
      }
    }
    std::lock_guard lock(state.mutex);
    --state.running;
    state.idle.notify_all();
  }

  std::shared_ptr<State> state_;
};

// Tasks reading besides the caller: one per processor, at most 8 in all.
unsigned reader_tasks() {
  const unsigned processors = platform::usable_processors();
  return std::min(processors, 8u) - 1;
}

// Entries per batch, folders a batch may keep open, and batches read ahead of the walk.
constexpr std::size_t kBatchFiles = 256;
constexpr std::size_t kBatchFolders = 64;
constexpr std::size_t kBatchesAhead = 2;

struct Folder {
  std::string path;      // absolute
  std::string relative;  // below the root, "" for the root
};

}  // namespace

Json to_json(const SearchResults& results) {
  Json rows = Json::array();
  for (const auto& match : results.results) {
    Json row = Json::object();
    row["file_path"] = match.file_path;
    row["line_number"] = match.line_number;
    row["content"] = match.content;
    row["match_type"] = "content";
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["results"] = std::move(rows);
  out["truncated"] = results.truncated;
  return out;
}

ruvo::Result<SearchResults, std::string> search_project_files(const FileService& service, const SearchRequest& request) {
  const auto root = service.project_root();
  if (!root) return std::unexpected(kNoProjectLoaded);
  std::string query = text::trim(request.query);
  if (query.empty()) return std::unexpected("Search query must not be empty");
  if (query.size() > kMaxQueryBytes) {
    return std::unexpected(fmt::format("Search query must be at most {} bytes", kMaxQueryBytes));
  }
  if (!request.case_sensitive) query = text::to_lower(query);
  std::string pattern = request.file_pattern ? text::trim(*request.file_pattern) : std::string();
  if (pattern.empty()) pattern.push_back('*');
  if (pattern.size() > kMaxSuffixBytes) {
    return std::unexpected(fmt::format("File suffix must be at most {} bytes", kMaxSuffixBytes));
  }
  return search_tree(*root, query, pattern, request.case_sensitive, request.include_ignored, service.forbidden_names());
}

ruvo::Result<SearchResults, std::string> search_tree(const std::filesystem::path& root, const std::string& query,
                                                      const std::string& pattern, bool case_sensitive,
                                                      bool include_ignored, const std::vector<std::string>& names,
                                                      const SearchLimits& limits) {
  std::optional<git::IgnoreRules> ignore_rules;
  if (!include_ignored) {
    auto opened = git::IgnoreRules::open(root.native());
    if (!opened) return std::unexpected(fmt::format("Could not load repository ignore rules: {}", opened.error().display()));
    ignore_rules.emplace(std::move(*opened));
  }
  const bool check_ignore = ignore_rules.has_value();

  // The walk lists folders on this thread, ahead of the reading, and decides the ignore rules of folders (it must
  // know whether to enter them); every other entry's ignore decision, and the reading and testing of files, happen
  // on every processor. Outcomes are applied here in the walk's order, so results, limits and `truncated` come out
  // as one thread deciding and reading entry after entry would leave them.
  SearchResults results;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;  // files counted by the applied steps
  bool ended = false;
  EntryReader reader(query, case_sensitive, root.native(), std::move(ignore_rules));

  // Applies one step's entry. Returns false when a limit ends the search.
  auto apply_job = [&](FileJob& job) {
    if (job.ignore == IgnoreState::kFailed) {
      results.truncated = true;
      return true;
    }
    if (job.ignore == IgnoreState::kIgnored || job.kind == EntryKind::kOther) return true;
    if (job.kind == EntryKind::kUnknownType) {
      results.truncated = true;
      return true;
    }
    ++files;
    if (job.kind == EntryKind::kRead) {
      if (job.open_failed) {
        results.truncated = true;
      } else {
        // Near the end of the byte limit a file's budget shrinks: a file read past it is read again within it.
        const std::uint64_t budget = std::min<std::uint64_t>(kMaxFileBytes, kMaxWalkBytes - bytes);
        if (job.outcome.searched && job.outcome.consumed > budget) {
          job.outcome = FileOutcome{};
          reader.read(job, budget);
        }
        if (job.open_failed) {
          results.truncated = true;
        } else {
          const FileOutcome& outcome = job.outcome;
          if (outcome.truncated) results.truncated = true;
          bytes += outcome.counted;
          for (const auto& match : outcome.matches) {
            if (results.results.size() >= kMaxSearchResults) break;
            results.results.push_back(match);
          }
          if (results.results.size() >= kMaxSearchResults || bytes >= kMaxWalkBytes) {
            results.truncated = true;
            return false;
          }
        }
      }
    }
    // The walk checks its limits before the next entry, so the file that reaches the limit is the last one.
    if (files >= limits.files) {
      results.truncated = true;
      return false;
    }
    return true;
  };

  // Applies one batch's steps. Returns false when a limit ends the search.
  auto apply = [&](Batch& batch) {
    for (const WalkStep& step : batch.steps) {
      if (step.kind == WalkStep::Kind::kTruncate) {
        results.truncated = true;
        continue;
      }
      if (step.kind == WalkStep::Kind::kLimit) {
        results.truncated = true;
        return false;
      }
      if (!apply_job(batch.jobs[step.job])) return false;
    }
    return true;
  };

  ReadPool pool(query, case_sensitive, root.native(), reader_tasks());
  std::deque<std::shared_ptr<Batch>> in_flight;
  // Waits for the oldest batch and applies it.
  auto settle_oldest = [&] {
    std::shared_ptr<Batch> batch = std::move(in_flight.front());
    in_flight.pop_front();
    pool.finish(*batch, reader);
    if (!apply(*batch)) {
      ended = true;
      pool.cancel();
    }
  };

  auto batch = std::make_shared<Batch>();
  std::size_t batch_folders = 0;
  auto send = [&](std::size_t ahead) {
    pool.submit(batch);
    in_flight.push_back(std::move(batch));
    batch = std::make_shared<Batch>();
    batch_folders = 0;
    while (!ended && in_flight.size() > ahead) settle_oldest();
  };

  // Files the walk has passed to the batches: an upper bound of `files` while ignore decisions are open. Once it
  // reaches the file limit, the walk waits for the exact count and decides the ignore rules itself from then on.
  std::uint64_t files_seen = 0;
  bool decide_here = !check_ignore;
  std::uint64_t entries = 0;
  auto step = [&](WalkStep::Kind kind, std::size_t job = 0) { batch->steps.push_back({kind, job}); };
  std::vector<Folder> stack{{root.native(), ""}};
  std::string relative;
  while (!stack.empty() && !ended) {
    const Folder folder = std::move(stack.back());
    stack.pop_back();
    auto listing = DirectoryReader::open(folder.path, folder.relative.empty());
    if (!listing) {
      step(WalkStep::Kind::kTruncate);
      continue;
    }
    SharedFolder shared = std::make_shared<DirectoryReader>(std::move(*listing));
    bool folder_counted = false;
    while (!ended) {
      if (files_seen >= limits.files && !decide_here) {
        send(0);
        folder_counted = false;
        if (ended) break;
        files_seen = files;
        decide_here = true;
      }
      if (files_seen >= limits.files || entries >= limits.entries) {
        step(WalkStep::Kind::kLimit);
        stack.clear();
        break;
      }
      auto item = shared->next();
      if (!item) {
        step(WalkStep::Kind::kTruncate);  // the rest of this folder cannot be read
        break;
      }
      if (!*item) break;
      const std::string_view name = (*item)->name;
      if (is_refused_name(names, is_ascii(name) ? std::string(name) : text::to_utf8_lossy(name))) continue;
      ++entries;

      relative.assign(folder.relative);
      if (!relative.empty()) relative += '/';
      const std::size_t name_at = relative.size();
      relative.append(name);

      const unsigned char type = (*item)->type;
      if (type == DT_DIR) {
        if (check_ignore) {
          const IgnoreState state = reader.decide(relative);
          if (state == IgnoreState::kFailed) step(WalkStep::Kind::kTruncate);
          if (state != IgnoreState::kKept) continue;
        }
        stack.push_back({folder.path + "/" + std::string(name), relative});
        continue;
      }

      EntryKind kind = EntryKind::kOther;
      if (type == DT_UNKNOWN) {
        kind = EntryKind::kUnknownType;
      } else if (type == DT_REG && suffix_passes(pattern, name)) {
        kind = has_binary_extension(name) ? EntryKind::kCounted : EntryKind::kRead;
      }
      // Without ignore rules only files and unknown kinds can change the answer.
      if (!check_ignore && kind == EntryKind::kOther) continue;
      if (!check_ignore && kind == EntryKind::kUnknownType) {
        step(WalkStep::Kind::kTruncate);
        continue;
      }

      FileJob job;
      job.relative = relative;
      job.name_at = name_at;
      job.kind = kind;
      if (!check_ignore) {
        job.ignore = IgnoreState::kKept;
      } else if (decide_here) {
        job.ignore = reader.decide(relative);
      }
      if (kind == EntryKind::kCounted || kind == EntryKind::kRead) {
        if (!decide_here || job.ignore == IgnoreState::kKept) ++files_seen;
      }
      if (kind == EntryKind::kRead) {
        job.folder = shared;
        if (!folder_counted) {
          folder_counted = true;
          ++batch_folders;
        }
      }
      batch->jobs.push_back(std::move(job));
      step(WalkStep::Kind::kFile, batch->jobs.size() - 1);
      if (batch->jobs.size() >= kBatchFiles || batch_folders >= kBatchFolders) {
        send(kBatchesAhead);
        folder_counted = false;
      }
    }
  }
  if (!ended) {
    pool.submit(batch);
    in_flight.push_back(std::move(batch));
    while (!ended && !in_flight.empty()) settle_oldest();
  }
  results.files_examined = files;
  return results;
}

}  // namespace ruvo::files
