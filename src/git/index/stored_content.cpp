#include "git/index/stored_content.hpp"

#include <git2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/core.h>

#include "git/buffers.hpp"
#include "git/handles.hpp"
#include "git/libgit2_setup.hpp"
#include "git/record_files.hpp"
#include "platform/file_io.hpp"
#include "base/result.hpp"

namespace ruvo::git {
namespace {

// Names of every attribute a content filter reads: libgit2's end-of-line filter (text, eol, crlf), ident, the
// filter drivers (filter), and git's working-tree-encoding. A source merely mentioning one of these words anywhere
// (a pattern, a comment, a macro) counts, which errs on the side of libgit2's own lookup.
bool mentions_filter_attribute(std::string_view content) {
  for (const std::string_view word : {"text", "eol", "crlf", "ident", "filter", "encoding"}) {
    if (content.find(word) != std::string_view::npos) return true;
  }
  return false;
}

enum class Source { absent, plain, converting };

Source judge(const ruvo::Result<std::string, std::error_code>& content) {
  if (content) return mentions_filter_attribute(*content) ? Source::converting : Source::plain;
  const int error = content.error().value();
  // git ignores an attribute file over its size limit.
  return error == ENOENT || error == ENOTDIR || error == EFBIG ? Source::absent : Source::converting;
}

// An attribute file outside the work tree, as libgit2 reads it (symbolic links followed).
Source outside_file(const std::string& path) {
  if (path.empty()) return Source::absent;
  return judge(platform::read_record_file(path, kPatternFileLimit));
}

// A folder's .gitattributes in the work tree: anything but a regular file (a link, a folder) counts as converting;
// one over git's size limit is ignored, as git ignores it, unread.
Source worktree_file(int workdir_fd, const std::string& relative) {
  struct stat st;
  if (::fstatat(workdir_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Source::absent : Source::converting;
  }
  if (!S_ISREG(st.st_mode)) return Source::converting;
  const int fd = ::openat(workdir_fd, relative.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Source::converting;
  const platform::UniqueFd owned(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Source::converting;
  if (static_cast<std::uint64_t>(st.st_size) > kPatternFileLimit) return Source::absent;
  const auto content = platform::read_exactly(fd, static_cast<std::size_t>(st.st_size));
  if (!content) return Source::converting;
  return mentions_filter_attribute(*content) ? Source::converting : Source::plain;
}

// A .gitattributes blob of the index: whether it names a filter's attribute, none when it cannot be read. One over
// git's size limit is ignored as git ignores it, and never read whole.
std::optional<bool> blob_mentions_filter_attribute(git_repository* repo, const git_oid& id) {
  auto odb = acquire(git_repository_odb, repo);
  if (!odb) return std::nullopt;
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, odb->get(), &id) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  if (size > kPatternFileLimit) return false;
  auto blob = acquire(git_blob_lookup, repo, &id);
  if (!blob) {
    git_error_clear();
    return std::nullopt;
  }
  const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob->get()));
  return mentions_filter_attribute(std::string_view(bytes, static_cast<std::size_t>(git_blob_rawsize(blob->get()))));
}

// The attribute files of libgit2's search paths: each one that exists must name no filter attribute.
bool search_paths_plain() {
  const auto files = search_path_attribute_files();
  if (!files) return false;
  for (const auto& file : *files) {
    if (outside_file(file) == Source::converting) return false;
  }
  return true;
}

bool config_plain(git_repository* repo) {
  auto config = acquire(git_repository_config_snapshot, repo);
  if (!config) return false;
  int autocrlf = 0;
  const int found = git_config_get_bool(&autocrlf, config->get(), "core.autocrlf");
  if (found == GIT_ENOTFOUND) {
    git_error_clear();
  } else if (found < 0 || autocrlf != 0) {
    git_error_clear();
    return false;  // true, input, or a value libgit2 reads its own way
  }
  Buf attributes_file;
  const int named = git_config_get_path(&attributes_file.buf, config->get(), "core.attributesfile");
  if (named == GIT_ENOTFOUND) {
    git_error_clear();
    return true;
  }
  if (named < 0) {
    git_error_clear();
    return false;
  }
  return outside_file(std::string(attributes_file.view())) != Source::converting;
}

bool repository_files_plain(git_repository* repo) {
  Buf info;
  if (git_repository_item_path(&info.buf, repo, GIT_REPOSITORY_ITEM_INFO) < 0) {
    git_error_clear();
    return false;
  }
  std::string path(info.view());
  if (!path.empty() && path.back() != '/') path += '/';
  return outside_file(path + "attributes") != Source::converting;
}

bool is_attributes_name(std::string_view name) {
  return name == ".gitattributes" || name.ends_with("/.gitattributes");
}

// The .gitattributes files of the index (libgit2 reads them when the work tree has none) and of every folder of
// the work tree that holds an entry, up to the top.
bool tree_files_plain(git_repository* repo, const IndexFileFacts& facts, const std::string& workdir) {
  for (const auto& entry : facts.entries) {
    if (!is_attributes_name(facts.name(entry))) continue;
    if (blob_mentions_filter_attribute(repo, entry.id).value_or(true)) return false;
  }
  auto opened = platform::open_file(workdir, O_RDONLY | O_DIRECTORY);
  if (!opened) return false;
  const int workdir_fd = opened->get();
  if (worktree_file(workdir_fd, ".gitattributes") == Source::converting) return false;
  std::unordered_set<std::string_view> seen;
  std::string_view previous;
  std::string relative;
  for (const auto& entry : facts.entries) {
    const std::string_view name = facts.name(entry);
    const std::size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) continue;
    std::string_view folder = name.substr(0, slash);
    if (folder == previous) continue;  // entries are sorted: the folders of one run are checked once
    previous = folder;
    // The folder and its parents, up to one already checked.
    while (!folder.empty() && seen.insert(folder).second) {
      relative.assign(folder);
      relative += "/.gitattributes";
      if (worktree_file(workdir_fd, relative) == Source::converting) return false;
      const std::size_t up = folder.rfind('/');
      folder = up == std::string_view::npos ? std::string_view() : folder.substr(0, up);
    }
  }
  return true;
}

}  // namespace

bool content_stored_as_is(git_repository* repo, const IndexFileFacts& facts, const std::string& workdir) {
  return config_plain(repo) && search_paths_plain() && repository_files_plain(repo) &&
         tree_files_plain(repo, facts, workdir);
}

FilterFreeFolders::FilterFreeFolders(git_repository* repo, git_index* index, const std::string& workdir)
    : repo_(repo), index_(index) {
  auto opened = platform::open_file(workdir, O_RDONLY | O_DIRECTORY);
  if (!opened) return;
  workdir_ = std::move(*opened);
  outside_plain_ = config_plain(repo) && search_paths_plain() && repository_files_plain(repo);
}

bool FilterFreeFolders::plain(const std::string& folder) {
  if (!outside_plain_) return false;
  if (auto found = folders_.find(folder); found != folders_.end()) return found->second;
  bool result = false;
  if (folder.empty()) {
    result = own_file_plain(folder);
  } else {
    const std::size_t up = folder.rfind('/');
    result = plain(up == std::string::npos ? std::string() : folder.substr(0, up)) && own_file_plain(folder);
  }
  folders_.emplace(folder, result);
  return result;
}

// The folder's own .gitattributes: the work tree's file, and the index's entries of that name at every stage
// (libgit2 reads the index's when the work tree has none).
bool FilterFreeFolders::own_file_plain(const std::string& folder) {
  const std::string relative = folder.empty() ? std::string(".gitattributes") : folder + "/.gitattributes";
  if (worktree_file(workdir_.get(), relative) == Source::converting) return false;
  for (int stage = 0; stage <= 3; ++stage) {
    const git_index_entry* entry = git_index_get_bypath(index_, relative.c_str(), stage);
    if (entry == nullptr) {
      git_error_clear();
      continue;
    }
    if (blob_mentions_filter_attribute(repo_, entry->id).value_or(true)) return false;
  }
  return true;
}

bool hash_file_as_is(int dir_fd, const char* path, const struct stat& seen, std::string& buffer, git_oid& id,
                     struct stat& after) {
  if (!S_ISREG(seen.st_mode)) return false;
  const auto size = static_cast<std::size_t>(seen.st_size);
  // Large files are hashed by libgit2 a piece at a time (raw, no filters), so that one of them does not leave a
  // buffer of its size behind.
  constexpr std::size_t kBufferAtMost = 4u << 20;
  // Non-blocking, so that a file replaced by a FIFO since `seen` is not waited for.
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const platform::UniqueFd owned(fd);
  if (size > kBufferAtMost) {
    // libgit2 reads the file opened here (by its name it could open a FIFO put there meanwhile).
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    if (git_odb_hashfile(&id, fmt::format("/proc/self/fd/{}", fd).c_str(), GIT_OBJECT_BLOB) < 0) {
      git_error_clear();
      return false;
    }
    return ::fstat(fd, &after) == 0;
  }
  // Exactly the size seen: a file that grew or shrank since differs in its stat data, which the caller compares
  // again, so reading on to the end would change nothing.
  if (buffer.size() < size) buffer.resize(size);
  std::size_t used = 0;
  while (used < size) {
    const ssize_t got = ::read(fd, buffer.data() + used, size - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    used += static_cast<std::size_t>(got);
  }
  if (git_odb_hash(&id, buffer.data(), size, GIT_OBJECT_BLOB) < 0) {
    git_error_clear();
    return false;
  }
  // The file that was read, not the name looked up again: a name replaced meanwhile shows another inode.
  return ::fstat(fd, &after) == 0;
}

}  // namespace ruvo::git
