#include "terminal/shell_runner.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "platform/process.hpp"
#include "terminal/command_sandbox.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::terminal {
namespace {

// A stream of a command that ended by itself: its text, then why it may be incomplete.
std::string finished_stream(std::string_view bytes, bool truncated, bool held_open, std::string_view name) {
  std::string text = text::to_utf8_lossy(bytes);
  if (truncated) text += fmt::format("\n[{} truncated after 4 MiB]", name);
  if (held_open) text += fmt::format("\n[{} capture ended while a child process still held the pipe]", name);
  return text;
}

// A stream of a command killed on time-out: what it had written, marked as partial. The truncation note names no
// stream here.
std::string timed_out_stream(std::string_view bytes, bool truncated) {
  std::string text = text::to_utf8_lossy(bytes);
  if (truncated) text += "\n[output truncated after 4 MiB]";
  if (!text.empty()) text += "\n[partial output captured before timeout]";
  return text;
}

std::atomic<long long> test_time_limit_ms{0};  // 0: none set

constexpr const char* kStoppedNote = "[command was stopped and killed]";

// A sandboxed command stopped while it waited for the one before it: it never started.
CommandOutput stopped_before_start(const std::string& cwd) {
  CommandOutput output;
  output.cwd = cwd;
  output.err = kStoppedNote;
  return output;
}

}  // namespace

std::chrono::milliseconds command_time_limit() {
  const long long set = test_time_limit_ms.load();
  return set > 0 ? std::chrono::milliseconds(set) : kCommandTimeLimit;
}

void set_test_command_time_limit(std::optional<std::chrono::milliseconds> limit) {
  test_time_limit_ms.store(limit ? std::max<long long>(1, limit->count()) : 0);
}

Json to_json(const CommandOutput& output) {
  Json json = Json::object();
  json["stdout"] = output.out;
  json["stderr"] = output.err;
  json["code"] = output.code;
  json["cwd"] = output.cwd;
  return json;
}

ruvo::Result<CommandOutput, std::string> run_shell_command(const std::string& command, const std::string& cwd,
                                                            std::chrono::milliseconds time_limit,
                                                            Confinement confinement, std::stop_token stop) {
  const bool sandboxed = confinement == Confinement::sandboxed;
  platform::ProcessOptions options;
  options.cwd = cwd;
  std::optional<SandboxTurn> turn;
  std::optional<PreparedSandbox> sandbox;
  if (sandboxed) {
    RUVO_ASSIGN_OR_RETURN(taken, SandboxTurn::take(stop));
    if (!*taken) return stopped_before_start(cwd);
    turn.emplace(std::move(**taken));
    RUVO_ASSIGN_OR_RETURN(prepared, PreparedSandbox::prepare(*turn, command, cwd));
    sandbox.emplace(std::move(*prepared));
    // The sandbox's first process starts with nothing but the allow-list too, so no process of it ever held more.
    options.program = sandbox->program();
    options.args = sandbox->arguments();
    options.environment = sandbox->environment();
  } else {
    options.program = "sh";
    options.args = {"-c", command};
  }
  options.new_process_group = true;
  // Everything the command starts ends with it, wherever it went. In the sandbox the tree is bwrap, then the
  // sandbox's first process (pid 1 of its own namespace, which takes every other process in it along when it
  // ends), then the shell.
  options.contain_descendants = true;
  auto child = platform::spawn_process(options);
  if (!child) {
    const std::string reason = text::os_error_text(child.error().value());
    if (sandboxed) return std::unexpected(sandbox_missing_sentence(child.error() == std::errc::no_such_file_or_directory, reason));
    return std::unexpected(fmt::format("Failed to spawn command: {}", reason));
  }
  // The keeper: should this program be killed, what was made for the command stays until the sandbox has ended.
  if (turn) turn->lock().record_sandbox(child->pid());

  const platform::RunLimits limits{
      .timeout = time_limit,
      .stop = std::move(stop),
      .max_output = kCaptureLimit,
      .drain_grace = kDrainGrace,
      .kill_group_left_holding_pipes = true,
  };
  auto ran = child->communicate({}, limits);
  if (!ran) return std::unexpected(fmt::format("Failed to wait on command: {}", text::os_error_text(ran.error().value())));

  if (sandboxed && ran->end == platform::RunEnd::exited) {
    if (auto failure = sandbox_start_failure(ran->status.code, ran->err)) return std::unexpected(*failure);
  }

  CommandOutput output;
  output.cwd = cwd;
  output.code = ran->status.code;
  if (ran->end == platform::RunEnd::exited) {
    output.out = finished_stream(ran->out, ran->out_truncated, ran->out_held_open, "stdout");
    output.err = finished_stream(ran->err, ran->err_truncated, ran->err_held_open, "stderr");
  } else {
    // Killed with its group on time-out or stop; what it wrote so far is kept.
    output.code = -1;
    output.out = timed_out_stream(ran->out, ran->out_truncated);
    output.err = timed_out_stream(ran->err, ran->err_truncated);
    if (!output.err.empty()) output.err += '\n';
    if (ran->end == platform::RunEnd::stopped) {
      output.err += kStoppedNote;
    } else {
      output.err += fmt::format("[command timed out after {}s and was killed]",
                                std::chrono::duration_cast<std::chrono::seconds>(time_limit).count());
    }
  }
  return output;
}

}  // namespace ruvo::terminal
