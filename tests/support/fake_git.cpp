/*
 * Writes a shell script named git into a temporary folder and reads back the files that script
 * leaves there. The constructor fixes the script's behaviour; each run then records its arguments
 * under calls, refreshes the recorded variables, and either answers by itself or execs the real
 * git. The reading methods look only at those files, so the folder is the one state shared between
 * the test and the git processes. PathPrefix makes a folder's programs win by changing PATH for
 * the whole process.
 */
#include "support/fake_git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace ruvo::testing {

std::string real_git_on_path() {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const auto end = folders.find(':');
    // After the last ':' end is npos, so substr takes the whole rest and the final folder is tried
    // too.
    const fs::path candidate = fs::path(folders.substr(0, end)) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string_view::npos) break;
    folders.remove_prefix(end + 1);
  }
  return "/usr/bin/git";
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

namespace {

std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends with its NUL, so an empty one is kept: "a", NUL, NUL gives "a" and "". An
  // empty file, from a call without arguments, gives an empty list.
  for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(bytes.substr(start, end - start));
  }
  return args;
}

}  // namespace

PathPrefix::PathPrefix(const fs::path& folder) {
  if (const char* old = std::getenv("PATH")) saved_ = old;
  // No ':' is added when PATH was unset, because an empty entry would mean the current folder.
  const std::string value = folder.string() + (saved_ ? ":" + *saved_ : "");
  ::setenv("PATH", value.c_str(), 1);
}

PathPrefix::~PathPrefix() {
  if (saved_) {
    ::setenv("PATH", saved_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

RecordingGit::RecordingGit() : RecordingGit(Behaviour{}) {}

RecordingGit::RecordingGit(const Behaviour& behaviour) {
  const fs::path calls = dir_ / "calls";
  fs::create_directory(calls);
  // Each call goes to its own numbered file, its arguments NUL-separated.
  // The argument after "-F" (a message file) is recorded as "<permission bits> <content>", and the file's path is
  // kept in "message-path", so that tests see what git was given and whether the file is gone afterwards.
  std::string script = "#!/bin/sh\nn=$(ls " + shell_quoted(calls.string()) + " | wc -l)\n" +
                       "out=" + shell_quoted(calls.string()) + "/$n; : > \"$out\"; prev=\n"
                       "for a in \"$@\"; do\n"
                       "  if [ \"$prev\" = -F ]; then\n"
                       "    echo \"$a\" > " + shell_quoted((dir_ / "message-path").string()) + "\n"
                       "    c=$(cat \"$a\"; printf x); a=\"$(stat -c %a \"$a\") ${c%x}\"\n"
                       "  fi\n"
                       "  printf '%s\\0' \"$a\" >> \"$out\"; prev=$a\n"
                       "done\n";
  // Recorded values go to a folder of their own, so that the call count above stays a count of calls.
  fs::create_directory(dir_ / "env");
  for (const auto& name : behaviour.recorded_env) {
    const std::string file = shell_quoted((dir_ / "env" / name).string());
    // The file is removed first, so a variable unset in this call does not show an earlier call's
    // value. The +set test still records a variable that is set but empty.
    script += "rm -f " + file + "\n[ \"${" + name + "+set}\" ] && printf '%s' \"$" + name + "\" > " + file + "\n";
  }
  write_file(dir_ / "stderr", behaviour.stderr_text);
  const std::string answer =
      "cat " + shell_quoted((dir_ / "stderr").string()) + " >&2; exit " + std::to_string(behaviour.exit_code);
  for (const auto& words : behaviour.answered_by_fake) {
    // The spaces around both sides make only whole words match: "bisect log" matches "git bisect
    // log" but not "git bisect logs". The answer exits, so these cases must come before the exec.
    script += "case \" $* \" in *" + shell_quoted(" " + words + " ") + "*) " + answer + ";; esac\n";
  }
  if (behaviour.pass_through) {
    // The real path is written in now; a lookup by name at run time could find this script again
    // and never end.
    script += "exec " + shell_quoted(real_git_on_path()) + " \"$@\"\n";
  } else {
    script += answer + "\n";
  }
  write_file(dir_ / "git", script);
  ::chmod((dir_ / "git").c_str(), 0755);
}

std::vector<std::vector<std::string>> RecordingGit::calls() const {
  std::vector<std::vector<std::string>> out;
  // The script names a file after the count of files already there, so successive calls give 0, 1,
  // 2 and the first missing number ends the list.
  for (size_t n = 0;; ++n) {
    const fs::path file = dir_ / "calls" / std::to_string(n);
    if (!fs::exists(file)) break;
    out.push_back(split_nul(read_file(file)));
  }
  return out;
}

std::vector<std::string> RecordingGit::last_args() const {
  auto all = calls();
  return all.empty() ? std::vector<std::string>{} : all.back();
}

std::optional<std::string> RecordingGit::last_env(const std::string& name) const {
  const fs::path file = dir_ / "env" / name;
  if (!fs::exists(file)) return std::nullopt;
  return read_file(file);
}

std::string RecordingGit::message_path() const {
  std::string path = read_file(dir_ / "message-path");
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

void RecordingGit::forget() const {
  // With the folder empty, numbering starts at 0 again. Recorded variables and the message path
  // are kept.
  for (const auto& entry : fs::directory_iterator(dir_ / "calls")) fs::remove(entry.path());
}

}  // namespace ruvo::testing
