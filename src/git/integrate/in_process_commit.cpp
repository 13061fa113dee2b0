#include "git/integrate/in_process_commit.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/core.h>

#include "git/git_runner.hpp"
#include "git/handles.hpp"
#include "git/repo_objects.hpp"
#include "platform/process.hpp"
#include "runtime/shutdown_signal.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

std::atomic<int> forced_git_program{0};

// Every hook `git commit` (with --amend) can run; any of them makes the commit git's.
constexpr std::array<const char*, 7> kCommitHooks = {"pre-commit",  "prepare-commit-msg",    "commit-msg",
                                                     "post-commit", "post-rewrite",          "reference-transaction",
                                                     "post-index-change"};

// Variables through which git reads configuration that libgit2 does not see.
constexpr std::array<const char*, 5> kConfigVariables = {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
                                                         "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG"};

// git's own ctype: only these four are white space.
bool git_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What git strips from both ends of a name or e-mail.
bool crud(unsigned char c) {
  return c <= 32 || c == '.' || c == ',' || c == ':' || c == ';' || c == '<' || c == '>' || c == '"' ||
         c == '\\' || c == '\'';
}

std::string without_crud(std::string_view value) {
  std::size_t begin = 0;
  std::size_t end = value.size();
  while (begin < end && crud(static_cast<unsigned char>(value[begin]))) ++begin;
  while (end > begin && crud(static_cast<unsigned char>(value[end - 1]))) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (value[i] != '\n' && value[i] != '<' && value[i] != '>') out.push_back(value[i]);
  }
  return out;
}

bool has_non_crud(std::string_view value) {
  for (unsigned char c : value) {
    if (!crud(c)) return true;
  }
  return false;
}

std::string date_text(std::int64_t time, std::int32_t offset) {
  const std::int64_t magnitude = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
  return fmt::format("{} {}{:02}{:02}", time, offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

// "@<seconds> <+|-><hhmm>", the one form of GIT_COMMITTER_DATE reproduced here (git's other forms go to git).
std::optional<std::pair<std::int64_t, std::int32_t>> parse_raw_date(std::string_view text) {
  if (text.empty() || text.front() != '@') return std::nullopt;
  text.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 15 || text.size() != digits + 6 || text[digits] != ' ') return std::nullopt;
  const char sign = text[digits + 1];
  if (sign != '+' && sign != '-') return std::nullopt;
  std::int64_t seconds = 0;
  for (std::size_t i = 0; i < digits; ++i) seconds = seconds * 10 + (text[i] - '0');
  int zone = 0;
  for (std::size_t i = digits + 2; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    zone = zone * 10 + (text[i] - '0');
  }
  std::int32_t offset = (zone / 100) * 60 + zone % 100;
  if (sign == '-') offset = -offset;
  return std::make_pair(seconds, offset);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int era = year / 400;
  const int year_of_era = year - era * 400;
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return static_cast<std::int64_t>(era) * 146097 + day_of_era - 719468;
}

// "YYYY-MM-DD[T ]HH:MM:SS" with "Z", "+HHMM", " +HHMM" or "+HH:MM" after it: the ISO forms of GIT_COMMITTER_DATE
// reproduced here (a date without a zone is local time to git, and goes to git).
std::optional<std::pair<std::int64_t, std::int32_t>> parse_iso_date(std::string_view text) {
  auto number = [](std::string_view from, std::size_t at, std::size_t width) -> std::optional<int> {
    if (at + width > from.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (from[i] < '0' || from[i] > '9') return std::nullopt;
      value = value * 10 + (from[i] - '0');
    }
    return value;
  };
  const auto year = number(text, 0, 4), month = number(text, 5, 2), day = number(text, 8, 2);
  const auto hour = number(text, 11, 2), minute = number(text, 14, 2), second = number(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  if (*year < 1970 || *year > 2099 || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*day > kDays[*month - 1] || (*month == 2 && *day == 29 && !leap)) return std::nullopt;
  std::string_view zone = text.substr(19);
  std::int32_t offset = 0;
  if (zone != "Z") {
    if (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
    if (zone.size() != 5 && zone.size() != 6) return std::nullopt;
    if (zone.front() != '+' && zone.front() != '-') return std::nullopt;
    const std::size_t minutes_at = zone.size() == 6 ? 4 : 3;
    if (zone.size() == 6 && zone[3] != ':') return std::nullopt;
    const auto hours = number(zone, 1, 2), minutes = number(zone, minutes_at, 2);
    if (!hours || !minutes || *hours > 14 || *minutes > 59) return std::nullopt;
    offset = *hours * 60 + *minutes;
    if (zone.front() == '-') offset = -offset;
  }
  const std::int64_t local = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  return std::make_pair(local - static_cast<std::int64_t>(offset) * 60, offset);
}

std::pair<std::int64_t, std::int32_t> now_with_local_offset() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return {static_cast<std::int64_t>(now), static_cast<std::int32_t>(local.tm_gmtoff / 60)};
}

// A configured text, none when unset; a read failure is returned.
GitResult<std::optional<std::string>> config_text(git_config* config, const char* key) {
  const char* value = nullptr;
  const int rc = git_config_get_string(&value, config, key);
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return std::optional<std::string>();
  }
  if (rc < 0) return failure(rc);
  return std::optional<std::string>(value);
}

// The commit hooks git would run, and how it names the pre-commit hook when it starts it.
struct CommitHooks {
  bool needs_git = false;                 // a hook other than pre-commit, or one started in a way not reproduced
  std::optional<std::string> pre_commit;  // the path git starts (relative to the work tree's top, or absolute)
};

// A file the system can start as it is; git would hand anything else to the shell itself.
bool starts_as_program(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char head[4] = {};
  const std::size_t read = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  const std::string_view start(head, read);
  return start.starts_with("#!") || start == std::string_view("\x7f" "ELF", 4);
}

GitResult<CommitHooks> find_commit_hooks(git_repository* repo, git_config* config) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return CommitHooks{true, std::nullopt};
  // git names its own directory ".git" when it found it in the work tree's top, and the pre-commit hook's path and
  // the index file after it; elsewhere (a linked work tree, a separate Git directory) the commits go to git.
  const bool plain_layout =
      std::filesystem::path(git_repository_path(repo)) == std::filesystem::path(workdir) / ".git" / "";
  RUVO_ASSIGN_OR_RETURN(hooks_path, config_text(config, "core.hooksPath"));
  std::filesystem::path directory;
  std::string named;  // the directory as git writes it in front of the hook's name
  if (*hooks_path) {
    const std::string& value = **hooks_path;
    if (value.starts_with("~/")) {
      const char* home = std::getenv("HOME");
      if (home == nullptr) return CommitHooks{true, std::nullopt};
      named = std::string(home) + value.substr(1);
      directory = named;
    } else if (value.starts_with("~")) {
      return CommitHooks{true, std::nullopt};  // another user's home: git's own lookup decides
    } else if (std::filesystem::path(value).is_absolute()) {
      named = value;
      directory = value;
    } else {
      // git runs in the work tree's top directory, and a relative hooks path is taken from there.
      named = value;
      directory = std::filesystem::path(workdir) / value;
    }
  } else {
    named = ".git/hooks";
    directory = std::filesystem::path(git_repository_commondir(repo)) / "hooks";
  }
  CommitHooks found;
  for (const char* hook : kCommitHooks) {
    // git runs a hook when it may execute it, and only then.
    const std::filesystem::path path = directory / hook;
    if (::access(path.c_str(), X_OK) != 0) continue;
    if (std::string_view(hook) == "pre-commit" && plain_layout && starts_as_program(path)) {
      found.pre_commit = named + "/" + hook;
    } else {
      found.needs_git = true;
    }
  }
  return found;
}

bool is_utf8_name(std::string_view encoding) {
  return text::iequals_ascii(encoding, "utf-8") || text::iequals_ascii(encoding, "utf8");
}

// git's empty-message test: nothing but white space and comment lines (verbatim: no bytes at all).
bool message_is_empty(std::string_view message, MessageCleanup cleanup, char comment_char) {
  if (cleanup == MessageCleanup::verbatim) return message.empty();
  std::size_t at = 0;
  while (at < message.size()) {
    std::size_t eol = message.find('\n', at);
    if (eol == std::string_view::npos) eol = message.size();
    const std::string_view line = message.substr(at, eol - at);
    if (line.empty() || line.front() != comment_char) {
      for (unsigned char c : line) {
        if (!git_space(c)) return false;
      }
    }
    at = eol + 1;
  }
  return true;
}

// git's strbuf_stripspace: lines lose their trailing white space, runs of empty lines become one, leading and
// trailing empty lines go, every line ends in a line feed; comment lines go too when a comment character is given.
std::string strip_space(std::string_view message, std::optional<char> comment_char) {
  std::string out;
  std::size_t empties = 0;
  std::size_t at = 0;
  while (at < message.size()) {
    std::size_t eol = message.find('\n', at);
    const std::size_t next = eol == std::string_view::npos ? message.size() : eol + 1;
    std::string_view line = message.substr(at, next - at);
    at = next;
    if (comment_char && !line.empty() && line.front() == *comment_char) continue;
    std::size_t length = line.size();
    while (length > 0 && git_space(static_cast<unsigned char>(line[length - 1]))) --length;
    if (length == 0) {
      ++empties;
      continue;
    }
    if (empties > 0 && !out.empty()) out.push_back('\n');
    empties = 0;
    out.append(line.substr(0, length));
    out.push_back('\n');
  }
  return out;
}

}  // namespace

std::string clean_commit_message(std::string_view message, MessageCleanup cleanup, char comment_char) {
  std::string text(message);
  // Each -m argument ends in a line feed.
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  if (cleanup == MessageCleanup::verbatim) return text;
  text = strip_space(text, std::nullopt);
  if (cleanup == MessageCleanup::strip) text = strip_space(text, comment_char);
  return text;
}

std::optional<std::string> git_identity(std::string_view name, std::string_view email) {
  // git splits "<name> <<email>>" at the first '<' and the first '>' after it.
  const std::string line = fmt::format("{} <{}>", name, email);
  const std::size_t open = line.find('<');
  const std::size_t close = line.find('>', open + 1);
  if (close == std::string::npos) return std::nullopt;
  std::size_t name_end = open;
  while (name_end > 0 && git_space(static_cast<unsigned char>(line[name_end - 1]))) --name_end;
  const std::string_view split_name = std::string_view(line).substr(0, name_end);
  const std::string_view split_email = std::string_view(line).substr(open + 1, close - open - 1);
  // git refuses a name that is empty or crud only; an empty e-mail is left to git as well.
  if (split_name.empty() || !has_non_crud(split_name)) return std::nullopt;
  std::string clean_name = without_crud(split_name);
  std::string clean_email = without_crud(split_email);
  if (clean_email.empty()) return std::nullopt;
  return fmt::format("{} <{}>", clean_name, clean_email);
}

std::optional<std::string> replayed_author(const CommitAuthor& author) {
  // The `git` path hands non-UTF-8 halves over as empty ones, and git reads a negative date differently.
  if (!text::is_valid_utf8(author.name) || !text::is_valid_utf8(author.email) || author.time < 0) return std::nullopt;
  return git_identity(author.name, author.email);
}

std::optional<CommitAuthorLine> amended_author(const git_commit* tip) {
  const git_signature* signature = git_commit_author(tip);
  const CommitAuthor author{signature->name != nullptr ? signature->name : "",
                            signature->email != nullptr ? signature->email : "", signature->when.time,
                            signature->when.offset};
  auto identity = replayed_author(author);
  if (!identity) return std::nullopt;
  const std::string expected = fmt::format("author {} {}", *identity, date_text(author.time, author.offset));
  const char* raw = git_commit_raw_header(tip);
  if (raw == nullptr) return std::nullopt;
  bool author_seen = false;
  std::string_view header(raw);
  while (!header.empty()) {
    const std::size_t eol = header.find('\n');
    const std::string_view line = header.substr(0, eol);
    header.remove_prefix(eol == std::string_view::npos ? header.size() : eol + 1);
    if (line.starts_with("author ")) {
      if (author_seen || line != expected) return std::nullopt;
      author_seen = true;
    } else if (!line.starts_with("tree ") && !line.starts_with("parent ") && !line.starts_with("committer ") &&
               !line.starts_with("encoding ")) {
      return std::nullopt;  // git carries extra headers over, and drops a signature
    }
  }
  if (!author_seen) return std::nullopt;
  return CommitAuthorLine{std::move(*identity), author.time, author.offset};
}

GitResult<std::optional<InProcessCommitter>> in_process_committer(git_repository* repo) {
  using None = std::optional<InProcessCommitter>;
  if (forced_git_program.load() > 0 || git_repository_workdir(repo) == nullptr) return None();
  for (const char* variable : kConfigVariables) {
    if (std::getenv(variable) != nullptr) return None();
  }
  // git then skips the system file, which libgit2 reads: equal only while there is none.
  if (std::getenv("GIT_CONFIG_NOSYSTEM") != nullptr) {
    git_buf system = GIT_BUF_INIT;
    const int found = git_config_find_system(&system);
    git_buf_dispose(&system);
    git_error_clear();
    if (found == 0) return None();
  }
  RUVO_ASSIGN_OR_RETURN(config, acquire(git_repository_config_snapshot, repo));
  git_config* cfg = config->get();
  RUVO_ASSIGN_OR_RETURN(hooks, find_commit_hooks(repo, cfg));
  if (hooks->needs_git) return None();

  int sign = 0;
  if (int rc = git_config_get_bool(&sign, cfg, "commit.gpgSign"); rc == GIT_ENOTFOUND) {
    git_error_clear();
  } else if (rc < 0) {
    git_error_clear();
    return None();  // git names the bad value itself
  } else if (sign != 0) {
    return None();
  }
  RUVO_ASSIGN_OR_RETURN(template_file, config_text(cfg, "commit.template"));
  if (*template_file) return None();  // git compares the message with the template

  InProcessCommitter committer;
  RUVO_ASSIGN_OR_RETURN(cleanup, config_text(cfg, "commit.cleanup"));
  if (*cleanup) {
    const std::string& mode = **cleanup;
    if (mode == "default" || mode == "whitespace" || mode == "scissors") committer.cleanup = MessageCleanup::whitespace;
    else if (mode == "verbatim") committer.cleanup = MessageCleanup::verbatim;
    else if (mode == "strip") committer.cleanup = MessageCleanup::strip;
    else return None();
  }
  RUVO_ASSIGN_OR_RETURN(comment, config_text(cfg, "core.commentChar"));
  if (*comment) {
    if ((*comment)->size() != 1 || (*comment)->front() == '\n') return None();
    committer.comment_char = (*comment)->front();
  }
  RUVO_ASSIGN_OR_RETURN(encoding, config_text(cfg, "i18n.commitEncoding"));
  if (*encoding && !is_utf8_name(**encoding)) {
    if ((*encoding)->empty() || (*encoding)->find('\n') != std::string::npos) return None();
    committer.encoding = **encoding;
  }

  // The committer as git finds it: the environment, then committer.*, then user.*.
  auto identity_part = [&](const char* variable, const char* key, const char* fallback) -> GitResult<std::optional<std::string>> {
    if (const char* value = std::getenv(variable); value != nullptr) return std::optional<std::string>(value);
    RUVO_ASSIGN_OR_RETURN(own, config_text(cfg, key));
    if (*own) return *own;
    return config_text(cfg, fallback);
  };
  RUVO_ASSIGN_OR_RETURN(name, identity_part("GIT_COMMITTER_NAME", "committer.name", "user.name"));
  RUVO_ASSIGN_OR_RETURN(email, identity_part("GIT_COMMITTER_EMAIL", "committer.email", "user.email"));
  if (!*name || !*email) return None();
  auto identity = git_identity(**name, **email);
  if (!identity) return None();
  committer.committer = std::move(*identity);

  if (const char* date = std::getenv("GIT_COMMITTER_DATE"); date != nullptr && *date != '\0') {
    committer.committer_date = parse_raw_date(date);
    if (!committer.committer_date) committer.committer_date = parse_iso_date(date);
    if (!committer.committer_date) return None();
  }
  if (hooks->pre_commit) {
    RUVO_ASSIGN_OR_RETURN(exec_path, run_git(git_repository_workdir(repo), {"--exec-path"}));
    if (exec_path->empty()) return None();
    committer.pre_commit = PreCommitHook{std::move(*hooks->pre_commit), std::move(*exec_path)};
  }
  return std::optional<InProcessCommitter>(std::move(committer));
}

std::optional<std::string> in_process_commit_object(const InProcessCommitter& committer, const InProcessCommit& commit) {
  // git takes the message as a command-line argument, which ends at a NUL byte.
  if (commit.message.find('\0') != std::string::npos || commit.author_time < 0) return std::nullopt;
  std::string message = clean_commit_message(commit.message, committer.cleanup, committer.comment_char);
  if (!commit.allow_empty_message && message_is_empty(message, committer.cleanup, committer.comment_char)) {
    return std::nullopt;  // git's own refusal
  }
  const auto [when, offset] = committer.committer_date ? *committer.committer_date : now_with_local_offset();
  std::string object = fmt::format("tree {}\n", oid_hex(commit.tree));
  for (const auto& parent : commit.parents) object += fmt::format("parent {}\n", oid_hex(parent));
  object += fmt::format("author {} {}\n", commit.author, date_text(commit.author_time, commit.author_offset));
  object += fmt::format("committer {} {}\n", committer.committer, date_text(when, offset));
  if (committer.encoding) object += fmt::format("encoding {}\n", *committer.encoding);
  object += "\n";
  object += message;
  return object;
}

std::vector<std::pair<std::string, std::string>> pre_commit_hook_environment(const PreCommitHook& hook,
                                                                             const CommitAuthorLine& author) {
  const std::vector<std::string>& scrubbed = git_location_variables();
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> path;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view line(*entry);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name(line.substr(0, equals));
    if (std::find(scrubbed.begin(), scrubbed.end(), name) != scrubbed.end()) continue;
    if (name == "PATH") {
      path = std::string(line.substr(equals + 1));
      continue;
    }
    env.emplace_back(std::move(name), std::string(line.substr(equals + 1)));
  }
  // What git sets for itself at start-up and what `git commit` adds for its hooks; each replaces the inherited value.
  const std::string identity = author.identity;
  const std::size_t open = identity.find(" <");
  const std::vector<std::pair<std::string, std::string>> own = {
      {"GIT_EXEC_PATH", hook.exec_path},
      {"PATH", hook.exec_path + ":" + path.value_or("/usr/bin:/bin")},
      {"GIT_PREFIX", ""},
      {"GIT_CONFIG_PARAMETERS", "'maintenance.auto'='false'"},
      {"GIT_AUTHOR_NAME", identity.substr(0, open)},
      {"GIT_AUTHOR_EMAIL", open == std::string::npos ? std::string() : identity.substr(open + 2, identity.size() - open - 3)},
      {"GIT_AUTHOR_DATE", "@" + date_text(author.time, author.offset)},
      {"GIT_INDEX_FILE", ".git/index"},
      {"GIT_EDITOR", ":"},
  };
  for (const auto& [name, value] : own) {
    std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
    env.emplace_back(name, value);
  }
  return env;
}

GitResult<PreCommitOutcome> run_pre_commit_hook(const std::string& worktree, const PreCommitHook& hook,
                                                const CommitAuthorLine& author) {
  platform::ProcessOptions options;
  options.program = hook.program;
  options.cwd = worktree;
  options.environment = pre_commit_hook_environment(hook, author);
  options.stdin_mode = platform::StreamMode::null_device;
  options.stdout_mode = platform::StreamMode::pipe;
  options.stderr_mode = platform::StreamMode::same_as_stdout;
  // As for the `git` child: no time limit, and the application's shutdown ends the hook with what it started.
  options.new_process_group = true;
  // And so does the application's end, however it comes (the program may be gone before the stop's kill is sent);
  // what the hook leaves running once it has answered lives on, as with git alone.
  options.contain_descendants = true;
  options.release_tree_after_exit = true;
  platform::RunLimits limits;
  limits.stop = runtime::shutdown_token();
  auto outcome = platform::run_process(options, std::nullopt, limits);
  if (!outcome) return PreCommitOutcome{PreCommitOutcome::Kind::not_started, {}};
  if (outcome->end == platform::RunEnd::stopped) return std::unexpected(GitError::plain(kGitStoppedSentence));
  if (outcome->status.success()) return PreCommitOutcome{};
  std::string message = text::trim(text::to_utf8_lossy(outcome->out));
  if (message.empty()) message = "Git command failed";
  return PreCommitOutcome{PreCommitOutcome::Kind::refused, std::move(message)};
}

ScopedGitProgramCommits::ScopedGitProgramCommits() { forced_git_program.fetch_add(1); }
ScopedGitProgramCommits::~ScopedGitProgramCommits() { forced_git_program.fetch_sub(1); }

}  // namespace ruvo::git
