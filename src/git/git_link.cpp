#include "git/git_link.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include <fmt/core.h>

#include "git/io_error.hpp"
#include "platform/file_io.hpp"

namespace ruvo::git {
namespace {

std::string joined(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return folder.back() == '/' ? folder + std::string(name) : folder + "/" + std::string(name);
}

// What git asks of a Git directory before it takes it: HEAD, and an object and a reference folder, which a linked
// worktree's directory has in the common directory its "commondir" file names.
bool looks_like_git_directory(const std::string& directory) {
  struct stat info{};
  if (::stat(joined(directory, "HEAD").c_str(), &info) != 0) return false;
  if (::stat(joined(directory, "commondir").c_str(), &info) == 0 && S_ISREG(info.st_mode)) return true;
  return ::stat(joined(directory, "objects").c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::stat(joined(directory, "refs").c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The file's path as git names it in its sentences: absolute.
std::string shown(const std::string& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

// The Git directory a `.git` file's text names ("gitdir: <path>", a relative path resolved against `folder`), or the
// sentence git refuses the file with (`path`: the file).
GitResult<std::string> link_target(const std::string& folder, const std::string& path, std::string_view text) {
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!text.starts_with(kPrefix)) {
    return std::unexpected(GitError::plain(fmt::format("invalid gitfile format: {}", shown(path))));
  }
  text.remove_prefix(kPrefix.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return std::unexpected(GitError::plain(fmt::format("no path in gitfile: {}", shown(path))));
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(GitError::plain(fmt::format("invalid gitfile format: {}", shown(path))));
  }
  std::string directory(text);
  if (directory.front() != '/') directory = joined(folder, directory);
  return directory;
}

GitResult<void> check_link_file(const std::string& path) {
  struct stat info{};
  // libgit2 reads only regular files here.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  if (static_cast<std::uintmax_t>(info.st_size) <= kGitLinkFileLimit) return {};
  return std::unexpected(GitError::plain(fmt::format("too large to be a Git link file: '{}'", shown(path))));
}

}  // namespace

GitResult<void> check_git_directory_links(const std::string& directory) {
  RUVO_RETURN_IF_ERROR(check_link_file(joined(directory, "gitdir")));
  return check_link_file(joined(directory, "commondir"));
}

GitResult<void> check_registered_worktrees(const std::string& common) {
  const std::string folder = joined(common, "worktrees");
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return {};
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) return {};
    const std::string registration = entries->path().string();
    for (const char* name : {"gitdir", "commondir", "locked"}) {
      RUVO_RETURN_IF_ERROR(check_link_file(joined(registration, name)));
    }
  }
  return {};
}


GitResult<std::optional<std::string>> read_git_link(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  const std::string path = joined(folder, ".git");
  struct stat info{};
  // git follows a link here, and anything but a regular file is not a .git file to it.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::optional<std::string>();
  if (static_cast<std::uintmax_t>(info.st_size) > kGitLinkFileLimit) {
    return std::unexpected(GitError::plain(fmt::format("too large to be a .git file: '{}'", shown(path))));
  }
  auto content = platform::read_record_file(path, kGitLinkFileLimit);
  if (!content) {
    const int error = content.error().value();
    if (error == ENOENT || error == ENOTDIR || error == EINVAL) return std::optional<std::string>();
    if (error == EFBIG) {
      return std::unexpected(GitError::plain(fmt::format("too large to be a .git file: '{}'", shown(path))));
    }
    return std::unexpected(io_error_to_git_error(error));
  }
  RUVO_ASSIGN_OR_RETURN(directory, link_target(folder, path, *content));
  if (!looks_like_git_directory(*directory)) {
    return std::unexpected(GitError::plain(fmt::format("not a git repository: {}", *directory)));
  }
  RUVO_RETURN_IF_ERROR(check_git_directory_links(*directory));
  return std::optional<std::string>(std::move(*directory));
}

GitResult<void> check_submodule_links(const std::string& workdir, const std::string& path) {
  const std::string folder = joined(workdir, path);
  const std::string link = joined(folder, ".git");
  struct stat info{};
  if (::stat(link.c_str(), &info) != 0) return {};
  // An older submodule keeps its Git directory in the work tree.
  if (S_ISDIR(info.st_mode)) return check_git_directory_links(link);
  if (!S_ISREG(info.st_mode)) return {};
  const auto too_large = [&] {
    return std::unexpected(GitError::plain(fmt::format("too large to be a .git file: '{}'", joined(path, ".git"))));
  };
  if (static_cast<std::uintmax_t>(info.st_size) > kGitLinkFileLimit) return too_large();
  auto content = platform::read_record_file(link, kGitLinkFileLimit);
  if (!content) {
    if (content.error().value() == EFBIG) return too_large();
    return {};  // libgit2 answers for a file it cannot read
  }
  auto directory = link_target(folder, link, *content);
  if (!directory) return {};  // nor is a file that does not name a directory ours to refuse
  return check_git_directory_links(*directory);
}

GitResult<void> check_git_links_above(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(path, error);
  if (error) return {};  // libgit2 answers for a path it cannot resolve
  folder = folder.lexically_normal();
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  while (true) {
    const std::string name = folder.string();
    struct stat info{};
    if (::stat(joined(name, ".git").c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) return check_git_directory_links(joined(name, ".git"));
      RUVO_ASSIGN_OR_RETURN(linked, read_git_link(name));
      if (*linked) return {};
    }
    if (!folder.has_relative_path()) return {};
    folder = folder.parent_path();
  }
}

}  // namespace ruvo::git
