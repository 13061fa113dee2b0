#include "terminal/command_sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/core.h>

#include "base/text.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/app_identity.hpp"
#include "platform/canonical_path.hpp"
#include "platform/file_io.hpp"
#include "platform/search_path.hpp"
#include "terminal/git_data_guard.hpp"
#include "terminal/startup_places.hpp"

extern char** environ;

namespace ruvo::terminal {
namespace {

namespace fs = std::filesystem;

// The private /run holds nothing but what a command puts there.
constexpr std::uint64_t kRunBytes = 16 * 1024 * 1024;

// Enters the control groups named before "--" (each a cgroup.procs file: "0" moves the writer), then becomes bwrap,
// so that everything the sandbox ever starts is in them from the first process on.
constexpr const char* kEnterGroups =
    "for f do if [ \"$f\" = -- ]; then shift; exec \"$@\"; fi; "
    "{ echo 0 > \"$f\"; } 2>/dev/null || { echo \"ruvo-sandbox: cannot enter the command's control group $f\" >&2; "
    "exit 1; }; shift; done; exit 1";

std::optional<fs::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

void add_unique(std::vector<std::string>& list, std::string path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

// The places of the user's keys, the program's own secrets and settings, and the sockets of the user's session.
// Those in the home folder are hidden with it; they are masked still, should the home folder show anyway.
std::vector<fs::path> secret_places() {
  const std::string app(platform::app_identity().identifier);
  std::vector<fs::path> places;
  if (auto home = absolute_variable("HOME")) {
    for (const char* relative :
         {".ssh", ".gnupg", ".local/share/keyrings", ".git-credentials", ".netrc", ".config/git/credentials",
          ".cargo/credentials", ".cargo/credentials.toml"}) {
      places.push_back(*home / relative);
    }
    for (const char* base : {".config", ".local/share", ".cache"}) places.push_back(*home / base / app);
  }
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    if (auto base = absolute_variable(variable)) places.push_back(*base / app);
  }
  if (auto data = absolute_variable("XDG_DATA_HOME")) places.push_back(*data / "keyrings");
  if (auto config = absolute_variable("XDG_CONFIG_HOME")) places.push_back(*config / "git" / "credentials");
  if (auto data = platform::app_data_directory()) places.push_back(*data);
  for (const char* variable : {"GNUPGHOME", "XDG_RUNTIME_DIR"}) {
    if (auto place = absolute_variable(variable)) places.push_back(*place);
  }
  return places;
}

void push_mask(std::vector<std::string>& args, const SandboxPlan& plan, const std::string& path) {
  const bool folder =
      std::find(plan.masked_folders.begin(), plan.masked_folders.end(), path) != plan.masked_folders.end();
  if (folder) {
    args.insert(args.end(), {"--tmpfs", path});
  } else {
    args.insert(args.end(), {"--ro-bind", "/dev/null", path});
  }
}

// A place that holds the work tree (but is not the work tree itself): mounted before it, so the work tree shows.
bool holds_work_tree(const SandboxPlan& plan, const std::string& path) {
  return path != plan.work_tree && platform::path_within(plan.work_tree, path);
}

std::mutex turn_mutex;
std::condition_variable_any turn_released;
bool turn_held = false;

}  // namespace

ruvo::Result<SandboxPlan, std::string> plan_sandbox(const std::string& repository) {
  auto work_tree = platform::canonical_path(repository);
  if (!work_tree) {
    return std::unexpected(
        fmt::format("Commands cannot run: the repository's folder cannot be found ({}).",
                    text::os_error_text(work_tree.error().value())));
  }
  SandboxPlan plan{.work_tree = *work_tree, .limits = command_limits()};
  KeptPathsBuilder kept(plan.work_tree);
  keep_startup_places(kept);
  if (!kept.refused()) RUVO_RETURN_IF_ERROR(keep_git_data(kept));
  plan.kept = kept.take();
  if (plan.kept.refusal) return std::unexpected(*plan.kept.refusal);
  for (const auto& place : secret_places()) {
    auto resolved = platform::canonical_path(place.string());
    if (!resolved) continue;
    struct stat info{};
    if (::stat(resolved->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      add_unique(plan.masked_folders, *resolved);
    } else {
      add_unique(plan.masked_files, *resolved);
    }
  }
  std::vector<std::string> masked = plan.masked_folders;
  masked.insert(masked.end(), plan.masked_files.begin(), plan.masked_files.end());
  plan.home = plan_home_view(plan.work_tree, masked);
  return plan;
}

bool plan_masks(const SandboxPlan& plan, const std::string& place) {
  const auto masks = [&](const std::vector<std::string>& masked) {
    return std::any_of(masked.begin(), masked.end(), [&](const std::string& mask) {
      return platform::path_within(place, mask) && !holds_work_tree(plan, mask);
    });
  };
  return masks(plan.masked_folders) || masks(plan.masked_files);
}

std::vector<std::pair<std::string, std::string>> sandbox_environment() {
  static constexpr std::array<std::string_view, 7> kPassed = {"PATH", "HOME", "LANG", "TERM", "TZ", "USER", "SHELL"};
  std::vector<std::pair<std::string, std::string>> passed;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string name = text.substr(0, equals);
    const bool locale = name.size() > 3 && name.compare(0, 3, "LC_") == 0;
    if (!locale && std::find(kPassed.begin(), kPassed.end(), name) == kPassed.end()) continue;
    passed.emplace_back(name, text.substr(equals + 1));
  }
  if (std::none_of(passed.begin(), passed.end(), [](const auto& pair) { return pair.first == "PATH"; })) {
    passed.emplace_back("PATH", "/usr/local/bin:/usr/bin:/bin");
  }
  passed.emplace_back("TMPDIR", "/tmp");
  return passed;
}

std::vector<std::string> sandbox_arguments(const SandboxPlan& plan, const SandboxStart& start,
                                           const std::string& command, const std::string& cwd,
                                           const std::vector<std::pair<std::string, std::string>>& environment) {
  // Later mounts win, and a mount hides whatever earlier mounts placed below it: what holds the work tree (the
  // hidden home, a mask, a read-only path) comes before the work tree's bind, which its own pinned folders and
  // read-only paths follow, outer first; what lies elsewhere comes after, masks last, so that a secret stays hidden
  // wherever it lies.
  const std::string& tree = plan.work_tree;
  std::vector<std::string> args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"};
  args.insert(args.end(), {"--size", std::to_string(plan.limits.tmp_bytes), "--tmpfs", "/tmp"});
  // Shared memory counts against no data limit: sized like /tmp.
  args.insert(args.end(), {"--size", std::to_string(plan.limits.tmp_bytes), "--tmpfs", "/dev/shm"});
  args.insert(args.end(), {"--size", std::to_string(kRunBytes), "--tmpfs", "/run"});
  if (plan.home) {
    args.insert(args.end(), {"--size", std::to_string(plan.limits.home_bytes), "--tmpfs", plan.home->home});
  }

  std::vector<std::string> masks = plan.masked_folders;
  masks.insert(masks.end(), plan.masked_files.begin(), plan.masked_files.end());
  const auto holds_tree = [&](const std::string& path) { return holds_work_tree(plan, path); };
  // A mask in the hidden home folder shows only where something of the real one shows around it.
  const auto mask_needed = [&](const std::string& mask) {
    if (!plan.home || !platform::path_within(mask, plan.home->home) || holds_tree(mask) ||
        platform::path_within(mask, tree)) {
      return true;
    }
    return std::any_of(plan.home->shown.begin(), plan.home->shown.end(),
                       [&](const auto& shown) { return platform::path_within(mask, shown.second); });
  };

  for (const auto& path : plan.kept.read_only) {
    if (holds_tree(path)) args.insert(args.end(), {"--ro-bind", path, path});
  }
  for (const auto& mask : masks) {
    if (holds_tree(mask) && mask_needed(mask)) push_mask(args, plan, mask);
  }
  args.insert(args.end(), {"--bind", tree, tree});
  for (const auto& folder : plan.kept.pinned) args.insert(args.end(), {"--bind", folder, folder});
  for (const auto& path : plan.kept.read_only) {
    if (!holds_tree(path)) args.insert(args.end(), {"--ro-bind", path, path});
  }
  if (plan.home) {
    for (const auto& [real, shown] : plan.home->shown) args.insert(args.end(), {"--ro-bind", real, shown});
    if (start.git_config_file) {
      args.insert(args.end(), {"--ro-bind", *start.git_config_file, plan.home->home + "/.gitconfig"});
    }
  }
  for (const auto& mask : masks) {
    if (!holds_tree(mask) && mask_needed(mask)) push_mask(args, plan, mask);
  }
  // Every namespace (user where it is needed, network, processes, IPC, host name, cgroup); no capability inside, so
  // not even root can lift a mask; a session of its own, so nothing can push keys into a terminal; the sandbox ends
  // with the process that started it.
  args.insert(args.end(), {"--unshare-all", "--cap-drop", "ALL", "--new-session", "--die-with-parent", "--clearenv"});
  for (const auto& [name, value] : environment) args.insert(args.end(), {"--setenv", name, value});
  args.insert(args.end(), {"--chdir", cwd, "--"});
  args.insert(args.end(), start.limit_words.begin(), start.limit_words.end());
  args.insert(args.end(), {"sh", "-c", command});
  return args;
}

ruvo::Result<std::optional<SandboxTurn>, std::string> SandboxTurn::take(std::stop_token stop) {
  SandboxTurn turn;
  {
    std::unique_lock lock(turn_mutex);
    if (!turn_released.wait(lock, stop, [] { return !turn_held; })) return std::optional<SandboxTurn>();
    turn_held = true;
    turn.held_ = true;
  }
  // Across processes once this process's turn is held, so that one process waits on the lock at a time.
  RUVO_ASSIGN_OR_RETURN(shared, SandboxLock::take(stop));
  if (!*shared) return std::optional<SandboxTurn>();
  turn.lock_.emplace(std::move(**shared));
  return std::optional<SandboxTurn>(std::move(turn));
}

SandboxTurn::~SandboxTurn() {
  lock_.reset();
  if (!held_) return;
  {
    std::lock_guard lock(turn_mutex);
    turn_held = false;
  }
  turn_released.notify_one();
}

ruvo::Result<PreparedSandbox, std::string> PreparedSandbox::prepare(const SandboxTurn& turn,
                                                                     const std::string& command,
                                                                     const std::string& cwd) {
  // Found before anything is made, so that a missing bwrap says so whichever way it is started.
  const auto bwrap = platform::find_on_absolute_search_path(kSandboxProgram);
  if (!bwrap) return std::unexpected(sandbox_missing_sentence(true, text::os_error_text(ENOENT)));
  RUVO_ASSIGN_OR_RETURN(plan, plan_sandbox(cwd));

  PreparedSandbox sandbox;
  for (const auto& folder : plan->kept.to_make) {
    if (auto made = turn.lock().make_placeholder(folder); !made) {
      return std::unexpected(fmt::format("Commands cannot run: the folder {} could not be made to keep it out of "
                                         "their reach ({}).",
                                         folder, text::os_error_text(made.error())));
    }
  }

  SandboxStart start;
  if (plan->home && !plan->home->git_config.empty()) {
    if (auto folder = turn.lock().make_config_folder()) {
      const std::string file = *folder + "/gitconfig";
      auto fd = platform::open_file(file, O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd && !platform::write_all(fd->get(), plan->home->git_config)) start.git_config_file = file;
    }
  }

  sandbox.cgroup_ = CommandCgroup::create(plan->limits);
  const bool caps_processes = sandbox.cgroup_ && sandbox.cgroup_->caps_processes();
  const bool caps_memory = sandbox.cgroup_ && sandbox.cgroup_->caps_memory();
  RUVO_ASSIGN_OR_RETURN(words, limit_words(plan->limits, !caps_processes, !caps_memory));
  start.limit_words = std::move(*words);

  sandbox.environment_ = sandbox_environment();
  auto bwrap_arguments = sandbox_arguments(*plan, start, command, cwd, sandbox.environment_);
  if (sandbox.cgroup_) {
    sandbox.program_ = "/bin/sh";
    sandbox.arguments_ = {"-c", kEnterGroups, "ruvo-sandbox"};
    for (auto& file : sandbox.cgroup_->procs_files()) sandbox.arguments_.push_back(std::move(file));
    sandbox.arguments_.insert(sandbox.arguments_.end(), {"--", *bwrap});
    sandbox.arguments_.insert(sandbox.arguments_.end(), bwrap_arguments.begin(), bwrap_arguments.end());
  } else {
    sandbox.program_ = *bwrap;
    sandbox.arguments_ = std::move(bwrap_arguments);
  }
  return sandbox;
}

std::string sandbox_missing_sentence(bool not_found, const std::string& os_error) {
  if (not_found) {
    return "Commands cannot run: their sandbox needs bubblewrap, and the program bwrap was not found. Install it "
           "(apt-get install bubblewrap); commands never run outside the sandbox.";
  }
  return fmt::format("Commands cannot run: their sandbox program bwrap could not be started ({}). Check the "
                     "bubblewrap installation (apt-get install bubblewrap); commands never run outside the sandbox.",
                     os_error);
}

std::optional<std::string> sandbox_start_failure(int code, std::string_view err) {
  if (code != 1) return std::nullopt;
  const std::string reason(err.substr(0, std::min(err.find('\n'), std::size_t{300})));
  if (err.starts_with("ruvo-sandbox: ")) {
    return fmt::format("Commands cannot run: their sandbox could not start ({}); commands never run outside the "
                       "sandbox.",
                       text::to_utf8_lossy(reason));
  }
  if (!err.starts_with("bwrap: ")) return std::nullopt;
  return fmt::format("Commands cannot run: their sandbox could not start ({}). Unprivileged user namespaces may be "
                     "switched off: enable them (sysctl kernel.unprivileged_userns_clone=1 and a non-zero "
                     "user.max_user_namespaces), or install bubblewrap (apt-get install bubblewrap); commands never "
                     "run outside the sandbox.",
                     text::to_utf8_lossy(reason));
}

bool looks_like_network_failure(std::string_view out, std::string_view err) {
  static constexpr std::array<std::string_view, 16> kSigns = {
      "could not resolve",           "temporary failure in name resolution", "name or service not known",
      "no address associated with",  "network is unreachable",               "connection refused",
      "failed to connect",           "could not connect",                    "unable to connect",
      "failed to establish a new connection", "getaddrinfo",                 "name resolution",
      "eai_again",                   "enotfound",                            "econnrefused",
      "enetunreach",
  };
  const std::string text = text::ascii_lower(std::string(out) + "\n" + std::string(err));
  return std::any_of(kSigns.begin(), kSigns.end(),
                     [&](std::string_view sign) { return text.find(sign) != std::string::npos; });
}

bool looks_like_git_data_write(std::string_view out, std::string_view err) {
  // git names the file it could not write: a lock file or a file in git's folder.
  const std::string text = std::string(out) + "\n" + std::string(err);
  if (text.find("Read-only file system") == std::string::npos) return false;
  return text.find(".git") != std::string::npos || text.find(".lock") != std::string::npos;
}

}  // namespace ruvo::terminal
