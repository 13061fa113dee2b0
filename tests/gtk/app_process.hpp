#pragma once
// Runs the real ruvo-vevudo with test controls: an isolated home, the test page, reports read from standard output.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {

class AppProcess {
 public:
  // `home` holds HOME and the XDG folders; `extra_env` is added to (or overrides) the test environment. `argv`
  // runs another program in the same environment (default: ruvo-vevudo).
  AppProcess(const std::filesystem::path& home, std::map<std::string, std::string> extra_env = {},
             bool with_display = true, std::vector<std::string> argv = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends one control line on standard input.
  void send(const Json& line);
  // Emits the test event carrying `step` and waits for the page's answer to it.
  Json step(Json step, std::chrono::seconds timeout = std::chrono::seconds(60));
  // Waits for a report (a "RUVO-TEST" line) that satisfies `match`.
  std::optional<Json> wait_report(const std::function<bool(const Json&)>& match,
                                  std::chrono::seconds timeout = std::chrono::seconds(60));
  // Waits for an output line containing `text`.
  bool wait_output(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(60));
  // Waits until standard error contains `text`.
  bool wait_error_output(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(60));
  void signal(int sig);
  // Waits for the process to end; kills it when it does not. The exit status, or -1.
  int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(60));
  std::vector<std::string> output_lines() const;
  std::string error_output() const;
  // Processes started by the application (its WebKit helpers), seen while it runs.
  std::vector<pid_t> children() const;

 private:
  void read_loop(int fd, bool is_stdout);

  platform::ChildProcess child_;
  pid_t pid_ = -1;
  int next_step_ = 1;
  std::thread out_reader_;
  std::thread err_reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string err_;
  bool exited_ = false;
  int status_ = -1;
};

// A repository whose working diff waits in a clean filter that never ends (the text of an untracked file) and whose
// commit of a staged change waits in a pre-commit hook that never ends. Each writes its process id to a file first.
class StuckCommandsRepo {
 public:
  StuckCommandsRepo();
  const TestRepo& repo() const { return repo_; }
  // The process id the driver or the hook wrote, once it has; none when that does not come within the hang guard.
  std::optional<pid_t> driver() const;
  std::optional<pid_t> hook() const;

 private:
  TestRepo repo_;
  TempDir pids_;
};

// True when no process of `pids` is alive any more (zombies count as ended), waiting up to `timeout`.
bool all_ended(const std::vector<pid_t>& pids, std::chrono::seconds timeout);

std::filesystem::path ruvo_binary();
std::filesystem::path test_page_dir();

}  // namespace ruvo::testing
