#include "files/beneath_root.hpp"
#include "base/result.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>

namespace ruvo::files {
namespace {

constexpr int kMostLinks = 40;  // as the kernel allows

// The non-empty components other than ".", in order.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out.emplace_back(part);
    at = end + 1;
  }
  return out;
}

ruvo::Result<platform::UniqueFd, int> duplicate(int fd) {
  platform::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return std::unexpected(errno);
  return copy;
}

// The target of the link opened (O_PATH, not followed) as `fd`.
ruvo::Result<std::string, int> link_target(int fd) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
  if (n < 0) return std::unexpected(errno);
  if (static_cast<size_t>(n) >= target.size()) return std::unexpected(ENAMETOOLONG);
  target.resize(static_cast<size_t>(n));
  return target;
}

}  // namespace

ruvo::Result<OpenRoot, int> open_root(const std::string& root) {
  if (root.empty() || root.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(root.c_str(), nullptr), &std::free);
  if (!canonical) return std::unexpected(errno);
  platform::UniqueFd fd(::open(canonical.get(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  return OpenRoot{canonical.get(), std::move(fd)};
}

ruvo::Result<platform::UniqueFd, int> open_at(int parent, const std::string& name, int flags, mode_t mode) {
  if (name.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  platform::UniqueFd fd(::openat(parent, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(errno);
  return fd;
}

std::optional<std::string> relative_below(const std::string& root, const std::string& path) {
  if (path.empty() || path.front() != '/') return path;
  const auto parts = split(path);
  const auto prefix = split(root);
  if (prefix.size() > parts.size()) return std::nullopt;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (parts[i] != prefix[i]) return std::nullopt;
  }
  std::string out;
  for (size_t i = prefix.size(); i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

ruvo::Result<Resolved, int> resolve_beneath(const OpenRoot& root, std::string_view relative, bool follow_last) {
  if (relative.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  if (!relative.empty() && relative.front() == '/') return std::unexpected(EXDEV);
  // The folders entered so far, each held open: ".." steps back to the one before instead of asking the file
  // system, so a folder moved elsewhere meanwhile cannot take the walk with it.
  std::vector<platform::UniqueFd> folders;
  std::vector<std::string> names;
  RUVO_ASSIGN_OR_RETURN(start, duplicate(root.fd.get()));
  folders.push_back(std::move(*start));

  const auto initial = split(relative);
  std::deque<std::string> pending(initial.begin(), initial.end());
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      if (names.empty()) return std::unexpected(EXDEV);
      folders.pop_back();
      names.pop_back();
      continue;
    }
    const bool last = pending.empty();
    auto opened = open_at(folders.back().get(), part, O_PATH);
    if (!opened) {
      if (last && opened.error() == ENOENT) {
        // A missing last component: the caller may create it in the folder reached.
        Resolved out{std::move(folders.back()), part, std::move(names)};
        out.components.push_back(std::move(part));
        return out;
      }
      return std::unexpected(opened.error());
    }
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0) return std::unexpected(errno);
    if (S_ISLNK(info.st_mode) && (!last || follow_last)) {
      if (++links > kMostLinks) return std::unexpected(ELOOP);
      RUVO_ASSIGN_OR_RETURN(target, link_target(opened->get()));
      if (!target->empty() && target->front() == '/') {
        // An absolute target counts only when it lies below the root; the walk starts again from there.
        auto below = relative_below(root.path, *target);
        if (!below) return std::unexpected(EXDEV);
        folders.resize(1);
        names.clear();
        *target = *below;
      }
      const auto parts = split(*target);
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    if (last) {
      Resolved out{std::move(folders.back()), part, std::move(names)};
      out.components.push_back(std::move(part));
      return out;
    }
    if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
    folders.push_back(std::move(*opened));
    names.push_back(std::move(part));
  }
  // The root itself, or a folder reached through ".." or a link: named by its own descriptor.
  Resolved out{std::move(folders.back()), "", std::move(names)};
  return out;
}

}  // namespace ruvo::files
