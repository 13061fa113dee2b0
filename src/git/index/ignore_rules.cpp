/*
 * Appends one untracked path to the work tree's top-level .gitignore, and separately answers
 * whether a path is ignored. For an addition, the path is validated, compared with what is on disk
 * and looked up in libgit2's status list; it is then escaped into a literal pattern, anchored at
 * the root and appended unless that line is already there. Every check comes before the single
 * write, so a refusal leaves the file as it was. IgnoreRules keeps one repository handle open for
 * repeated queries and writes nothing.
 */
#include "git/index/ignore_rules.hpp"

#include <git2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/io_error.hpp"
#include "git/pattern_files.hpp"
#include "git/repo_objects.hpp"
#include "git/record_files.hpp"
#include "git/repo_paths.hpp"
#include "platform/file_io.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

// These characters are escaped wherever they stand, although "!" and "#" have a meaning only at
// the start of a pattern; a backslash before an ordinary character still matches that character.
bool is_pattern_special(char c) {
  switch (c) {
    case '!':
    case '#':
    case '*':
    case '?':
    case '[':
    case '\\':
    case ']':
      return true;
    default:
      return false;
  }
}

// Reads the whole file; a missing file reads as empty text.
GitResult<std::string> read_ignore_file(const std::string& path) {
  // O_NOFOLLOW also covers a link put in place after the caller's lstat.
  RUVO_ASSIGN_OR_RETURN(content, read_record(path, kPatternFileLimit, ".gitignore", O_NOFOLLOW));
  if (!*content) return std::string();
  if (!text::is_valid_utf8(**content)) return std::unexpected(GitError::plain("stream did not contain valid UTF-8"));
  return std::move(**content);
}

// The top-level ignore file's text (empty when there is none); it must be a regular file, never followed as a link.
GitResult<std::string> read_regular_ignore_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOENT falls through on purpose: the read below turns a missing file into empty text.
    if (errno != ENOENT) return std::unexpected(io_error_to_git_error(errno));
  } else if (!S_ISREG(st.st_mode)) {
    return std::unexpected(GitError::plain("Repository .gitignore must be a regular file, not a symlink or directory"));
  }
  return read_ignore_file(path);
}

// Anchored at the work-tree root; a final "/" matches directories only.
std::string ignore_line(const std::string& pattern, bool is_directory) {
  // The directory "build" gives "/build/" and the file "notes.txt" gives "/notes.txt"; without the
  // leading slash, a bare name would match at every depth.
  return fmt::format("/{}{}", pattern, is_directory ? "/" : "");
}

// True when the index holds the file, or anything below the directory (an unreadable index counts as tracked).
bool is_tracked(git_repository* repo, const std::string& git_path, bool is_directory) {
  auto index = open_index(repo);
  if (!index) return true;
  if (is_directory) {
    size_t position = 0;
    // The added slash keeps "src" from matching an entry such as "src2/a.c".
    const bool found = git_index_find_prefix(&position, index->get(), (git_path + "/").c_str()) == 0;
    // A prefix that isn't found is a normal answer here, so its error must not linger for a later
    // failure to report.
    git_error_clear();
    return found;
  }
  // A conflicted path has no stage-0 entry, so the first lookup alone would call it untracked.
  return git_index_get_bypath(index->get(), git_path.c_str(), 0) != nullptr ||
         has_conflict_entry(index->get(), git_path);
}

// Compares whole lines, with carriage returns at their end dropped, so "/build/" is found in a
// CRLF file too. The match is textual: an equivalent but differently written pattern doesn't
// count.
bool has_line(std::string_view content, std::string_view line) {
  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view candidate = content.substr(start, end - start);
    while (!candidate.empty() && candidate.back() == '\r') candidate.remove_suffix(1);
    if (candidate == line) return true;
    if (end == content.size()) break;
    start = end + 1;
  }
  return false;
}

GitResult<void> append_line(const std::string& path, const std::string& existing, const std::string& line) {
  // O_NOFOLLOW: the file was checked to be no link, and a link swapped in meanwhile must not be written through.
  auto fd = platform::open_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0666);
  if (!fd) return std::unexpected(io_error_to_git_error(fd.error()));
  std::string out;
  // Without this, adding "/build/" to a file ending in "*.o" would produce the single pattern
  // "*.o/build/".
  if (!existing.empty() && existing.back() != '\n') out += '\n';
  out += line;
  out += '\n';
  if (auto error = platform::write_all(fd->get(), out)) return std::unexpected(io_error_to_git_error(error));
  // Closed explicitly because an error reported only at close would otherwise be lost.
  if (auto error = fd->close()) return std::unexpected(io_error_to_git_error(error));
  return {};
}

}  // namespace

GitResult<std::string> gitignore_pattern(std::string_view path) {
  // The explicit length is needed: the set starts with a NUL, and as a plain C string it would be
  // empty.
  if (path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return std::unexpected(GitError::plain("Paths containing line breaks cannot be represented in .gitignore"));
  }
  // Git drops unescaped spaces at the end of a pattern. For "a b  " this index stops at 3, so the
  // inner space stays plain and the last two are escaped.
  size_t trailing_start = path.size();
  while (trailing_start > 0 && path[trailing_start - 1] == ' ') --trailing_start;

  std::string pattern;
  pattern.reserve(path.size() + 8);
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (is_pattern_special(c) || (c == ' ' && i >= trailing_start)) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

bool is_untracked_path(git_status_list* statuses, std::string_view git_path, std::string_view prefix,
                       bool is_directory) {
  const size_t count = git_status_list_entrycount(statuses);
  for (size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(statuses, i);
    // Ignored and unchanged tracked paths lack this flag, so they never count as untracked.
    if (entry == nullptr || (entry->status & GIT_STATUS_WT_NEW) == 0) continue;
    const git_diff_delta* delta = entry->head_to_index != nullptr ? entry->head_to_index : entry->index_to_workdir;
    if (delta == nullptr || delta->old_file.path == nullptr) continue;
    const std::string_view path = delta->old_file.path;
    if (!text::is_valid_utf8(path)) continue;
    if (path == git_path) return true;
    // The status list names the files below a directory, so one untracked entry under it is
    // enough. An empty directory has none and is refused by the caller.
    if (is_directory && path.starts_with(prefix)) return true;
  }
  return false;
}

GitResult<void> ignore_untracked_path(const std::string& repo_path, std::string_view path, bool is_directory) {
  RUVO_ASSIGN_OR_RETURN(validated, validate_repo_relative_path(path));
  const std::string git_path = to_git_path(*validated);
  // Only the root file has exactly this length; "sub/.gitignore" passes. Case is disregarded
  // because some file systems treat ".GITIGNORE" as the same file.
  if (git_path.size() == 10 && text::iequals_ascii(git_path, ".gitignore")) {
    return std::unexpected(GitError::plain("The repository .gitignore cannot be added to its own ignore rules"));
  }

  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  const char* raw_workdir = git_repository_workdir(repo->get());
  if (raw_workdir == nullptr) return std::unexpected(GitError::plain("Cannot edit ignore rules in a bare repository"));
  const std::string workdir = raw_workdir;
  RUVO_RETURN_IF_ERROR(ensure_no_symlink_traversal(workdir, *validated));

  // The entry must still be what the page saw: a directory, or a file (a link counts as a file).
  struct stat st {};
  const std::string full = workdir + *validated;
  // lstat describes a link itself, not its target, which the two checks below depend on.
  if (::lstat(full.c_str(), &st) != 0) return std::unexpected(io_error_to_git_error(errno));
  if (S_ISLNK(st.st_mode) && is_directory) {
    return std::unexpected(GitError::plain("Cannot ignore a directory through a symbolic link"));
  }
  if (is_directory != static_cast<bool>(S_ISDIR(st.st_mode))) {
    return std::unexpected(GitError::plain("The selected path changed; refresh the changes list and retry"));
  }

  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  // Recursion lists single files instead of one collapsed directory entry, and disabled matching
  // keeps a name like "[a]" from acting as a glob.
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                  GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
  char* pathspec = const_cast<char*>(git_path.c_str());
  options.pathspec = {&pathspec, 1};
  RUVO_ASSIGN_OR_RETURN(statuses, status_list_of_current_index(repo->get(), options));
  const bool untracked = is_untracked_path(statuses->get(), git_path, git_path + "/", is_directory);

  // A failed pattern is reported only once the path proves untracked; otherwise the refusal below
  // takes precedence.
  auto pattern = gitignore_pattern(git_path);
  const std::string ignore_file = workdir + ".gitignore";
  if (!untracked) {
    // Asking twice for the same path finds it ignored by the line the first request wrote: that request has
    // already been served, so it succeeds without writing. Tracked paths and everything else are refused.
    if (pattern && !is_tracked(repo->get(), git_path, is_directory)) {
      auto existing = read_regular_ignore_file(ignore_file);
      if (existing && has_line(*existing, ignore_line(*pattern, is_directory))) return {};
    }
    return std::unexpected(GitError::plain("Only untracked, non-ignored paths can be added to .gitignore"));
  }
  if (!pattern) return std::unexpected(pattern.error());
  const std::string line = ignore_line(*pattern, is_directory);

  // This text serves both the duplicate check and the choice of a leading newline in the append.
  RUVO_ASSIGN_OR_RETURN(existing, read_regular_ignore_file(ignore_file));
  if (has_line(*existing, line)) return {};
  return append_line(ignore_file, *existing, line);
}

GitResult<IgnoreRules> IgnoreRules::open(const std::string& worktree) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
  return IgnoreRules(std::move(*repo));
}

GitResult<bool> IgnoreRules::is_ignored(const std::string& relative_path) const {
  // libgit2 reads the .gitignore of every folder on the way down to the path.
  if (const char* workdir = git_repository_workdir(repo_.get())) {
    // Must run before the query, since libgit2 opens those files itself. A bare repository has no
    // work tree to guard.
    guard_pattern_files_above(workdir, relative_path, guarded_folders_);
  }
  int ignored = 0;
  // Only the ignore rules are consulted, so a tracked path that matches one is reported as ignored
  // too.
  if (int rc = git_status_should_ignore(&ignored, repo_.get(), relative_path.c_str()); rc < 0) return failure(rc);
  return ignored != 0;
}

}  // namespace ruvo::git
