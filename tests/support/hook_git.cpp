/*
 * Puts a shell script named git on PATH that fakes the version and `hook run` and hands other
 * calls to the real git. Script and test share only files in dir_: the test writes the version
 * files, the script records each hook run, and the accessors read those records back.
 */
#include "support/hook_git.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace ruvo::testing {
namespace {

std::string read_or_empty(const fs::path& path) { return fs::exists(path) ? read_file(path) : std::string(); }

}  // namespace

HookRunningGit::HookRunningGit() {
  const std::string dir = shell_quoted(dir_.path().string());
  // The real git is looked up while this script is still absent from PATH; later the lookup could
  // find the script itself. After an optional -C is shifted away, a hook call has exactly 8
  // arguments: $4 carries the input file, $7 and $8 the hook's own arguments. A relative hook path
  // is resolved against the work tree.
  const std::string script =
      "#!/bin/sh\n"
      "dir=" + dir + "\n"
      "real=" + shell_quoted(real_git_on_path()) + "\n"
      "wd=.\n"
      "if [ \"$1\" = -C ]; then wd=$2; shift 2; fi\n"
      "case \"$1\" in\n"
      "  --version)\n"
      "    cat \"$dir/version\"; exit \"$(cat \"$dir/version-status\")\" ;;\n"
      "  hook)\n"
      "    if [ \"$2\" = run ] && [ \"$3\" = --ignore-missing ] && [ \"$5\" = pre-push ] && [ \"$6\" = -- ] && [ $# -eq 8 ]; then\n"
      "      input=${4#--to-stdin=}\n"
      "      printf '%s' \"$input\" > \"$dir/input-path\"\n"
      "      stat -c %a \"$input\" > \"$dir/input-mode\"\n"
      "      cp \"$input\" \"$dir/input\"\n"
      "      printf '%s\\n%s\\n' \"$7\" \"$8\" > \"$dir/hook-args\"\n"
      "      hook=$(\"$real\" -C \"$wd\" rev-parse --git-path hooks/pre-push) || exit 1\n"
      "      case \"$hook\" in /*) ;; *) hook=\"$wd/$hook\" ;; esac\n"
      "      [ -f \"$hook\" ] && [ -x \"$hook\" ] || exit 0\n"
      "      cd \"$wd\" || exit 1\n"
      "      exec \"$hook\" \"$7\" \"$8\" < \"$input\"\n"
      "    fi\n"
      "    echo \"unexpected hook call: $*\" >&2; exit 2 ;;\n"
      "esac\n"
      "exec \"$real\" -C \"$wd\" \"$@\"\n";
  write_file(dir_ / "git", script);
  fs::permissions(dir_ / "git", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  set_version("git version 2.43.0\n");
  path_.emplace(dir_.path());
}

void HookRunningGit::set_version(const std::string& output, int status) const {
  write_file(dir_ / "version", output);
  write_file(dir_ / "version-status", std::to_string(status));
}

std::string HookRunningGit::input() const { return read_or_empty(dir_ / "input"); }
std::string HookRunningGit::input_mode() const { return trimmed(read_or_empty(dir_ / "input-mode")); }
std::string HookRunningGit::input_path() const { return read_or_empty(dir_ / "input-path"); }
// The script writes input-path before it looks for the hook, so this is true even when no hook is
// installed.
bool HookRunningGit::hook_run_asked() const { return fs::exists(dir_ / "input-path"); }

std::vector<std::string> HookRunningGit::hook_args() const {
  std::vector<std::string> args;
  std::string text = read_or_empty(dir_ / "hook-args");
  // Each line feed ends one argument: "origin\nurl\n" gives "origin" from 0 to 6, then "url" from
  // 7.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    args.push_back(text.substr(start, end - start));
  }
  return args;
}

void HookRunningGit::forget() const {
  // Removing a missing file is no error, and the version files stay.
  for (const char* name : {"input", "input-mode", "input-path", "hook-args"}) fs::remove(dir_ / name);
}

void install_pre_push_hook(const TestRepo& repo, const std::string& script) {
  const fs::path hook = repo.path() / ".git" / "hooks" / "pre-push";
  fs::create_directories(hook.parent_path());
  write_file(hook, script);
  // The script skips a hook that is not executable and reports success.
  fs::permissions(hook, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace ruvo::testing
