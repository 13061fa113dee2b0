#include "git/index/index_refresh.hpp"

#include <git2.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "git/buffers.hpp"
#include "git/git_manager.hpp"
#include "git/filter_drivers.hpp"
#include "git/index/stored_content.hpp"
#include "git/racily_clean.hpp"
#include "platform/file_io.hpp"
#include "platform/unique_fd.hpp"
#include "base/result.hpp"

namespace ruvo::git {
namespace {

// The id the work-tree file `path` (relative to `workdir`) is stored under, its filters applied. Not
// git_repository_hashfile: when a filter fails there, libgit2 1.5 never frees the copy of the file it read; the
// filter list's own file streaming does.
// The file is opened here first, without waiting and without following a link, and must be a regular file; libgit2
// then reads that same file through /proc: by its name it would open a FIFO put there meanwhile and wait for a
// writer for ever.
bool hash_filtered(git_repository* repo, const std::string& workdir, const std::string& path, git_oid& out) {
  const platform::UniqueFd file(::open((workdir + path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string opened = fmt::format("/proc/self/fd/{}", file.get());
  git_filter_list* raw_list = nullptr;
  const int loaded = git_filter_list_load(&raw_list, repo, nullptr, path.c_str(), GIT_FILTER_TO_ODB, GIT_FILTER_DEFAULT);
  const std::unique_ptr<git_filter_list, decltype(&git_filter_list_free)> filters(raw_list, git_filter_list_free);
  if (loaded < 0) return false;
  if (!filters) return git_odb_hashfile(&out, opened.c_str(), GIT_OBJECT_BLOB) == 0;
  Buf content;
  if (git_filter_list_apply_to_file(&content, filters.get(), repo, opened.c_str()) < 0) return false;
  const std::string_view bytes = content.view();
  return git_odb_hash(&out, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) == 0;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kRegular = 0100000;
constexpr std::uint32_t kSymlink = 0120000;
constexpr std::uint32_t kGitlink = 0160000;

// Mirrors libgit2's comparison of an index entry with the file: true when it would hash the file to decide.
bool needs_hash(int workdir_fd, std::string& path_buffer, std::string_view name, const IndexFileEntry& entry,
                const struct timespec& index_mtime, const StatCompareRules& rules, struct stat& st) {
  if (entry.stage() != 0 || (entry.extended_flags & (kIndexSkipWorktree | kIndexIntentToAdd))) return false;
  const std::uint32_t type = entry.mode & kTypeMask;
  if (type == kGitlink || (type != kRegular && type != kSymlink)) return false;
  path_buffer.assign(name);
  if (::fstatat(workdir_fd, path_buffer.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;  // deleted
  return compare_stat_data(entry, st, index_mtime, rules) == StatMatch::hash;
}

// The status copies and the copies an index update writes before it replaces the index.
constexpr std::string_view kCopyMarkers[] = {".ruvo-status-", ".ruvo-update-"};
constexpr std::size_t kCopyTokenDigits = 16;

bool all_of(std::string_view text, bool (*accepted)(char)) {
  return !text.empty() && std::ranges::all_of(text, accepted);
}

// Whether `name` is a private copy of the index named `index_name` ("<index>.ruvo-status-<token>" or
// "<index>.ruvo-update-<token>", maybe with ".lock"; the token random hexadecimal digits, or "<pid>-<n>" as older
// versions named them).
bool is_private_copy(std::string_view name, std::string_view index_name) {
  if (!name.starts_with(index_name)) return false;
  name.remove_prefix(index_name.size());
  const auto marker = std::ranges::find_if(kCopyMarkers, [&](std::string_view m) { return name.starts_with(m); });
  if (marker == std::end(kCopyMarkers)) return false;
  name.remove_prefix(marker->size());
  if (name.ends_with(".lock")) name.remove_suffix(5);
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (name.size() == kCopyTokenDigits && all_of(name, +hex)) return true;
  const auto dash = name.find('-');
  return dash != std::string_view::npos && all_of(name.substr(0, dash), +digit) &&
         all_of(name.substr(dash + 1), +digit);
}

std::string random_token() {
  unsigned char bytes[kCopyTokenDigits / 2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // No random source: the time and a counter still differ between attempts of this process.
      static std::atomic<std::uint64_t> counter{0};
      const std::uint64_t fallback = static_cast<std::uint64_t>(std::time(nullptr)) * 1'000'003u + counter++ +
                                     static_cast<std::uint64_t>(::getpid()) * 7919u;
      return fmt::format("{:016x}", fallback);
    }
  }
  std::string token;
  for (const unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

// git compares stat times in whole seconds and trusts an entry from before the index's second. Entries of the read
// index's second (or later) that this refresh did not confirm are compared by content here; a changed one loses its
// recorded size ("smudging", as git's index writer does), so that the new, later index cannot make git take it for
// clean. libgit2's own writer judges this to the nanosecond and misses such entries.
void smudge_racily_clean(git_repository* repo, git_index* index, const struct timespec& read_mtime) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return;
  std::vector<git_index_entry> smudged;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (entry == nullptr || GIT_INDEX_ENTRY_STAGE(entry) != 0 || (entry->flags_extended & GIT_INDEX_ENTRY_UPTODATE) ||
        entry->file_size == 0 || (entry->mode & kTypeMask) != kRegular || entry->mtime.seconds < read_mtime.tv_sec) {
      continue;
    }
    git_oid content;
    if (hash_filtered(repo, workdir, entry->path, content) && git_oid_equal(&content, &entry->id)) continue;
    git_error_clear();
    smudged.push_back(*entry);
    paths.emplace_back(entry->path);
  }
  for (std::size_t i = 0; i < smudged.size(); ++i) {
    smudged[i].path = paths[i].c_str();
    smudged[i].file_size = 0;
    if (git_index_add(index, &smudged[i]) < 0) git_error_clear();
  }
}

}  // namespace

void remove_abandoned_copies(const std::string& index_path, long min_age_seconds) {
  const auto slash = index_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : index_path.substr(0, slash);
  const std::string_view index_name = std::string_view(index_path).substr(slash == std::string::npos ? 0 : slash + 1);
  platform::DirPtr dir(::opendir(folder.c_str()));
  if (!dir) return;
  const std::time_t now = std::time(nullptr);
  while (const dirent* item = ::readdir(dir.get())) {
    if (!is_private_copy(item->d_name, index_name)) continue;
    const platform::UniqueFd file(
        ::openat(::dirfd(dir.get()), item->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // Removed under the exclusive lock: no process holds the copy, and none locks it once it is this old.
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        now - st.st_ctim.tv_sec < min_age_seconds || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    ::unlinkat(::dirfd(dir.get()), item->d_name, 0);
  }
}

Result<std::string, int> create_private_copy(const std::string& index_path, std::string_view purpose,
                                             const std::function<int(const std::string&)>& make) {
  int error = EEXIST;
  for (int attempt = 0; attempt < 8 && error == EEXIST; ++attempt) {
    std::string path = fmt::format("{}.ruvo-{}-{}", index_path, purpose, random_token());
    error = make(path);
    if (error == 0) return path;
  }
  return std::unexpected(error);
}

platform::UniqueFd lock_private_copy(const std::string& path) {
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.valid() && ::flock(file.get(), LOCK_SH | LOCK_NB) != 0) file.reset();
  return file;
}

std::optional<PrivateIndex> PrivateIndex::link(const std::string& index_path) {
  PrivateIndex copy;
  copy.index_path_ = index_path;
  // Only a plain index file of our own is replaced: a symbolic link would be written through by libgit2 (past
  // index.lock), and a file of another user would change hands.
  auto opened = platform::open_file(index_path, O_RDONLY | O_NOFOLLOW);
  if (!opened) return std::nullopt;
  copy.fd_ = std::move(*opened);
  if (::fstat(copy.fd_.get(), &copy.original_) != 0 || !S_ISREG(copy.original_.st_mode) ||
      copy.original_.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  {
    // A status runs on every file change, and copies are left only by a crash: the folder is looked through at most
    // once per kAbandonedAfterSeconds for each index.
    static std::mutex swept_mutex;
    static std::map<std::string, std::time_t> last_swept;
    const std::time_t now = std::time(nullptr);
    std::lock_guard lock(swept_mutex);
    auto [last, first_time] = last_swept.try_emplace(index_path, now);
    if (first_time || now - last->second >= kAbandonedAfterSeconds) {
      last->second = now;
      remove_abandoned_copies(index_path, kAbandonedAfterSeconds);
    }
  }
  // The link is held through fd_, which is the same file, locked for the copy's lifetime.
  if (::flock(copy.fd_.get(), LOCK_SH | LOCK_NB) != 0) return std::nullopt;
  auto path = create_private_copy(index_path, "status", [&](const std::string& name) {
    return ::link(index_path.c_str(), name.c_str()) == 0 ? 0 : errno;
  });
  if (!path) return std::nullopt;
  copy.path_ = std::move(*path);
  struct stat linked;
  // The name may have been replaced between our open and the link: only the file that was opened will do.
  if (::stat(copy.path_.c_str(), &linked) != 0 || linked.st_ino != copy.original_.st_ino ||
      linked.st_dev != copy.original_.st_dev) {
    return std::nullopt;
  }
  return copy;
}

std::optional<PrivateIndex> PrivateIndex::create(const std::string& index_path) {
  auto copy = link(index_path);
  if (!copy) return std::nullopt;
  auto bytes = platform::read_exactly(copy->fd_.get(), static_cast<std::size_t>(copy->original_.st_size));
  if (!bytes) return std::nullopt;
  if (!index_checksum_matches(*bytes)) return std::nullopt;
  copy->facts_ = parse_verified_index_file(*bytes);
  {
    const std::string temporary = copy->path_ + ".lock";
    auto file = platform::open_file(temporary, O_CREAT | O_EXCL | O_WRONLY, 0666);
    if (!file) return std::nullopt;
    struct stat own {};
    // libgit2 judges racily clean entries by the index file's time: the copy keeps the original's.
    const struct timespec times[2] = {copy->original_.st_atim, copy->original_.st_mtim};
    const bool written = !platform::write_all(file->get(), *bytes) && ::futimens(file->get(), times) == 0 &&
                         ::fstat(file->get(), &own) == 0;
    if (!written || ::rename(temporary.c_str(), copy->path_.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return std::nullopt;
    }
    copy->own_file_ = own.st_ino;
    copy->own_lock_ = lock_private_copy(copy->path_);
  }
  if (!copy->load()) {
    git_error_clear();
    return std::nullopt;
  }
  return copy;
}

GitResult<void> PrivateIndex::load() {
  RUVO_ASSIGN_OR_RETURN(loaded, acquire(git_index_open, path_.c_str()));
  index_ = std::move(*loaded);
  return {};
}

void PrivateIndex::mark_racily_clean(const char* workdir) {
  // The private file has the index file's time (the same file, or a copy given its times).
  mark_racily_clean_entries(index_.get(), original_.st_mtim, workdir);
}

PrivateIndex::PrivateIndex(PrivateIndex&& other) noexcept { *this = std::move(other); }

PrivateIndex& PrivateIndex::operator=(PrivateIndex&& other) noexcept {
  std::swap(index_path_, other.index_path_);
  std::swap(path_, other.path_);
  std::swap(fd_, other.fd_);
  std::swap(original_, other.original_);
  std::swap(facts_, other.facts_);
  std::swap(index_, other.index_);
  std::swap(refreshed_, other.refreshed_);
  std::swap(written_, other.written_);
  std::swap(own_file_, other.own_file_);
  std::swap(own_lock_, other.own_lock_);
  return *this;
}

PrivateIndex::~PrivateIndex() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    ::unlink((path_ + ".lock").c_str());
  }
}

bool PrivateIndex::write_content(std::string_view bytes) {
  if (!index_ || path_.empty()) return false;
  const std::string temporary = path_ + ".lock";
  {
    auto file = platform::open_file(temporary, O_CREAT | O_EXCL | O_WRONLY, 0666);
    if (!file) return false;
    if (platform::write_all(file->get(), bytes)) {
      ::unlink(temporary.c_str());
      return false;
    }
  }
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  own_lock_ = lock_private_copy(path_);
  written_ = true;
  return true;
}

bool PrivateIndex::reload() {
  if (!index_ || !written_) return false;
  if (git_index_read(index_.get(), 1) < 0) {
    git_error_clear();
    return false;
  }
  return true;
}

void PrivateIndex::publish(git_repository* repo, const std::optional<git_oid>& cache_root) {
  if (!index_) return;
  struct stat now;
  const bool written_by_libgit2 =
      ::stat(path_.c_str(), &now) == 0 && now.st_ino != (own_file_ ? *own_file_ : original_.st_ino);
  if (!written_by_libgit2 && !refreshed_ && !written_) return;  // nothing was refreshed
  // Content written by write_content is put in place as it is, extensions and all.
  if (!written_) {
    smudge_racily_clean(repo, index_.get(), original_.st_mtim);
    if (cache_root) {
      // Refreshed entries are re-added, which drops the cached trees. The entries themselves did not change, so
      // their trees are the ones the index named before: rebuild them (no new objects) and keep them for git.
      git_oid rebuilt;
      if (git_index_write_tree_to(&rebuilt, index_.get(), repo) < 0 || !git_oid_equal(&rebuilt, &*cache_root)) {
        git_error_clear();
        return;
      }
    }
    if (git_index_write(index_.get()) < 0) {
      git_error_clear();
      return;
    }
  }
  ::chmod(path_.c_str(), original_.st_mode & 07777);
  const std::string lock_path = index_path_ + ".lock";
  auto lock = platform::open_file(lock_path, O_CREAT | O_EXCL | O_WRONLY, 0666);
  if (!lock) return;  // another git process is at work: leave the index to it
  struct stat current;
  if (::stat(index_path_.c_str(), &current) == 0 && same_file_state(current, original_) &&
      ::fstat(fd_.get(), &current) == 0 && same_file_state(current, original_) &&
      ::rename(path_.c_str(), index_path_.c_str()) == 0) {
    path_.clear();
  }
  ::unlink(lock_path.c_str());
}

StatCompareRules stat_compare_rules(git_config* config) {
  StatCompareRules rules;
  const auto read = [&](const char* key, bool fallback) {
    int value = 0;
    if (git_config_get_bool(&value, config, key) < 0) {
      git_error_clear();
      return fallback;
    }
    return value != 0;
  };
  rules.trust_ctime = read("core.trustctime", true);
  rules.file_mode = read("core.filemode", true);
  return rules;
}

std::size_t refresh_index_stat_data(const std::string& repo_path, unsigned threads) {
  auto repo = open_repo(repo_path);
  if (!repo) return 0;
  auto config = acquire(git_repository_config_snapshot, repo->get());
  Buf index_path;
  if (!config || git_repository_item_path(&index_path, repo->get(), GIT_REPOSITORY_ITEM_INDEX) < 0) {
    git_error_clear();
    return 0;
  }
  auto copy = PrivateIndex::create(std::string(index_path.view()));
  if (!copy || !copy->facts()) return 0;
  const IndexFileFacts& facts = *copy->facts();
  const struct timespec index_mtime = copy->original().st_mtim;
  const auto updates =
      find_unchanged_entries(repo->get(), repo_path, facts, index_mtime, stat_compare_rules(config->get()), threads);
  if (updates.empty()) return 0;
  // Straight into a copy of the file's bytes, keeping every extension as git wrote it; layouts whose entries live
  // elsewhere go through libgit2, as a status does.
  if (!facts.has_required_extension) {
    auto patched = platform::read_exactly_into_pages(copy->fd(), static_cast<std::size_t>(copy->original().st_size));
    if (!patched || !write_stat_updates({patched->data(), patched->size()}, facts, updates, index_mtime) ||
        !copy->write_content(patched->view())) {
      return 0;
    }
    copy->publish(repo->get(), std::nullopt);
  } else {
    if (apply_stat_updates(copy->index(), facts, updates) == 0) return 0;
    copy->mark_refreshed();
    copy->publish(repo->get(), complete_cache_tree(facts));
  }
  return updates.size();
}

StatMatch compare_stat_data(const IndexFileEntry& entry, const struct stat& st, const struct timespec& index_mtime,
                            const StatCompareRules& rules) {
  const std::uint32_t type = entry.mode & kTypeMask;
  std::uint32_t mode = 0;
  if (S_ISLNK(st.st_mode)) {
    mode = kSymlink;
  } else if (S_ISREG(st.st_mode)) {
    if (rules.file_mode) {
      mode = (st.st_mode & S_IXUSR) ? 0100755 : 0100644;
    } else {
      mode = type == kRegular ? entry.mode : 0100644;
    }
  } else {
    return StatMatch::changed;  // a folder or something else
  }
  if (mode != entry.mode) return StatMatch::changed;
  if (static_cast<std::uint32_t>(st.st_size) != entry.size) {
    return entry.size == 0 && st.st_size > 0 ? StatMatch::hash : StatMatch::changed;
  }
  if (static_cast<std::uint32_t>(st.st_mtim.tv_sec) != entry.mtime_sec ||
      static_cast<std::uint32_t>(st.st_mtim.tv_nsec) != entry.mtime_nsec ||
      (rules.trust_ctime && (static_cast<std::uint32_t>(st.st_ctim.tv_sec) != entry.ctime_sec ||
                             static_cast<std::uint32_t>(st.st_ctim.tv_nsec) != entry.ctime_nsec)) ||
      static_cast<std::uint32_t>(st.st_ino) != entry.ino || st.st_uid != entry.uid || st.st_gid != entry.gid) {
    return StatMatch::hash;
  }
  // A file written in the index's second (or later) may have changed unnoticed: git compares stat times in whole
  // seconds, so within that second only the content can tell.
  return st.st_mtim.tv_sec >= index_mtime.tv_sec ? StatMatch::hash : StatMatch::same;
}

std::size_t estimate_refresh_candidates(const std::string& workdir, const IndexFileFacts& facts,
                                        const struct timespec& index_mtime, const StatCompareRules& rules,
                                        std::size_t stride) {
  auto workdir_fd = platform::open_file(workdir, O_RDONLY | O_DIRECTORY);
  if (!workdir_fd) return 0;
  stride = std::max<std::size_t>(stride, 1);
  std::string buffer;
  std::size_t found = 0;
  for (std::size_t i = 0; i < facts.entries.size(); i += stride) {
    const auto& entry = facts.entries[i];
    struct stat st;
    if (needs_hash(workdir_fd->get(), buffer, facts.name(entry), entry, index_mtime, rules, st)) ++found;
  }
  return found * stride;
}

namespace {

bool same_stat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

StatUpdate::StatUpdate(std::size_t index_entry, const struct stat& st)
    : ctime_sec(static_cast<std::uint32_t>(st.st_ctim.tv_sec)),
      ctime_nsec(static_cast<std::uint32_t>(st.st_ctim.tv_nsec)),
      mtime_sec(static_cast<std::uint32_t>(st.st_mtim.tv_sec)),
      mtime_nsec(static_cast<std::uint32_t>(st.st_mtim.tv_nsec)),
      dev(static_cast<std::uint32_t>(st.st_dev)),
      ino(static_cast<std::uint32_t>(st.st_ino)),
      uid(st.st_uid),
      gid(st.st_gid),
      size(static_cast<std::uint32_t>(st.st_size)),
      entry(index_entry) {}

std::vector<StatUpdate> find_unchanged_entries(git_repository* repo, const std::string& repo_path,
                                               const IndexFileFacts& facts, const struct timespec& index_mtime,
                                               const StatCompareRules& rules, unsigned threads) {
  const char* workdir_text = git_repository_workdir(repo);
  if (workdir_text == nullptr) return {};
  const std::string workdir = workdir_text;
  auto opened = platform::open_file(workdir, O_RDONLY | O_DIRECTORY);
  if (!opened) return {};
  const int workdir_fd = opened->get();
  const std::size_t total = facts.entries.size();
  threads = std::max(1u, threads);
  // Decided once for all files: without any filter, content is hashed as it is, with no repository per thread
  // and none of libgit2's per-file attribute lookups.
  const bool as_is = content_stored_as_is(repo, facts, workdir);
  // One slot per entry, made here: the threads then allocate next to nothing, so their allocator arenas stay small.
  std::vector<StatUpdate> slots(total, StatUpdate{});
  std::vector<unsigned char> found(total, 0);
  auto scan_part = [&](unsigned part) {
    RepositoryPtr filtering;
    if (!as_is) {
      auto own = open_repo(repo_path);
      if (!own) return;
      filtering = std::move(*own);
    }
    std::string buffer;
    std::string content_buffer;
    for (std::size_t i = total * part / threads; i < total * (part + 1) / threads; ++i) {
      const IndexFileEntry& entry = facts.entries[i];
      struct stat before;
      if (!needs_hash(workdir_fd, buffer, facts.name(entry), entry, index_mtime, rules, before) ||
          !S_ISREG(before.st_mode)) {
        continue;
      }
      git_oid content;
      struct stat after;
      if (as_is) {
        if (!hash_file_as_is(workdir_fd, buffer.c_str(), before, content_buffer, content, after)) continue;
      } else {
        if (!hash_filtered(filtering.get(), workdir, buffer, content)) {
          git_error_clear();
          continue;
        }
        if (::fstatat(workdir_fd, buffer.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0) continue;
      }
      if (!git_oid_equal(&content, &entry.id) || !same_stat(before, after)) continue;
      slots[i] = StatUpdate(i, after);
      found[i] = 1;
    }
  };
  auto scan = [&](unsigned part) noexcept {
    try {
      scan_part(part);
    } catch (...) {
      // Refreshing less is always safe.
      std::fill(found.begin() + static_cast<std::ptrdiff_t>(total * part / threads),
                found.begin() + static_cast<std::ptrdiff_t>(total * (part + 1) / threads), 0);
    }
  };
  {
    std::vector<std::jthread> workers;
    for (unsigned part = 1; part < threads; ++part) {
      workers.emplace_back([&scan, part, filter_scope = FilterLimitScope::current()] {
        const FilterLimitScope budget(filter_scope);
        scan(part);
      });
    }
    scan(0);
  }
  opened->reset();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < total; ++i) {
    if (found[i]) slots[kept++] = slots[i];
  }
  slots.resize(kept);
  slots.shrink_to_fit();
  return slots;
}

std::size_t apply_stat_updates(git_index* index, const IndexFileFacts& facts, const std::vector<StatUpdate>& updates) {
  std::size_t updated = 0;
  std::string path;
  for (const auto& update : updates) {
    const IndexFileEntry& recorded = facts.entries[update.entry];
    path.assign(facts.name(recorded));
    const git_index_entry* current = git_index_get_bypath(index, path.c_str(), 0);
    if (current == nullptr || !git_oid_equal(&current->id, &recorded.id) || current->mode != recorded.mode) continue;
    git_index_entry refreshed = *current;
    refreshed.path = path.c_str();
    set_stat_fields(refreshed, update);
    if (git_index_add(index, &refreshed) < 0) {
      git_error_clear();
      continue;
    }
    ++updated;
  }
  return updated;
}

bool write_stat_updates(std::span<char> bytes, const IndexFileFacts& facts, const std::vector<StatUpdate>& updates,
                        const struct timespec& index_mtime) {
  constexpr std::size_t kHashSize = 20;
  constexpr std::size_t kStatSize = 40;
  constexpr std::size_t kSizeField = 36;
  if (bytes.size() < 12 + kHashSize ||
      std::memcmp(bytes.data() + bytes.size() - kHashSize, facts.checksum.data(), kHashSize) != 0) {
    return false;
  }
  auto put = [&](std::size_t at, std::uint32_t value) {
    bytes[at] = static_cast<char>(value >> 24);
    bytes[at + 1] = static_cast<char>(value >> 16);
    bytes[at + 2] = static_cast<char>(value >> 8);
    bytes[at + 3] = static_cast<char>(value);
  };
  const std::size_t end = bytes.size() - kHashSize;
  // The entry must be where it was read, with the object id it was read with.
  auto in_place = [&](const IndexFileEntry& entry) {
    const std::size_t at = entry.file_offset;
    return at + kStatSize + kHashSize <= end && std::memcmp(bytes.data() + at + kStatSize, entry.id.id, kHashSize) == 0;
  };
  for (const auto& update : updates) {
    if (update.entry >= facts.entries.size() || !in_place(facts.entries[update.entry])) return false;
    const std::size_t at = facts.entries[update.entry].file_offset;
    put(at, update.ctime_sec);
    put(at + 4, update.ctime_nsec);
    put(at + 8, update.mtime_sec);
    put(at + 12, update.mtime_nsec);
    put(at + 16, update.dev);
    put(at + 20, update.ino);
    put(at + 28, update.uid);
    put(at + 32, update.gid);
    put(at + kSizeField, update.size);
  }
  // An entry written in the index's second (or later) is only trusted while the index keeps its time;
  // the new file is newer, so such entries that were not just confirmed lose their recorded size (git's "smudging")
  // and are compared by content next time, as libgit2's and git's index writers do.
  std::vector<bool> updated(facts.entries.size(), false);
  for (const auto& update : updates) updated[update.entry] = true;
  for (std::size_t i = 0; i < facts.entries.size(); ++i) {
    const IndexFileEntry& entry = facts.entries[i];
    if (updated[i] || entry.size == 0) continue;
    // Whole seconds, as git compares them.
    if (static_cast<std::int32_t>(entry.mtime_sec) < index_mtime.tv_sec) continue;
    if (!in_place(entry)) return false;
    put(entry.file_offset + kSizeField, 0);
  }
  unsigned int length = 0;
  auto* checksum = reinterpret_cast<unsigned char*>(bytes.data() + end);
  return EVP_Digest(bytes.data(), end, checksum, &length, EVP_sha1(), nullptr) == 1 && length == kHashSize;
}

}  // namespace ruvo::git
