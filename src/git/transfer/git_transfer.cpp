/*
 * Runs `git fetch` and `git push` as child processes and turns what they print into single
 * sentences or per-ref records. A fetch is settled here: a failing exit status becomes an error in
 * git's own words. A push comes back as raw output whatever its exit status, so the caller can
 * read stdout with the porcelain parser and turn to the fallback diagnosis when no ref is named.
 * The functions share no state.
 */
#include "git/transfer/git_transfer.hpp"

#include <fmt/core.h>

#include <initializer_list>
#include <optional>

#include "base/text.hpp"

namespace ruvo::git {
namespace {

// The first line of `text` that starts with one of `prefixes`, without it.
std::optional<std::string> first_line_with_prefix(std::string_view text,
                                                  std::initializer_list<std::string_view> prefixes) {
  // Line order decides, not prefix order: "error: a" above "fatal: b" gives "a" when both prefixes
  // are asked for.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = text::trim(text.substr(start, end - start));
    for (const std::string_view prefix : prefixes) {
      // A line with nothing after the prefix is passed over, so a result is never empty.
      if (line.starts_with(prefix) && line.size() > prefix.size()) return line.substr(prefix.size());
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> first_non_blank_line(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = text::trim(text.substr(start, end - start));
    if (!line.empty()) return line;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

bool is_local_transport_url(std::string_view url) {
  if (url.empty()) return false;
  if (url.starts_with("file://")) return true;
  if (url.find("://") != std::string_view::npos) return false;
  // "host:path" (scp form) is ssh; a colon after the first slash belongs to a path.
  const size_t colon = url.find(':');
  // Without a slash, find gives npos, which is never below the colon's position, so "host:path" is
  // ssh. "./a:b" has its slash at 1 and its colon at 3 and is local; "git@host:team/x" has them at
  // 13 and 8 and is not.
  return colon == std::string_view::npos || url.find('/') < colon;
}

std::string git_transfer_failure(const GitOutput& output) {
  const std::string err = text::to_utf8_lossy(output.err);
  if (auto line = first_line_with_prefix(err, {"fatal: ", "error: "})) return *line;
  if (auto line = first_non_blank_line(err)) return *line;
  if (auto line = first_non_blank_line(text::to_utf8_lossy(output.out))) return *line;
  return "Git command failed";
}

std::vector<EnvVar> transfer_environment() {
  return {{"GIT_TERMINAL_PROMPT", "0"}};
}

GitResult<void> fetch_with_git(const std::string& workdir, const std::string& remote_name, bool prune) {
  // Submodules and background maintenance stay out, as with libgit2's fetch; forced-update detection only prints.
  std::vector<std::string> args{"fetch", "--quiet", "--no-recurse-submodules", "--no-auto-maintenance",
                                "--no-show-forced-updates"};
  if (prune) args.emplace_back("--prune");
  // From here on git reads no options, so a remote name that begins with a dash is still taken as
  // a name.
  args.emplace_back("--end-of-options");
  args.push_back(remote_name);
  RUVO_ASSIGN_OR_RETURN(output, git_command_output_with_env(workdir, args, transfer_environment()));
  if (output->success()) return {};
  return std::unexpected(GitError::plain(git_transfer_failure(*output)));
}

std::vector<PushedRef> parse_push_porcelain(std::string_view out) {
  std::vector<PushedRef> refs;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    const std::string_view line = out.substr(start, end - start);
    start = end + 1;
    // The flag of a ref line may be a space, so lines are matched untrimmed here.
    if (line.size() < 3 || line[1] != '\t' || std::string_view(" +-*!=").find(line[0]) == std::string_view::npos) continue;
    const size_t second_tab = line.find('\t', 2);
    if (second_tab == std::string_view::npos) continue;
    const std::string_view pair = line.substr(2, second_tab - 2);
    const size_t colon = pair.find(':');
    if (colon == std::string_view::npos) continue;
    PushedRef ref;
    ref.flag = line[0];
    ref.destination = std::string(pair.substr(colon + 1));
    ref.summary = std::string(line.substr(second_tab + 1));
    if (ref.summary.ends_with(')')) {
      // The last " (" opens the reason: in "[rejected] (fetch first)" it is at 10 of 24
      // characters, so 11 characters from 12 give "fetch first". The summary keeps the whole text.
      if (const size_t open = ref.summary.rfind(" ("); open != std::string::npos) {
        ref.reason = ref.summary.substr(open + 2, ref.summary.size() - open - 3);
      }
    }
    refs.push_back(std::move(ref));
  }
  return refs;
}

GitResult<GitOutput> push_with_git(const std::string& workdir, const std::string& remote_name,
                                   const std::vector<std::string>& refspecs, const std::vector<PushLease>& leases) {
  std::vector<std::string> args{"push", "--porcelain", "--no-follow-tags", "--recurse-submodules=no", "--no-signed"};
  // The colon stays even when `expected` is empty; without it git would compare with the
  // remote-tracking ref instead of requiring that the ref be absent.
  for (const auto& lease : leases) args.push_back(fmt::format("--force-with-lease={}:{}", lease.ref, lease.expected));
  args.emplace_back("--end-of-options");
  args.push_back(remote_name);
  args.insert(args.end(), refspecs.begin(), refspecs.end());
  return git_command_output_with_env(workdir, args, transfer_environment(), GitText::parsed);
}

std::string push_failure_without_refs(const GitOutput& output, std::string_view silent_hook_refusal) {
  const std::string err = text::to_utf8_lossy(output.err);
  // "error: " is left out of the prefixes because git's closing line begins with it and could be
  // returned in place of the hook's words.
  if (auto fatal = first_line_with_prefix(err, {"fatal: "})) return *fatal;
  // git closes a refused push with "error: failed to push some refs to '<url>'": the hook's words are the rest.
  std::string kept;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string_view line = std::string_view(err).substr(start, end - start);
    // Other lines are kept whole and in order, so a hook's message may span several lines.
    if (!line.starts_with("error: failed to push some refs")) {
      kept.append(line);
      kept += '\n';
    }
    start = end + 1;
  }
  std::string message = text::trim(kept);
  if (message.empty()) message = text::trim(text::to_utf8_lossy(output.out));
  return message.empty() ? std::string(silent_hook_refusal) : message;
}

}  // namespace ruvo::git
