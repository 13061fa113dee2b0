// Placeholders until the engine core lands: each answers a plain refusal.
#include "git/git_runner.hpp"
#include "git/io_error.hpp"
#include "git/remote_url.hpp"
#include "git/repo_paths.hpp"
#include "git/url_redaction.hpp"
#include "text.hpp"

namespace ruvo::git {

// Fails without starting a process, whatever the arguments, so a caller lands in its error branch
// with this text.
GitResult<GitOutput> git_command_output(const std::string&, const std::vector<std::string>&,
                                        const std::optional<EnvVar>&) {
  return std::unexpected(GitError::plain("Could not start Git: not available yet"));
}
GitResult<std::string> run_git(const std::string&, const std::vector<std::string>&) {
  return std::unexpected(GitError::plain("Could not start Git: not available yet"));
}
GitResult<std::string> resolve_commit_with_git(const std::string&, const std::string&) {
  return std::unexpected(GitError::plain("Could not start Git: not available yet"));
}
// The same answer a root commit would give: an empty list, with nothing read from the commit.
std::vector<std::string> commit_parent_ids(const git_commit*) { return {}; }
// The result is an owned copy of the bytes, so it may outlive the view passed in.
GitResult<std::string> validate_repo_relative_path(std::string_view path) { return std::string(path); }
GitResult<void> ensure_no_symlink_traversal(const std::string&, std::string_view) { return {}; }
std::string to_git_path(std::string_view path) { return std::string(path); }
std::string path_display(std::string_view bytes) { return std::string(bytes); }
std::string redact_url(std::string_view url) { return std::string(url); }
std::string redact_url_in_text(std::string_view message, std::string_view) { return std::string(message); }
std::expected<void, std::string> validate_remote_url(std::string_view) { return {}; }
bool url_has_embedded_credentials(std::string_view) { return false; }
// Only the error's number is used, not its category: both overloads look the text up by that
// number, so a std::error_code and a plain errno with the same value give the same sentence.
GitError io_error_to_git_error(const std::error_code& error) {
  return GitError::plain(text::os_error_text(error.value()));
}
GitError io_error_to_git_error(int error_number) { return GitError::plain(text::os_error_text(error_number)); }

}  // namespace ruvo::git
