#include "git/filter_drivers.hpp"

#include <git2.h>
#include <git2/sys/filter.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "git/buffers.hpp"
#include "git/handles.hpp"
#include "platform/process.hpp"
#include "runtime/shutdown_signal.hpp"

namespace ruvo::git {
namespace {

thread_local std::string last_refusal;
thread_local FilterLimitScope::Spent current_scope;

std::mutex limits_mutex;
FilterLimits current_limits;

// The filter's refusal: kept for the command's sentence and handed to libgit2 as its error.
int fail_filter(std::string message) {
  last_refusal = message;
  git_error_set_str(GIT_ERROR_FILTER, message.c_str());
  return -1;
}

// What the check found for one file, kept until the stream has run.
struct DriverRun {
  std::string command;  // with %f substituted
  std::string workdir;  // where git runs it: the top of the work tree
  std::string driver;
  std::string path;
  bool required = false;
  bool to_worktree = false;
};

std::optional<std::string> config_text(git_config* config, const std::string& key) {
  Buf value;
  if (git_config_get_string_buf(&value, config, key.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return std::string(value.view());
}

bool config_flag(git_config* config, const std::string& key) {
  int value = 0;
  if (git_config_get_bool(&value, config, key.c_str()) != 0) {
    git_error_clear();
    return false;
  }
  return value != 0;
}

std::string whole_seconds(std::chrono::milliseconds span) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(span).count();
  return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

std::string timed_out_sentence(const std::string& driver, const std::string& path, std::chrono::milliseconds limit) {
  return fmt::format("The '{}' filter did not finish for {} within {}", driver, path, whole_seconds(limit));
}

int check_driver(git_filter*, void** payload, const git_filter_source* source, const char** attr_values) {
  if (attr_values == nullptr || git_attr_value(attr_values[0]) != GIT_ATTR_VALUE_STRING) return GIT_PASSTHROUGH;
  const std::string driver = attr_values[0];
  git_repository* repo = git_filter_source_repo(source);
  if (repo == nullptr) return GIT_PASSTHROUGH;
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return -1;
  const ConfigPtr config(raw);

  const bool to_worktree = git_filter_source_mode(source) == GIT_FILTER_TO_WORKTREE;
  const std::string prefix = "filter." + driver + ".";
  const auto command = config_text(config.get(), prefix + (to_worktree ? "smudge" : "clean"));
  const bool required = config_flag(config.get(), prefix + "required");
  const std::string path = git_filter_source_path(source) != nullptr ? git_filter_source_path(source) : "";
  if (!command || command->empty()) {
    // Without a command for this direction git passes the content through, unless the driver is required. The
    // long-running protocol ("process") is not spoken here: a required driver that has only that is refused, never
    // bypassed.
    if (!required) return GIT_PASSTHROUGH;
    return fail_filter(
        fmt::format("{} needs the '{}' filter, which cannot be run here; stage it from a terminal", path, driver));
  }
  // The command's time limit ran out once already: no further driver starts. Refused here, before libgit2 has read
  // the file: a refusal from the stream would leave that copy unfreed in libgit2 1.5.
  if (const auto spent = FilterLimitScope::current(); spent && spent->load()) {
    return fail_filter(timed_out_sentence(driver, path, filter_limits().timeout));
  }
  const char* workdir = git_repository_workdir(repo);
  *payload = new DriverRun{filter_command_for(*command, path), workdir != nullptr ? workdir : "", driver, path,
                           required, to_worktree};
  return 0;
}

void cleanup_driver(git_filter*, void* payload) { delete static_cast<DriverRun*>(payload); }

// Collects the content and runs the command over it on close. Its output is held until the command has succeeded
// (a failing optional driver leaves the content as it is, as git does); a smudge command's output past the clean
// limit streams on to the work tree instead, a clean command's is refused there.
struct DriverStream {
  git_writestream base{};
  const DriverRun* run = nullptr;
  git_writestream* next = nullptr;
  std::string input;
};

int stream_write(git_writestream* stream, const char* buffer, size_t length) {
  reinterpret_cast<DriverStream*>(stream)->input.append(buffer, length);
  return 0;
}

int stream_close(git_writestream* stream) {
  auto* self = reinterpret_cast<DriverStream*>(stream);
  const DriverRun& run = *self->run;
  const FilterLimits limits = filter_limits();
  platform::ProcessOptions options;
  options.program = "sh";
  options.args = {"-c", run.command};
  if (!run.workdir.empty()) options.cwd = run.workdir;
  options.stderr_mode = platform::StreamMode::null_device;
  options.new_process_group = true;  // a killed driver takes whatever it started with it
  // And so does the application's end, however it comes: the shutdown fires the stop below, but the program may be
  // gone before the kill is sent. What a driver leaves running once it has ended goes with it too.
  options.contain_descendants = true;

  // Held in the pieces read (a growing string would briefly hold one and a half copies while it moves). A clean
  // output may be twice the content libgit2 already holds, or the limit when that is more.
  std::vector<std::string> held;
  std::size_t held_size = 0;
  const std::size_t bound = std::max(limits.clean_output_limit, self->input.size() * 2);
  const auto forward_held = [&] {
    for (const auto& piece : held) {
      if (int rc = self->next->write(self->next, piece.data(), piece.size()); rc < 0) return rc;
    }
    std::vector<std::string>().swap(held);
    return 0;
  };
  bool forwarding = false;
  bool over_limit = false;
  int next_error = 0;
  platform::RunLimits run_limits;
  run_limits.timeout = limits.timeout;
  const FilterLimitScope::Spent spent = FilterLimitScope::current();
  // Without a stop of the caller's, the application's shutdown ends the driver, as it ends git and its hooks.
  run_limits.stop = limits.stop.stop_possible() ? limits.stop : runtime::shutdown_token();
  run_limits.kill_group_left_holding_pipes = true;
  run_limits.out_sink = [&](std::string_view chunk) {
    if (forwarding) {
      next_error = self->next->write(self->next, chunk.data(), chunk.size());
      return next_error >= 0;
    }
    if (held_size + chunk.size() <= bound) {
      held.emplace_back(chunk);
      held_size += chunk.size();
      return true;
    }
    if (!run.to_worktree) {
      over_limit = true;
      return false;
    }
    forwarding = true;
    next_error = forward_held();
    if (next_error >= 0) next_error = self->next->write(self->next, chunk.data(), chunk.size());
    return next_error >= 0;
  };
  const auto timed_out = [&] { return fail_filter(timed_out_sentence(run.driver, run.path, limits.timeout)); };
  // The time limit ran out for another file of the command since this one was checked.
  if (spent && spent->load()) return timed_out();
  auto ran = platform::run_process(options, std::string_view(self->input), run_limits);
  if (next_error < 0) return next_error;
  if (over_limit) {
    return fail_filter(fmt::format("The '{}' filter produced more than {} MiB for {}; stage it from a terminal",
                                   run.driver, bound >> 20, run.path));
  }
  if (ran && ran->end == platform::RunEnd::timed_out) {
    if (spent) spent->store(true);
    return timed_out();
  }
  if (ran && ran->end == platform::RunEnd::stopped) {
    return fail_filter(fmt::format("The '{}' filter was stopped before it finished {}", run.driver, run.path));
  }
  const bool ok = ran && ran->end == platform::RunEnd::exited && ran->status.success();
  if (ok) {
    if (int rc = forward_held(); rc < 0) return rc;
  } else if (run.required || forwarding) {
    return fail_filter(fmt::format("The '{}' filter failed for {}", run.driver, run.path));
  } else {
    // As git does: a failing optional filter leaves the content as it is.
    if (int rc = self->next->write(self->next, self->input.data(), self->input.size()); rc < 0) return rc;
  }
  return self->next->close(self->next);
}

void stream_free(git_writestream* stream) { delete reinterpret_cast<DriverStream*>(stream); }

int open_stream(git_writestream** out, git_filter*, void** payload, const git_filter_source*, git_writestream* next) {
  auto stream = std::make_unique<DriverStream>();
  stream->base.write = stream_write;
  stream->base.close = stream_close;
  stream->base.free = stream_free;
  stream->run = static_cast<const DriverRun*>(*payload);
  stream->next = next;
  *out = &stream.release()->base;
  return 0;
}

}  // namespace

std::string filter_command_for(const std::string& command, const std::string& path) {
  std::string quoted = "'";
  for (const char c : path) {
    if (c == '\'' || c == '!') {
      quoted += "'\\";
      quoted += c;
      quoted += "'";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  std::string out;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '%' && i + 1 < command.size() && command[i + 1] == 'f') {
      out += quoted;
      ++i;
    } else {
      out += command[i];
    }
  }
  return out;
}

FilterLimitScope::FilterLimitScope() : previous_(current_scope) {
  if (!current_scope) current_scope = std::make_shared<std::atomic<bool>>(false);
}

FilterLimitScope::FilterLimitScope(Spent adopted) : previous_(current_scope) { current_scope = std::move(adopted); }

FilterLimitScope::~FilterLimitScope() { current_scope = std::move(previous_); }

FilterLimitScope::Spent FilterLimitScope::current() { return current_scope; }

void set_filter_limits(FilterLimits limits) {
  std::lock_guard lock(limits_mutex);
  current_limits = std::move(limits);
}

FilterLimits filter_limits() {
  std::lock_guard lock(limits_mutex);
  return current_limits;
}

bool is_filter_refusal(const std::string& message) { return !last_refusal.empty() && message == last_refusal; }

void register_filter_drivers() {
  static git_filter filter = [] {
    git_filter f;
    git_filter_init(&f, GIT_FILTER_VERSION);
    f.attributes = "filter=*";
    f.check = check_driver;
    f.stream = open_stream;
    f.cleanup = cleanup_driver;
    return f;
  }();
  git_filter_register("ruvo-filter-driver", &filter, GIT_FILTER_DRIVER_PRIORITY);
}

}  // namespace ruvo::git
