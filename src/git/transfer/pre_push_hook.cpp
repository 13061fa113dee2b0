/*
 * Runs the pre-push hook for a push made through libgit2, by way of `git hook run`, and turns a
 * refusal into the error that stops the push. The installed git's version picks the path: a recent
 * one gets the ref updates in a temporary file that becomes the hook's standard input, while an
 * older one is only asked where the hook would be, and a hook found there refuses the push. The
 * version is asked for on each call with updates, as nothing is kept between calls.
 */
#include "git/transfer/pre_push_hook.hpp"

#include <git2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <unicode/uchar.h>

#include "git/git_runner.hpp"
#include "platform/url_redaction.hpp"
#include "platform/file_io.hpp"
#include "platform/unique_fd.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::git {
namespace {

// The hook's standard input: a private file (owner read and write only, created exclusively) that is removed when
// this object goes, whatever happened in between.
class HookInputFile {
 public:
  static ruvo::Result<HookInputFile, std::error_code> create() {
    // TMPDIR as the system names it; a folder that is not there is a failure to report, not a reason to write elsewhere.
    const char* configured = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both mean /tmp.
    const std::filesystem::path folder = configured != nullptr && *configured != '\0' ? configured : "/tmp";
    std::string name = (folder / "ruvo-pre-push-XXXXXX").string();
    // mkostemp replaces the X's in place, so afterwards `name` holds the real path. The descriptor
    // is closed on exec because git is given the file by path and needs no inherited copy.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return HookInputFile(platform::UniqueFd(fd), std::move(name));
  }
  // Emptying the source's path matters: its destructor would otherwise unlink the file that the
  // new object now owns.
  HookInputFile(HookInputFile&& other) noexcept : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
  HookInputFile& operator=(HookInputFile&&) = delete;
  ~HookInputFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  HookInputFile(platform::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  platform::UniqueFd fd_;
  std::string path_;
};

std::string error_text(std::error_code error) { return text::os_error_text(error.value()); }

bool is_zero(const git_oid& id) { return git_oid_is_zero(&id) != 0; }

std::string hex(const git_oid& id) {
  char buffer[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buffer, sizeof buffer, &id);
  return buffer;
}

// An unsigned 32-bit decimal number as the usual integer syntax writes it (a leading "+" accepted).
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // from_chars accepts no plus sign, so one is removed here; a second one still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits within range: "43rc" and "4294967296" both give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  // There is at least one part, even for empty text, and neighbouring separators give empty parts:
  // "2..1" becomes "2", "" and "1".
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// The items of `text` between runs of Unicode white space.
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> items;
  std::string current;
  text::for_each_code_point(text, [&](int32_t c, std::string_view character) {
    // A negative code point is never looked up as white space; its bytes stay in the current item.
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      if (!current.empty()) items.push_back(std::exchange(current, {}));
    } else {
      current.append(character);
    }
  });
  if (!current.empty()) items.push_back(std::move(current));
  return items;
}

// Whether the installed git can feed a hook its input (2.43 or newer), from `git --version`.
GitResult<bool> git_supports_hook_input(const std::string& workdir) {
  RUVO_ASSIGN_OR_RETURN(output, git_command_output(workdir, {"--version"}, std::nullopt, GitText::parsed));
  if (!output->success()) return std::unexpected(GitError::plain("Could not determine the installed Git version"));
  const auto items = split_white_space(text::to_utf8_lossy(output->out));
  // "git version 2.43.0" has its number as the third word, and later words are ignored. With fewer
  // words the version is empty, which fails as unparsable below instead of passing for an old git.
  const std::string_view version = items.size() >= 3 ? std::string_view(items[2]) : std::string_view();
  const auto parts = split(version, '.');
  std::optional<std::uint32_t> major;
  std::optional<std::uint32_t> minor;
  // Only the first two parts must be numbers, so "2.43.0-rc1" is read as 2 and 43.
  for (size_t i = 0; i < parts.size() && i < 2; ++i) {
    auto number = parse_u32(parts[i]);
    if (!number) return std::unexpected(GitError::plain("Could not parse the installed Git version"));
    (i == 0 ? major : minor) = number;
  }
  // Numbers are compared, not text, so 2.9 is older than 2.43. A version without a minor part
  // counts as too old.
  return major && minor && (*major > 2 || (*major == 2 && *minor >= 43));
}

// With a git too old to pass the updates on: a hook file is a refusal, no hook lets the push go on.
GitResult<void> refuse_if_hook_present(const std::string& workdir) {
  // Git is asked for the path because core.hooksPath or a linked worktree can move it; a relative
  // answer is resolved against the working directory.
  RUVO_ASSIGN_OR_RETURN(hook, run_git(workdir, {"rev-parse", "--git-path", "hooks/pre-push"}, GitText::parsed));
  const std::filesystem::path path = hook->starts_with('/') ? std::filesystem::path(*hook)
                                                            : std::filesystem::path(workdir) / *hook;
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts as a hook. A path that cannot
  // be examined counts as no hook.
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    return std::unexpected(GitError::plain(kPrePushHookNeedsNewerGit));
  }
  return {};
}

// Git's pre-push input: "<local ref> <local id> <remote ref> <remote id>" per update.
GitResult<std::string> hook_input(std::span<const git_push_update* const> updates) {
  std::string input;
  for (const git_push_update* update : updates) {
    const std::string_view destination = update->dst_refname != nullptr ? update->dst_refname : "";
    const std::string_view source = update->src_refname != nullptr ? update->src_refname : "";
    // In libgit2's update, `dst` is the id the remote ref will get and `src` the one it has now. A
    // zero `dst` is therefore a deletion, and the hook's local id is taken from `dst`, its remote
    // id from `src`.
    const bool deletion = is_zero(update->dst);
    if (!text::is_valid_utf8(destination)) {
      return std::unexpected(GitError::plain("Pre-push hook cannot represent a non-UTF-8 remote ref"));
    }
    // A deletion's source name is not checked, since "(delete)" is written in its place.
    if (!deletion && !text::is_valid_utf8(source)) {
      return std::unexpected(GitError::plain("Pre-push hook cannot represent a non-UTF-8 local ref"));
    }
    input += fmt::format("{} {} {} {}\n", deletion ? std::string_view("(delete)") : source, hex(update->dst),
                         destination, hex(update->src));
  }
  return input;
}

GitResult<void> run_hook(const std::string& workdir, const std::string& remote_name, const std::string& push_url,
                         std::span<const git_push_update* const> updates) {
  // This object must live until the hook has finished, because git opens the file by its path.
  // Each early return below also removes the file through the destructor.
  auto file = HookInputFile::create();
  if (!file) return std::unexpected(GitError::plain(fmt::format("Could not prepare pre-push hook input: {}", error_text(file.error()))));
  RUVO_ASSIGN_OR_RETURN(input, hook_input(updates));
  if (auto written = platform::write_all(file->fd(), *input)) {
    return std::unexpected(GitError::plain(fmt::format("Could not write pre-push hook input: {}", error_text(written))));
  }
  if (::fsync(file->fd()) != 0) {
    return std::unexpected(GitError::plain(
        fmt::format("Could not flush pre-push hook input: {}", error_text(std::error_code(errno, std::generic_category())))));
  }
  // A missing hook counts as success through --ignore-missing. The arguments after "--" go to the
  // hook itself: the remote's name, then the push address unmasked.
  RUVO_ASSIGN_OR_RETURN(output, git_command_output(workdir, {"hook", "run", "--ignore-missing",
                                                              fmt::format("--to-stdin={}", file->path()), "pre-push",
                                                              "--", remote_name, push_url}));
  if (output->success()) return {};
  std::string message = text::trim(text::to_utf8_lossy(output->err));
  if (message.empty()) message = text::trim(text::to_utf8_lossy(output->out));
  // The hook was given the full address and may print it, so it is masked before the text becomes
  // an error.
  message = platform::redact_url_in_text(message, push_url);
  return std::unexpected(GitError::plain(message.empty() ? std::string(kPrePushHookRejected) : std::move(message)));
}

}  // namespace

GitResult<void> run_pre_push_hook(const std::string& workdir, const std::string& remote_name,
                                  const std::string& push_url, std::span<const git_push_update* const> updates) {
  // With nothing to update, git is not started at all, not even for its version.
  if (updates.empty()) return {};
  RUVO_ASSIGN_OR_RETURN(supported, git_supports_hook_input(workdir));
  if (!*supported) return refuse_if_hook_present(workdir);
  return run_hook(workdir, remote_name, push_url, updates);
}

}  // namespace ruvo::git
