/*
 * Runs a program in a controlled test environment and talks to it through its pipes. Control
 * messages go to standard input as JSON lines, while two reader threads gather standard output as
 * whole lines and standard error as one text. The waiting calls sleep on a condition variable that
 * the readers notify, and search the gathered output under the same mutex. Ending has a fixed
 * order: reap the program, set exited_, then join the readers, which drain the pipes first. The
 * rest finds live processes through /proc and builds a repository whose git commands hang.
 */
#include "app_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "support/eventually.hpp"

namespace ruvo::testing {

namespace fs = std::filesystem;

fs::path ruvo_binary() { return RUVO_BINARY; }
fs::path test_page_dir() { return fs::path(RUVO_SOURCE_DIR) / "tests/shell_page"; }

namespace {

constexpr std::string_view kReportPrefix = "RUVO-TEST ";

std::map<std::string, std::string> base_environment(const fs::path& home, bool with_display) {
  std::map<std::string, std::string> env;
  for (const char* keep : {"PATH", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "DISPLAY"}) {
    // Without a display only PATH is taken over, so the session bus address is left out along with
    // DISPLAY and XAUTHORITY.
    if (!with_display && std::string_view(keep) != "PATH") continue;
    if (const char* value = std::getenv(keep)) env[keep] = value;
  }
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_CACHE_HOME"] = (home / "cache").string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["RUVO_CONFIG_FILE"] = (home / "none.env").string();
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["LANG"] = "C.UTF-8";
  env["NO_COLOR"] = "1";
  env["NO_AT_BRIDGE"] = "1";
  env["RUVO_LOG"] = "ruvo_vevudo=debug";
  env["RUVO_TEST_HOOKS"] = "1";
  env["RUVO_TEST_PAGE_DIR"] = test_page_dir().string();
  return env;
}

// For "12 (a b) S 7 ..." the text after the last ')' gives state 'S' and parent 7. None when the
// entry cannot be read, as when the process ended during the scan.
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so read after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// The state letter stands two places after the last ')'. A zombie keeps its /proc entry until its
// parent reaps it, so the entry alone does not prove that the process still runs.
bool is_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

}  // namespace

AppProcess::AppProcess(const fs::path& home, std::map<std::string, std::string> extra_env, bool with_display,
                       std::vector<std::string> argv) {
  fs::create_directories(home);
  auto env = base_environment(home, with_display);
  for (auto& [key, value] : extra_env) env[key] = value;
  platform::ProcessOptions options;
  if (argv.empty()) argv.push_back(ruvo_binary().string());
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.environment.emplace(env.begin(), env.end());
  options.stdin_mode = platform::StreamMode::pipe;
  options.new_process_group = true;
  auto started = platform::spawn_process(options);
  // After a failed start pid_ stays -1 and no reader runs; wait_exit then answers -1 at once.
  if (!started) return;
  child_ = std::move(*started);
  pid_ = child_.pid();
  // Each pipe has its own thread, so a program that fills one is not blocked while the other is
  // being read.
  out_reader_ = std::thread([this, fd = child_.stdout_fd()] { read_loop(fd, true); });
  err_reader_ = std::thread([this, fd = child_.stderr_fd()] { read_loop(fd, false); });
}

AppProcess::~AppProcess() {
  // A program still running gets no more time here. The readers must have ended before the members
  // they use are destroyed.
  wait_exit(std::chrono::seconds(0));
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  // child_ closes the pipes once the readers are done with them.
}

void AppProcess::read_loop(int fd, bool is_stdout) {
  std::string pending;
  char buffer[8192];
  // What the program left cannot exceed the pipe's capacity; anything beyond comes from helpers still writing.
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  std::size_t after_end = 0;
  while (true) {
    bool ended = false;
    {
      // exited_ is read before polling: once it is true, all the program wrote is already in the
      // pipe, so an empty poll means nothing is left. Read after the poll, it could hide output
      // written in between.
      std::lock_guard lock(mutex_);
      ended = exited_;
    }
    // Helpers of a crashed program may keep the pipe open: once the program itself has gone, take what it left in
    // the pipe and stop.
    pollfd ready{fd, POLLIN, 0};
    // The 200 ms limit makes a reader of a silent pipe look at exited_ again.
    const int polled = ::poll(&ready, 1, ended ? 0 : 200);
    if (polled == 0 && ended) break;
    if (polled <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    // With a capacity of 65536, the piece that takes the count past 65536 is dropped and ends the
    // loop. max() keeps a failed query's -1 from turning into a huge unsigned limit.
    if (ended && (after_end += static_cast<std::size_t>(n)) > static_cast<std::size_t>(std::max(capacity, 0))) break;
    std::lock_guard lock(mutex_);
    if (!is_stdout) {
      err_.append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
      continue;
    }
    // A piece may end mid-line: "ab\ncd" stores "ab" and keeps "cd" for the next read. Text with
    // no newline after it does not reach lines_.
    pending.append(buffer, static_cast<size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    changed_.notify_all();
  }
}

void AppProcess::send(const Json& line) {
  const std::string text = line.dump() + "\n";
  if (child_.stdin_fd() >= 0) (void)!::write(child_.stdin_fd(), text.data(), text.size());
}

Json AppProcess::step(Json step, std::chrono::seconds timeout) {
  // The answer is matched by this number, so a late answer to an earlier step is not mistaken for
  // this one. The counter has no lock: call step from one thread.
  const int id = next_step_++;
  step["id"] = id;
  send(Json{{"emit", "ruvo-test"}, {"payload", step}});
  auto report = wait_report([id](const Json& r) { return r.value("step", -1) == id; }, timeout);
  return report ? *report : Json{{"timeout", true}};
}

// Searches from the first line and removes nothing, so a report that came before the call is
// found, and found again by the next call. `match` runs with the mutex held and must not call
// methods that lock it.
std::optional<Json> AppProcess::wait_report(const std::function<bool(const Json&)>& match, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  std::size_t seen = 0;
  std::optional<Json> found;
  changed_.wait_for(lock, timeout, [&] {
    for (; seen < lines_.size(); ++seen) {
      const auto& line = lines_[seen];
      if (line.rfind(kReportPrefix, 0) != 0) continue;
      Json report = Json::parse(line.substr(kReportPrefix.size()), nullptr, false);
      if (!report.is_discarded() && match(report)) {
        found = std::move(report);
        return true;
      }
    }
    return false;
  });
  return found;
}

bool AppProcess::wait_output(std::string_view text, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

bool AppProcess::wait_error_output(std::string_view text, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
}

void AppProcess::signal(int sig) {
  // Once reaped, the process id may belong to another process.
  if (pid_ > 0 && !child_.reaped()) ::kill(pid_, sig);  // the program only, not its helpers
}

int AppProcess::wait_exit(std::chrono::seconds timeout) {
  if (pid_ <= 0) return -1;
  {
    std::lock_guard lock(mutex_);
    if (exited_) return status_;
  }
  // On time-out the whole group (the program and its helpers) is killed and the program reaped.
  auto ended = child_.wait({.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout)});
  const int status = ended && ended->end == platform::RunEnd::exited ? ended->status.code : -1;
  {
    // The mutex is free during the wait above because the readers need it to store output. exited_
    // must be set before the joins, or helpers holding a pipe open would keep its reader waiting.
    std::lock_guard lock(mutex_);
    exited_ = true;
    status_ = status;
  }
  // Everything the program wrote is in the pipes now: the readers take it and stop.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return status;
}

std::vector<std::string> AppProcess::output_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string AppProcess::error_output() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::vector<pid_t> AppProcess::children() const {
  std::set<pid_t> family{pid_};
  bool grew = true;
  // /proc may list a child before its parent, so passes repeat until one adds nothing. If 10
  // started 20 and 20 started 30, but 30 is listed first, the first pass adds 20 and the second
  // 30.
  while (grew) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (family.contains(pid)) continue;
      if (auto parent = parent_of(pid); parent && family.contains(*parent) && is_running(pid)) {
        family.insert(pid);
        grew = true;
      }
    }
  }
  family.erase(pid_);
  return {family.begin(), family.end()};
}

StuckCommandsRepo::StuckCommandsRepo() {
  repo_.write(".gitattributes", "*.hang filter=hang\n");
  repo_.write("a.txt", "one\n");
  repo_.commit_all("one");
  const std::string driver = (pids_ / "driver").string();
  // The rename makes the file appear with its number complete, and exec keeps the shell's process
  // id, so the number written is that of the sleep.
  repo_.git({"config", "filter.hang.clean", "echo $$ > '" + driver + ".new' && mv '" + driver + ".new' '" + driver +
                                               "' && exec sleep 100000"});
  // Written after the first commit, so that it stays untracked and that commit does not run the
  // filter.
  repo_.write("u.hang", "untracked\n");
  repo_.write("a.txt", "two\n");
  repo_.git({"add", "a.txt"});
  const std::string hook = (pids_ / "hook").string();
  // Installed last, since the first commit would hang in it.
  repo_.write(".git/hooks/pre-commit",
              "#!/bin/sh\necho $$ > '" + hook + ".new' && mv '" + hook + ".new' '" + hook + "'\nexec sleep 100000\n");
  fs::permissions(repo_.path() / ".git/hooks/pre-commit", fs::perms::owner_all);
}

namespace {

std::optional<pid_t> written_pid(const fs::path& file) {
  if (!eventually([&] { return fs::exists(file); })) return std::nullopt;
  std::ifstream in(file);
  pid_t pid = -1;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<pid_t> StuckCommandsRepo::driver() const { return written_pid(pids_ / "driver"); }
std::optional<pid_t> StuckCommandsRepo::hook() const { return written_pid(pids_ / "hook"); }

bool all_ended(const std::vector<pid_t>& pids, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    bool any = false;
    for (pid_t pid : pids) any = any || is_running(pid);
    if (!any) return true;
    // Tested after the check, so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace ruvo::testing
