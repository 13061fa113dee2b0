#include "terminal/command_sandbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include <fmt/core.h>

#include "base/text.hpp"
#include "git/git_manager.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/app_identity.hpp"

extern char** environ;

namespace ruvo::terminal {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// `inner` is `outer` or lies below it (both canonical).
bool is_within(const std::string& inner, const std::string& outer) {
  if (outer == "/") return true;
  return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                            inner[outer.size()] == '/');
}

std::optional<std::string> canonical_existing(const fs::path& path) {
  std::error_code error;
  auto resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved.string();
}

void add_unique(std::vector<std::string>& list, std::string path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

// The places of the user's keys, the program's own secrets and settings, and the sockets of the user's session.
std::vector<fs::path> secret_places() {
  const std::string app(platform::app_identity().identifier);
  std::vector<fs::path> places;
  if (auto home = absolute_variable("HOME")) {
    for (const char* relative :
         {".ssh", ".gnupg", ".local/share/keyrings", ".git-credentials", ".netrc", ".config/git/credentials"}) {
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
  const bool folder = std::find(plan.masked_folders.begin(), plan.masked_folders.end(), path) != plan.masked_folders.end();
  if (folder) {
    args.insert(args.end(), {"--tmpfs", path});
  } else {
    args.insert(args.end(), {"--ro-bind", "/dev/null", path});
  }
}

// What git runs code from or is redirected by, in a git folder and in the folders of its submodules: a hook, a
// configured program or another folder named here would run, or be read, outside the sandbox the next time the
// user's git or this program's runs in the repository. Only what exists can be kept.
void keep_git_code_read_only(const std::string& git_dir, std::vector<std::string>& kept, int depth) {
  for (const char* name : {"hooks", "config", "config.worktree", "commondir", "gitdir"}) {
    struct stat info {};
    const std::string path = git_dir + "/" + name;
    if (::lstat(path.c_str(), &info) == 0) add_unique(kept, path);
  }
  constexpr int kNestedModules = 4;
  std::error_code error;
  if (depth >= kNestedModules || !fs::is_directory(git_dir + "/modules", error)) return;
  for (fs::recursive_directory_iterator it(git_dir + "/modules", error), end; !error && it != end; it.increment(error)) {
    // A submodule's git folder holds HEAD; its own submodules lie below it again under "modules".
    if (!it->is_directory(error) || !fs::exists(it->path() / "HEAD", error)) continue;
    keep_git_code_read_only(it->path().string(), kept, depth + 1);
    it.disable_recursion_pending();
  }
}

}  // namespace

SandboxPlan plan_sandbox(const std::string& repository) {
  SandboxPlan plan;
  if (auto root = canonical_existing(repository)) plan.writable.push_back(*root);
  std::vector<std::string> git_dirs;
  if (auto folders = git::git_folders(repository)) {
    for (const auto& dir : {folders->git_dir, folders->common_dir}) {
      if (auto resolved = canonical_existing(dir)) add_unique(git_dirs, *resolved);
    }
  }
  // Each git folder is bound onto itself even inside the repository: a mount point cannot be renamed or removed, so
  // a command cannot move the folder aside and leave one of its own making in its place.
  // Outer folders first: a linked worktree's own git folder lies inside the common one, and later mounts win.
  std::sort(git_dirs.begin(), git_dirs.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  for (const auto& dir : git_dirs) {
    add_unique(plan.writable, dir);
    keep_git_code_read_only(dir, plan.kept_read_only, 0);
  }
  for (const auto& place : secret_places()) {
    auto resolved = canonical_existing(place);
    if (!resolved) continue;
    std::error_code error;
    if (fs::is_directory(*resolved, error)) {
      add_unique(plan.masked_folders, *resolved);
    } else {
      add_unique(plan.masked_files, *resolved);
    }
  }
  return plan;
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

std::vector<std::string> sandbox_arguments(const SandboxPlan& plan, const std::string& command, const std::string& cwd,
                                           const std::vector<std::pair<std::string, std::string>>& environment) {
  // Later mounts win: the private /tmp and /run and any mask that holds the repository come first, so that the
  // repository's own bind shows through them; the other masks come after it, so that a secret inside the
  // repository (a home folder opened as one) stays hidden.
  std::vector<std::string> args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                   "--tmpfs", "/tmp", "--tmpfs", "/run"};
  std::vector<std::string> masks = plan.masked_folders;
  masks.insert(masks.end(), plan.masked_files.begin(), plan.masked_files.end());
  const auto holds_writable = [&](const std::string& mask) {
    return std::any_of(plan.writable.begin(), plan.writable.end(),
                       [&](const std::string& writable) { return is_within(writable, mask); });
  };
  for (const auto& mask : masks) {
    if (holds_writable(mask)) push_mask(args, plan, mask);
  }
  for (const auto& path : plan.writable) args.insert(args.end(), {"--bind", path, path});
  for (const auto& path : plan.kept_read_only) args.insert(args.end(), {"--ro-bind", path, path});
  for (const auto& mask : masks) {
    if (!holds_writable(mask)) push_mask(args, plan, mask);
  }
  // Every namespace (user where it is needed, network, processes, IPC, host name, cgroup); no capability inside, so
  // not even root can lift a mask; a session of its own, so nothing can push keys into a terminal; the sandbox ends
  // with the process that started it.
  args.insert(args.end(), {"--unshare-all", "--cap-drop", "ALL", "--new-session", "--die-with-parent", "--clearenv"});
  for (const auto& [name, value] : environment) args.insert(args.end(), {"--setenv", name, value});
  args.insert(args.end(), {"--chdir", cwd, "--", "sh", "-c", command});
  return args;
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
  constexpr std::string_view kPrefix = "bwrap: ";
  if (code != 1 || err.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string reason(err.substr(0, std::min(err.find('\n'), std::size_t{300})));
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
  return std::any_of(kSigns.begin(), kSigns.end(), [&](std::string_view sign) { return text.find(sign) != std::string::npos; });
}

}  // namespace ruvo::terminal
