#include "terminal/sandbox_lock.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/text.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/file_io.hpp"

namespace ruvo::terminal {
namespace {

namespace fs = std::filesystem;

// How often a process waiting for another's command, or for a killed program's sandbox, looks again: neither gives
// a wake-up that a stop could end.
constexpr auto kLockRetry = std::chrono::milliseconds(20);
constexpr std::string_view kConfigPrefix = "config-";
// The journal of one command is a few lines; a larger one is not ours.
constexpr std::size_t kJournalLimit = 1 << 20;

std::atomic<unsigned> placeholders_made{0};

// A journal record: "P" and the name a placeholder is made under, before it is made; "M", the placeholder's place,
// device and inode once made, before it is renamed there. Fields end with a NUL: a path may hold any other byte.
std::string record(std::string_view kind, const std::vector<std::string>& fields) {
  std::string text(kind);
  text += '\0';
  for (const auto& field : fields) {
    text += field;
    text += '\0';
  }
  return text;
}

struct MadeFolder {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

struct SandboxProcess {
  pid_t pid = 0;
  std::string start;  // field 22 of /proc/<pid>/stat
};

struct Journal {
  std::vector<std::string> pending;  // names placeholders were made under
  std::vector<MadeFolder> made;      // in the order they were made: outer first
  std::vector<SandboxProcess> sandboxes;
};

// The start time of a live process (not a zombie), or none.
std::optional<std::string> live_start_time(pid_t pid) {
  auto stat = platform::read_record_file(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return std::nullopt;
  const auto name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;  // from the state on: field 3 is fields[0]
  std::size_t start = name_end + 2;
  while (start < stat->size() && fields.size() < 20) {
    const std::size_t end = std::min(stat->find(' ', start), stat->size());
    fields.push_back(stat->substr(start, end - start));
    start = end + 1;
  }
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  return fields[19];
}

// How long a sweep waits for a killed program's sandbox to end (its keeper kills it at once), looking every
// kLockRetry; past it the sweep goes on, and the log says so.
constexpr int kSandboxEndChecks = 500;

void wait_for_end(const SandboxProcess& sandbox) {
  for (int check = 0; check < kSandboxEndChecks; ++check) {
    const auto start = live_start_time(sandbox.pid);
    if (!start || *start != sandbox.start) return;
    if (check == 0) log::debug(log::targets::terminal, "The sweep waits for the sandbox of a program that ended");
    std::this_thread::sleep_for(kLockRetry);
  }
  log::warn(log::targets::terminal, "The sandbox of a program that ended is still running (process {})",
            sandbox.pid);
}

Journal read_journal(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    fields.push_back(text.substr(start, end - start));
  }
  Journal journal;
  for (std::size_t i = 0; i < fields.size();) {
    if (fields[i] == "P" && i + 1 < fields.size()) {
      journal.pending.push_back(fields[i + 1]);
      i += 2;
    } else if (fields[i] == "K" && i + 2 < fields.size()) {
      journal.sandboxes.push_back({static_cast<pid_t>(std::strtol(fields[i + 1].c_str(), nullptr, 10)), fields[i + 2]});
      i += 3;
    } else if (fields[i] == "M" && i + 3 < fields.size()) {
      journal.made.push_back({fields[i + 1], static_cast<dev_t>(std::strtoull(fields[i + 2].c_str(), nullptr, 10)),
                              static_cast<ino_t>(std::strtoull(fields[i + 3].c_str(), nullptr, 10))});
      i += 4;
    } else {
      break;  // a record cut short by the end of its writer
    }
  }
  return journal;
}

std::string folder_sentence(const std::string& folder, int error) {
  return fmt::format("Commands cannot run: the folder {} that keeps one command of the program at a time could not "
                     "be used ({}).",
                     folder, text::os_error_text(error));
}

std::optional<std::string> lock_folder() {
  auto data = platform::app_data_directory();
  if (!data) return std::nullopt;
  return (*data / "sandbox").string();
}

}  // namespace

ruvo::Result<std::optional<SandboxLock>, std::string> SandboxLock::take(std::stop_token stop) {
  const auto folder_text = lock_folder();
  if (!folder_text) {
    return std::unexpected(std::string(
        "Commands cannot run: the program has no data folder to keep one command at a time (HOME is not set)."));
  }
  const std::string& folder = *folder_text;
  std::error_code error;
  fs::create_directories(fs::path(folder).parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(folder_sentence(folder, errno));
  auto lock = platform::open_file(folder + "/turn.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!lock) return std::unexpected(folder_sentence(folder, lock.error().value()));

  bool told = false;
  std::mutex mutex;
  std::condition_variable_any never;
  while (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(folder_sentence(folder, errno));
    if (!told) {
      log::debug(log::targets::terminal, "A sandboxed command waits for another process's command to end");
      told = true;
    }
    std::unique_lock held(mutex);
    never.wait_for(held, stop, kLockRetry, [] { return false; });
    if (stop.stop_requested()) return std::optional<SandboxLock>();
  }

  auto journal = platform::open_file(folder + "/made", O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!journal) return std::unexpected(folder_sentence(folder, journal.error().value()));
  SandboxLock taken(std::move(*lock), std::move(*journal), folder);
  // What a holder that ended without undoing it left.
  taken.undo();
  return std::optional<SandboxLock>(std::move(taken));
}

void SandboxLock::sweep_left_behind() {
  const auto folder = lock_folder();
  if (!folder) return;
  auto lock = platform::open_file(*folder + "/turn.lock", O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (!lock || ::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) return;
  auto journal = platform::open_file(*folder + "/made", O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (!journal) return;
  // Undone when it goes, as after a command.
  const SandboxLock held(std::move(*lock), std::move(*journal), *folder);
}

SandboxLock::~SandboxLock() {
  if (lock_.valid()) undo();
}

ruvo::Result<bool, int> SandboxLock::make_placeholder(const std::string& path) const {
  const fs::path place(path);
  const std::string made_as = (place.parent_path() / fmt::format(".ruvo-placeholder-{}-{}", ::getpid(),
                                                                  ++placeholders_made))
                                  .string();
  if (platform::write_all(journal_.get(), record("P", {made_as}))) return std::unexpected(EIO);
  if (::mkdir(made_as.c_str(), 0755) != 0) return std::unexpected(errno);
  struct stat info{};
  if (::lstat(made_as.c_str(), &info) != 0 ||
      platform::write_all(journal_.get(), record("M", {path, std::to_string(info.st_dev),
                                                       std::to_string(info.st_ino)}))) {
    const int error = errno != 0 ? errno : EIO;
    ::rmdir(made_as.c_str());
    return std::unexpected(error);
  }
  if (::renameat2(AT_FDCWD, made_as.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  const int error = errno;
  ::rmdir(made_as.c_str());
  if (error == EEXIST) return false;
  return std::unexpected(error);
}

void SandboxLock::record_sandbox(pid_t pid) const {
  if (auto start = live_start_time(pid)) {
    [[maybe_unused]] const auto written = platform::write_all(journal_.get(), record("K", {std::to_string(pid), *start}));
  }
}

ruvo::Result<std::string, int> SandboxLock::make_config_folder() const {
  std::string folder = folder_ + "/" + std::string(kConfigPrefix) + "XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return std::unexpected(errno);
  return folder;
}

void SandboxLock::undo() const {
  auto text = platform::read_record_file(folder_ + "/made", kJournalLimit, O_NOFOLLOW);
  const Journal journal = read_journal(text ? *text : std::string());
  // Nothing is removed while a sandbox that may still be using it runs.
  for (const auto& sandbox : journal.sandboxes) wait_for_end(sandbox);
  // Inner first; a folder is removed only while it is the one that was made, and only when empty.
  for (auto it = journal.made.rbegin(); it != journal.made.rend(); ++it) {
    struct stat info{};
    if (::lstat(it->path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == it->device &&
        info.st_ino == it->inode) {
      ::rmdir(it->path.c_str());
    }
  }
  for (auto it = journal.pending.rbegin(); it != journal.pending.rend(); ++it) ::rmdir(it->c_str());
  std::error_code error;
  for (fs::directory_iterator entry(folder_, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().filename().string().starts_with(kConfigPrefix)) {
      std::error_code ignored;
      fs::remove_all(entry->path(), ignored);
    }
  }
  [[maybe_unused]] const int truncated = ::ftruncate(journal_.get(), 0);
}

}  // namespace ruvo::terminal
