#include "app_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace ruvo::testing {

namespace fs = std::filesystem;

fs::path ruvo_binary() { return RUVO_BINARY; }
fs::path test_page_dir() { return fs::path(RUVO_SOURCE_DIR) / "tests/shell_page"; }

namespace {

constexpr std::string_view kReportPrefix = "RUVO-TEST ";

std::map<std::string, std::string> base_environment(const fs::path& home, bool with_display) {
  std::map<std::string, std::string> env;
  for (const char* keep : {"PATH", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "DISPLAY"}) {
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
  std::vector<std::string> env_text;
  for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  if (argv.empty()) argv.push_back(ruvo_binary().string());
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  stdin_fd_ = in_pipe[1];
  out_reader_ = std::thread([this, fd = out_pipe[0]] { read_loop(fd, true); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { read_loop(fd, false); });
}

AppProcess::~AppProcess() {
  wait_exit(std::chrono::seconds(0));
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void AppProcess::read_loop(int fd, bool is_stdout) {
  std::string pending;
  char buffer[8192];
  while (true) {
    {
      std::lock_guard lock(mutex_);
      // Helpers of a crashed program may keep the pipe open: stop once the program itself has gone.
      if (exited_) break;
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 200) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    if (!is_stdout) {
      err_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    pending.append(buffer, static_cast<size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
}

void AppProcess::send(const Json& line) {
  const std::string text = line.dump() + "\n";
  if (stdin_fd_ >= 0) (void)!::write(stdin_fd_, text.data(), text.size());
}

Json AppProcess::step(Json step, std::chrono::seconds timeout) {
  const int id = next_step_++;
  step["id"] = id;
  send(Json{{"emit", "ruvo-test"}, {"payload", step}});
  auto report = wait_report([id](const Json& r) { return r.value("step", -1) == id; }, timeout);
  return report ? *report : Json{{"timeout", true}};
}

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

void AppProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int AppProcess::wait_exit(std::chrono::seconds timeout) {
  if (pid_ <= 0) return -1;
  {
    std::lock_guard lock(mutex_);
    if (exited_) return status_;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int raw = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int status = -1;
  if (done == pid_) {
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  } else {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &raw, 0);
  }
  // Let the readers collect what is still in the pipes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard lock(mutex_);
  exited_ = true;
  status_ = status;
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

bool all_ended(const std::vector<pid_t>& pids, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    bool any = false;
    for (pid_t pid : pids) any = any || is_running(pid);
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace ruvo::testing
