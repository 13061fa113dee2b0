#include "git/git_runner.hpp"

#include <git2.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "git/git_link.hpp"
#include "git/handles.hpp"
#include "git/libgit2_setup.hpp"
#include "git/pattern_files.hpp"
#include "git/ref_files.hpp"
#include "platform/process.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "runtime/shutdown_signal.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

// Variables that could point git at another repository, object store or ref namespace than the one opened.
constexpr std::array<const char*, 12> kScrubbedVariables = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_COMMON_DIR",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_NAMESPACE",
    "GIT_REPLACE_REF_BASE",
    "GIT_SHALLOW_FILE",
    "GIT_GRAFT_FILE",
};

// git ends on SIGTERM as soon as it has removed its lock files; the bound only covers a git stuck in the kernel.
constexpr std::chrono::seconds kGitCleanupGrace{5};

platform::ProcessOptions git_process_options(const std::string& workdir, const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  options.program = "git";
  options.args.reserve(args.size() + 2);
  options.args.push_back("-C");
  options.args.push_back(workdir);
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env_remove.assign(kScrubbedVariables.begin(), kScrubbedVariables.end());
  return options;
}

// The detached runs not reaped yet, for tests that must see one finish.
struct DetachedRuns {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
};

DetachedRuns& detached_runs() {
  static auto* runs = new DetachedRuns();  // never destroyed: a reaping thread may outlive static destruction
  return *runs;
}

}  // namespace

const std::vector<std::string>& git_location_variables() {
  static const std::vector<std::string> names(kScrubbedVariables.begin(), kScrubbedVariables.end());
  return names;
}

GitResult<GitOutput> git_command_output(const std::string& workdir, const std::vector<std::string>& args,
                                        const std::optional<EnvVar>& extra_env, GitText text) {
  std::vector<EnvVar> env;
  if (extra_env) env.push_back(*extra_env);
  return git_command_output_with_env(workdir, args, env, text);
}

GitResult<GitOutput> git_command_output_with_env(const std::string& workdir, const std::vector<std::string>& args,
                                                 const std::vector<EnvVar>& extra_env, GitText text) {
  platform::ProcessOptions options = git_process_options(workdir, args);
  if (text == GitText::parsed) {
    // LC_ALL outranks LANG and every LC_* variable; gettext would still honour LANGUAGE under some locales.
    options.env_remove.push_back("LANGUAGE");
    options.env_set.emplace_back("LC_ALL", "C");
  }
  options.env_set.insert(options.env_set.end(), extra_env.begin(), extra_env.end());

  // No time limit (a hook may run tests for minutes), but the application's shutdown ends git together with the
  // hooks, editors and helpers it started: they share the process group that is killed.
  options.new_process_group = true;
  // And so does the application's death, a kill -9 included: a commit must not complete once the program that asked
  // for it is gone. git is sent SIGTERM first, on which it removes its lock files, then the rest of its tree is killed.
  options.contain_descendants = true;
  options.term_grace = kGitCleanupGrace;
  // What git leaves running once it has answered (a credential cache daemon) lives on, as with git alone.
  options.release_tree_after_exit = true;
  platform::RunLimits limits;
  limits.stop = runtime::shutdown_token();
  // git opens the attribute and ignore files as libgit2 does, and waits as long in the open of a FIFO: the FIFOs
  // among them let it through while it runs, those of untracked folders too once the search beside it found them.
  // Its first reads of references would wait as long: a special file there is refused before git starts.
  const PatternFileWatch pattern_watch;
  std::optional<PatternFileSearch> pattern_search;
  if (RepositoryPtr repo = open_guarding_pattern_files(workdir)) {
    RUVO_RETURN_IF_ERROR(guard_ref_files(repo.get()));
    RUVO_RETURN_IF_ERROR(check_ref_files_git_reads(repo.get()));
    if (const char* top = git_repository_workdir(repo.get())) pattern_search.emplace(std::string(top), "");
  }
  auto outcome = platform::run_process(options, std::nullopt, limits);
  if (!outcome) {
    return std::unexpected(GitError::plain(fmt::format("Could not start Git: {}", text::os_error_text(outcome.error().value()))));
  }
  if (outcome->end == platform::RunEnd::stopped) return std::unexpected(GitError::plain(kGitStoppedSentence));
  return GitOutput{outcome->status.code, std::move(outcome->out), std::move(outcome->err)};
}

GitResult<void> start_detached_git(const std::string& workdir, const std::vector<std::string>& args) {
  platform::ProcessOptions options = git_process_options(workdir, args);
  options.new_session = true;
  options.stdout_mode = platform::StreamMode::null_device;
  options.stderr_mode = platform::StreamMode::null_device;
  auto child = platform::spawn_process(options);
  if (!child) {
    return std::unexpected(GitError::plain(fmt::format("Could not start Git: {}", text::os_error_text(child.error().value()))));
  }
  auto& runs = detached_runs();
  {
    std::lock_guard lock(runs.mutex);
    ++runs.running;
  }
  const auto ended = [&runs] {
    std::lock_guard lock(runs.mutex);
    --runs.running;
    runs.ended.notify_all();
  };
  if (auto reaping = platform::reap_in_background(std::move(*child), ended); !reaping) {
    ended();
    return std::unexpected(GitError::plain(fmt::format("Could not start Git: {}", text::os_error_text(reaping.error().value()))));
  }
  return {};
}

void wait_for_detached_git() {
  auto& runs = detached_runs();
  std::unique_lock lock(runs.mutex);
  runs.ended.wait(lock, [&] { return runs.running == 0; });
}

GitResult<std::string> run_git(const std::string& workdir, const std::vector<std::string>& args, GitText text) {
  return run_git_with_env(workdir, args, {}, text);
}

GitResult<std::string> run_git_with_env(const std::string& workdir, const std::vector<std::string>& args,
                                        const std::vector<EnvVar>& extra_env, GitText text) {
  RUVO_ASSIGN_OR_RETURN(output, git_command_output_with_env(workdir, args, extra_env, text));
  if (output->success()) return text::trim(text::to_utf8_lossy(output->out));
  // Never lose git's own diagnosis: stderr first, then stdout, then a fixed sentence.
  std::string message = text::trim(text::to_utf8_lossy(output->err));
  if (message.empty()) message = text::trim(text::to_utf8_lossy(output->out));
  if (message.empty()) message = "Git command failed";
  return std::unexpected(GitError::plain(std::move(message)));
}

GitResult<std::string> resolve_commit_with_git(const std::string& workdir, const std::string& revision) {
  // "--end-of-options" keeps a revision that starts with "-" from being read as an option.
  return run_git(workdir, {"rev-parse", "--verify", "--end-of-options", fmt::format("{}^{{commit}}", revision)});
}

std::vector<std::string> commit_parent_ids(const git_commit* commit) {
  std::vector<std::string> parents;
  const unsigned int count = git_commit_parentcount(commit);
  parents.reserve(count);
  for (unsigned int i = 0; i < count; ++i) {
    const git_oid* id = git_commit_parent_id(commit, i);
    if (id == nullptr) break;
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, id);
    parents.emplace_back(hex);
  }
  return parents;
}

std::vector<std::string> without_auto_maintenance(std::initializer_list<std::string> args) {
  // maintenance.auto is what git reads before it starts `git maintenance run --auto` after its work; the setting
  // reaches the git programs it starts (a rebase's commits, hooks) through GIT_CONFIG_PARAMETERS.
  std::vector<std::string> all = {"-c", "maintenance.auto=false"};
  all.insert(all.end(), args);
  return all;
}

namespace {

// Whether the configuration libgit2 reads for `repo` may differ from git's own in what it says: settings handed down
// through the environment (`git -c`, GIT_CONFIG_COUNT), which only git sees, or an include on a condition libgit2
// does not know ("hasconfig:", which it passes over where git may include the file).
bool git_may_read_more(git_config* config) {
  for (const char* variable : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"}) {
    if (std::getenv(variable) != nullptr) return true;
  }
  auto iterator = acquire(git_config_iterator_glob_new, config, "^includeif\\.hasconfig:");
  if (!iterator) {
    git_error_clear();
    return true;
  }
  git_config_entry* entry = nullptr;
  const int rc = git_config_next(&entry, iterator->get());
  git_error_clear();
  return rc != GIT_ITEROVER;
}

enum class MaintenanceSetting { on, off, ask_git };

// maintenance.auto as git reads it, from the same files read in process: no child for what is one lookup. A value
// that is no boolean is logged and counts as off, as git then fails and starts nothing.
MaintenanceSetting maintenance_setting_in_process(const std::string& worktree) {
  if (!check_git_links_above(worktree)) return MaintenanceSetting::ask_git;
  ensure_libgit2_initialised();
  auto repo = acquire(git_repository_open_ext, worktree.c_str(), 0, nullptr);
  if (!repo) {
    git_error_clear();
    return MaintenanceSetting::ask_git;
  }
  auto config = acquire(git_repository_config_snapshot, repo->get());
  if (!config) {
    git_error_clear();
    return MaintenanceSetting::ask_git;
  }
  if (git_may_read_more(config->get())) return MaintenanceSetting::ask_git;
  int enabled = 1;
  if (const int rc = git_config_get_bool(&enabled, config->get(), "maintenance.auto"); rc == GIT_ENOTFOUND) {
    enabled = 1;  // on unless set
  } else if (rc < 0) {
    log::warn(log::targets::git, "Automatic maintenance not started: {}", GitError::from_libgit2(rc).display());
    return MaintenanceSetting::off;
  }
  git_error_clear();
  return enabled != 0 ? MaintenanceSetting::on : MaintenanceSetting::off;
}

void start_auto_maintenance_now(const std::string& worktree) {
  switch (maintenance_setting_in_process(worktree)) {
    case MaintenanceSetting::off:
      return;
    case MaintenanceSetting::on:
      if (auto started = start_detached_git(worktree, {"maintenance", "run", "--auto", "--quiet"}); !started) {
        log::warn(log::targets::git, "Automatic maintenance not started: {}", started.error().display());
      }
      return;
    case MaintenanceSetting::ask_git:
      break;
  }
  // Exit status 1 means the key is not set: maintenance is on by default. A value that is not a boolean makes git
  // itself fail here, and then nothing runs.
  auto setting = git_command_output(worktree, {"config", "--type=bool", "--get", "maintenance.auto"}, std::nullopt,
                                    GitText::parsed);
  if (setting && setting->exit_code == 0 && text::trim(text::to_utf8_lossy(setting->out)) == "false") return;
  if (setting && setting->exit_code != 0 && setting->exit_code != 1) {
    const std::string message = text::trim(text::to_utf8_lossy(setting->err));
    log::warn(log::targets::git, "Automatic maintenance not started: {}", message.empty() ? "Git command failed" : message);
    return;
  }
  if (!setting) {
    log::warn(log::targets::git, "Automatic maintenance not started: {}", setting.error().display());
    return;
  }
  if (auto started = start_detached_git(worktree, {"maintenance", "run", "--auto", "--quiet"}); !started) {
    log::warn(log::targets::git, "Automatic maintenance not started: {}", started.error().display());
  }
}

}  // namespace

void start_auto_maintenance(const std::string& worktree) {
  // Reading the setting opens the repository's configuration, and now and then asks git; nothing the caller answers
  // depends on it: the check runs on a thread of its own, counted as a detached run.
  auto& runs = detached_runs();
  {
    std::lock_guard lock(runs.mutex);
    ++runs.running;
  }
  const auto finished = [&runs] {
    std::lock_guard lock(runs.mutex);
    --runs.running;
    runs.ended.notify_all();
  };
  try {
    std::thread([worktree, finished] {
      try {
        start_auto_maintenance_now(worktree);
      } catch (...) {
        // Out of memory while starting a child: the maintenance is skipped, as git skips it on a failure.
      }
      finished();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: checked here and now, as before.
    start_auto_maintenance_now(worktree);
    finished();
  }
}

}  // namespace ruvo::git
