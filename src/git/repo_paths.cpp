/*
 * Splits slash-separated paths into typed components and bases each rule on that split: one
 * function refuses paths that leave the work tree or name Git's metadata, another walks the parent
 * directories on disk looking for links, and a third builds the form libgit2 takes. Staging calls
 * them in that order, because the walk and the conversion rely on text that validation has already
 * normalised. Only the walk touches the file system.
 */
#include "git/repo_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/core.h>

#include "base/text.hpp"

namespace ruvo::git {
namespace {

constexpr const char* kOutsideWorktree = "Path must stay inside the repository worktree";

enum class Kind { root, current, parent, normal };

// The name is a view into the path given to components(), so that text must outlive the component.
struct Component {
  Kind kind;
  std::string_view name;
};

// Components as the platform's path parser reads them: repeated and trailing separators add nothing, and a "."
// survives only as the very first component.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  if (!path.empty() && path.front() == '/') out.push_back({Kind::root, path.substr(0, 1)});
  size_t start = 0;
  // The bound includes path.size(), so a path ending in "/" takes one more pass with an empty
  // part, which is dropped. "./a//b/" gives current, a, b, while "/./a" gives root, a.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == ".") {
      if (out.empty()) out.push_back({Kind::current, part});
    } else if (part == "..") {
      out.push_back({Kind::parent, part});
    } else if (!part.empty()) {
      out.push_back({Kind::normal, part});
    }
    start = end + 1;
  }
  return out;
}

// Compares the whole name, so ".GIT" matches (it is the same directory where the file system folds
// case) but ".gitignore" does not.
bool is_git_metadata_name(std::string_view name) { return text::iequals_ascii(name, ".git"); }

}  // namespace

GitResult<std::string> validate_repo_relative_path(std::string_view path) {
  if (path.empty()) return std::unexpected(GitError::plain("Repository path must not be empty"));
  // A NUL byte would cut the path short wherever it meets the C interfaces (".git\0x" would become ".git").
  if (path.find('\0') != std::string_view::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  std::string result;
  bool named = false;
  for (const auto& component : components(path)) {
    switch (component.kind) {
      case Kind::root:
      // A ".." is refused wherever it stands, never resolved: "a/../b" fails although it would
      // stay inside.
      case Kind::parent: return std::unexpected(GitError::plain(kOutsideWorktree));
      case Kind::current: break;
      case Kind::normal:
        // Checked for every component, so "sub/.git/config" is refused as well as ".git".
        if (is_git_metadata_name(component.name)) {
          return std::unexpected(GitError::plain("Git metadata paths cannot be changed through file operations"));
        }
        if (named) result += '/';
        result.append(component.name);
        named = true;
        break;
    }
  }
  // Reached with nothing named by paths such as "." or "./", which would otherwise return an empty
  // string meaning the work tree itself.
  if (!named) return std::unexpected(GitError::plain("Repository path must name a file or directory"));
  return result;
}

namespace {

GitResult<void> check_traversal(const std::string& workdir, std::string_view validated_path,
                                std::unordered_set<std::string>* known_directories) {
  if (validated_path.find('\0') != std::string_view::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  const auto parts = components(validated_path);
  if (parts.size() <= 1) return {};
  std::string current = workdir;
  // The last component is the item the operation names; it may itself be a link.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto& component = parts[i];
    if (component.kind == Kind::current) continue;
    if (component.kind != Kind::normal) return std::unexpected(GitError::plain(kOutsideWorktree));
    // Adds a separator only where one is missing: "/w/" and "/w" both lead to "/w/a", then
    // "/w/a/b" for the path "a/b/c".
    if (!current.empty() && current.back() != '/') current += '/';
    current.append(component.name);
    if (known_directories != nullptr && known_directories->contains(current)) continue;
    struct stat info{};
    // lstat reports on a link itself only in the last position and follows earlier ones, so the
    // walk goes from the top down, with each parent examined before its child.
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) return {};  // nothing exists below here yet, so nothing can be traversed
      return std::unexpected(GitError::plain(text::os_error_text(errno)));
    }
    if (S_ISLNK(info.st_mode)) {
      return std::unexpected(GitError::plain("File operations cannot traverse a symlinked directory"));
    }
    if (known_directories != nullptr && S_ISDIR(info.st_mode)) known_directories->insert(current);
  }
  return {};
}

}  // namespace

GitResult<void> ensure_no_symlink_traversal(const std::string& workdir, std::string_view validated_path) {
  return check_traversal(workdir, validated_path, nullptr);
}

GitResult<void> ensure_no_symlink_traversal(const std::string& workdir, std::string_view validated_path,
                                            std::unordered_set<std::string>& known_directories) {
  return check_traversal(workdir, validated_path, &known_directories);
}

// Root, "." and ".." are dropped silently here, so "../a" becomes "a"; this is no substitute for
// validation. Replaced bytes can make the result differ from the name on disk, so stage_one uses
// the validated text for lstat and this form for the index.
std::string to_git_path(std::string_view path) {
  std::string out;
  for (const auto& component : components(path)) {
    if (component.kind != Kind::normal) continue;
    if (!out.empty()) out += '/';
    out += text::to_utf8_lossy(component.name);
  }
  return out;
}

std::string path_display(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  return fmt::format("<non-UTF-8 path: {}>", text::escape_bytes(bytes));
}

}  // namespace ruvo::git
