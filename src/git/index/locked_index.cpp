#include "git/index/locked_index.hpp"

#include <git2.h>

#include <fcntl.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "git/buffers.hpp"
#include "git/handles.hpp"
#include "git/index/index_refresh.hpp"
#include "git/io_error.hpp"
#include "git/racily_clean.hpp"
#include "platform/file_io.hpp"
#include "base/result.hpp"

namespace ruvo::git {
namespace {

// Owns index.lock and the private copy of the index; whatever is left over goes with the object.
class IndexLock {
 public:
  explicit IndexLock(std::string index_path)
      : index_path_(std::move(index_path)), lock_path_(index_path_ + ".lock") {}
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;
  ~IndexLock() {
    if (!private_path_.empty()) {
      ::unlink(private_path_.c_str());
      ::unlink((private_path_ + ".lock").c_str());
    }
    if (locked_) ::unlink(lock_path_.c_str());
  }

  GitResult<void> acquire() {
    const auto deadline = std::chrono::steady_clock::now() + kIndexLockWait;
    auto pause = std::chrono::microseconds(500);
    while (true) {
      auto created = platform::open_file(lock_path_, O_CREAT | O_EXCL | O_WRONLY, 0666);
      if (created) {
        locked_ = true;
        return {};
      }
      if (created.error().value() != EEXIST) return std::unexpected(io_error_to_git_error(created.error()));
      if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(GitError::plain(kIndexLockedSentence));
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
  }

  // A private file holding the index as it is now (the lock keeps it so), with the index file's times: libgit2
  // judges racily clean entries by the time of the file it read, and its writer smudges those that changed. None
  // when there is no index yet. It is a second link to the index file where the file system allows one (libgit2
  // writes a new file and renames it into place, never into the file it read), else a copy.
  GitResult<const std::string*> copy_index() {
    auto in = platform::open_file(index_path_, O_RDONLY | O_NOFOLLOW);
    if (!in) {
      if (in.error().value() == ENOENT) {
        // libgit2 starts an empty index there, under a name no other copy has.
        auto named = create_private_copy(index_path_, "update", [](const std::string& name) {
          struct stat st {};
          return ::lstat(name.c_str(), &st) == 0 ? EEXIST : 0;
        });
        if (!named) return std::unexpected(copy_failure(named.error()));
        private_path_ = std::move(*named);
        return &private_path_;
      }
      return std::unexpected(io_error_to_git_error(in.error()));
    }
    struct stat original {};
    if (::fstat(in->get(), &original) != 0) return std::unexpected(io_error_to_git_error(errno));
    // Linked through the open descriptor: the very file opened without following a symbolic link.
    const std::string opened = fmt::format("/proc/self/fd/{}", in->get());
    auto linked = create_private_copy(index_path_, "update", [&](const std::string& name) {
      return ::linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    });
    if (linked) {
      private_path_ = std::move(*linked);
      copy_lock_ = lock_private_copy(private_path_);
      index_mtime_ = original.st_mtim;
      return &private_path_;
    }
    auto bytes = platform::read_to_end(in->get());
    if (!bytes) return std::unexpected(io_error_to_git_error(bytes.error()));
    std::optional<platform::UniqueFd> out;
    auto created = create_private_copy(index_path_, "update", [&](const std::string& name) {
      auto file = platform::open_file(name, O_CREAT | O_EXCL | O_WRONLY, 0666);
      if (!file) return file.error().value();
      out = std::move(*file);
      return 0;
    });
    if (!created) return std::unexpected(copy_failure(created.error()));
    private_path_ = std::move(*created);
    copy_lock_ = lock_private_copy(private_path_);
    if (auto error = platform::write_all(out->get(), *bytes)) return std::unexpected(io_error_to_git_error(error));
    const struct timespec times[2] = {original.st_atim, original.st_mtim};
    if (::futimens(out->get(), times) == 0) index_mtime_ = original.st_mtim;
    if (auto error = out->close()) return std::unexpected(io_error_to_git_error(error));
    return &private_path_;
  }

  // The time the copied index file was written, when the copy keeps it.
  const std::optional<struct timespec>& index_mtime() const { return index_mtime_; }

  // The written private copy replaces the index; the lock then goes.
  GitResult<void> commit() {
    if (::rename(private_path_.c_str(), index_path_.c_str()) != 0) {
      return std::unexpected(io_error_to_git_error(errno));
    }
    private_path_.clear();
    ::unlink(lock_path_.c_str());
    locked_ = false;
    return {};
  }

 private:
  std::string index_path_;
  std::string lock_path_;
  std::string private_path_;
  std::optional<struct timespec> index_mtime_;
  platform::UniqueFd copy_lock_;  // keeps other processes' sweeps from the copy while it is in use
  bool locked_ = false;

  GitError copy_failure(int error) const {
    const auto slash = index_path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : index_path_.substr(0, slash);
    return GitError::plain(fmt::format("Could not make a private copy of the index in {}: {}", folder,
                                       io_error_to_git_error(error).message));
  }
};

}  // namespace

GitResult<void> update_index(git_repository* repo, const std::function<GitResult<void>(git_index*)>& change) {
  Buf index_file;
  if (int rc = git_repository_item_path(&index_file, repo, GIT_REPOSITORY_ITEM_INDEX); rc < 0) return failure(rc);
  IndexLock lock{std::string(index_file.view())};
  RUVO_RETURN_IF_ERROR(lock.acquire());
  RUVO_ASSIGN_OR_RETURN(copy, lock.copy_index());
  RUVO_ASSIGN_OR_RETURN(index, acquire(git_index_open, (*copy)->c_str()));
  if (lock.index_mtime()) mark_racily_clean_entries(index->get(), *lock.index_mtime(), git_repository_workdir(repo));
  // Everything inside `change` that asks the repository for its index gets this one; writes go to the private file.
  if (int rc = git_repository_set_index(repo, index->get()); rc < 0) return failure(rc);
  auto changed = change(index->get());
  if (changed) changed = check(git_index_write(index->get()));
  if (changed) changed = lock.commit();
  // Later readers of this repository handle load the index from its own file again.
  git_repository_set_index(repo, nullptr);
  return changed;
}

GitResult<void> while_index_locked(git_repository* repo, const std::function<GitResult<void>()>& inspect) {
  Buf index_file;
  if (int rc = git_repository_item_path(&index_file, repo, GIT_REPOSITORY_ITEM_INDEX); rc < 0) return failure(rc);
  IndexLock lock{std::string(index_file.view())};
  RUVO_RETURN_IF_ERROR(lock.acquire());
  return inspect();
}

}  // namespace ruvo::git
