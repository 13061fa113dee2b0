#include "git/ref_files.hpp"

#include <git2.h>

#include <git2/sys/refdb_backend.h>
#include <git2/sys/repository.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace ruvo::git {
namespace {

// libgit2's file database of references, and the two folders it reads them from. The file database stays in a
// database of its own: its iterators find it through the database they belong to.
struct GuardedRefdb : git_refdb_backend {
  RefdbPtr inner_db;
  git_refdb_backend* inner = nullptr;  // owned by inner_db
  std::string git_dir;     // the work tree's own Git directory, ending in "/"
  std::string common_dir;  // the one it shares with its linked worktrees (the same folder outside one)
};

// A listing of the file database's, handed out through the guarded one.
struct GuardedIterator : git_reference_iterator {
  git_reference_iterator* inner = nullptr;
};

GuardedIterator& guarded(git_reference_iterator* iterator) { return *static_cast<GuardedIterator*>(iterator); }

int guarded_next(git_reference** out, git_reference_iterator* iterator) {
  auto& listing = guarded(iterator);
  return listing.inner->next(out, listing.inner);
}

int guarded_next_name(const char** out, git_reference_iterator* iterator) {
  auto& listing = guarded(iterator);
  return listing.inner->next_name(out, listing.inner);
}

void guarded_iterator_free(git_reference_iterator* iterator) {
  auto* listing = &guarded(iterator);
  listing->inner->free(listing->inner);
  delete listing;
}

GuardedRefdb& guarded(git_refdb_backend* backend) { return *static_cast<GuardedRefdb*>(backend); }

// The last refusal of this thread, for a caller that tells it from libgit2's own errors.
thread_local std::optional<std::string> last_ref_refusal;

// The refusal, as libgit2's error of this thread for whoever called libgit2; without a class it displays alone.
int refuse_special(std::string_view name) {
  last_ref_refusal = fmt::format("{} is not a regular file", name);
  git_error_set_str(GIT_ERROR_NONE, last_ref_refusal->c_str());
  return -1;
}

// Neither a regular file nor a folder, links followed as libgit2 and git follow them.
bool is_special(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

// `name` (relative to a Git directory) in the work tree's Git directory and in the common one: libgit2 reads
// per-worktree names from the first, the others from the second.
int check_file(const GuardedRefdb& db, std::string_view name) {
  std::string path;
  for (const std::string* folder : {&db.git_dir, &db.common_dir}) {
    if (folder == &db.common_dir && db.common_dir == db.git_dir) break;
    path.assign(*folder).append(name);
    if (is_special(path)) return refuse_special(name);
  }
  return 0;
}

// What a read of the reference `name` may open: its loose file, else the packed references.
int check_reference(const GuardedRefdb& db, std::string_view name) {
  if (int rc = check_file(db, name); rc < 0) return rc;
  return check_file(db, "packed-refs");
}

// The reflog of `name`, which a change of the reference appends to (a FIFO would hold the writer).
int check_log(const GuardedRefdb& db, std::string_view name) { return check_file(db, fmt::format("logs/{}", name)); }

// Every file below `folder` (relative to `top`, ending in "/"), which a listing reads: the folders themselves are
// entered, links are followed to what they name but never walked into.
int check_below(const std::string& top, const std::string& folder) {
  std::vector<std::string> pending{folder};
  std::string entry_path;
  while (!pending.empty()) {
    const std::string current = std::move(pending.back());
    pending.pop_back();
    const int fd = ::open((top + current).c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;  // gone, or no folder: libgit2 lists nothing there either
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      continue;
    }
    int refused = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      // libgit2 lists no lock file (".lock" at the end of the name), nor anything below one.
      if (name == "." || name == ".." || name.ends_with(".lock")) continue;
      entry_path.assign(current).append(name);
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat info{};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK : DT_FIFO;
      }
      if (type == DT_DIR) {
        pending.push_back(entry_path + "/");
      } else if (type == DT_LNK) {
        if (is_special(top + entry_path)) refused = refuse_special(entry_path);
      } else if (type != DT_REG) {
        refused = refuse_special(entry_path);
      }
      if (refused < 0) break;
    }
    ::closedir(dir);
    if (refused < 0) return refused;
  }
  return 0;
}

// The folder a listing by `glob` reads ("refs/heads/" for "refs/heads/*"), relative to a Git directory.
std::string listed_folder(const char* glob) {
  const std::string_view pattern = glob != nullptr ? glob : "";
  const std::string_view literal = pattern.substr(0, pattern.find_first_of("*?[\\"));
  const std::size_t slash = literal.rfind('/');
  if (slash == std::string_view::npos || !literal.starts_with("refs/")) return "refs/";
  return std::string(literal.substr(0, slash + 1));
}

int check_listing(const GuardedRefdb& db, const char* glob) {
  if (int rc = check_file(db, "packed-refs"); rc < 0) return rc;
  const std::string folder = listed_folder(glob);
  if (int rc = check_below(db.git_dir, folder); rc < 0) return rc;
  if (db.common_dir == db.git_dir) return 0;
  return check_below(db.common_dir, folder);
}

int guarded_exists(int* exists, git_refdb_backend* backend, const char* name) {
  auto& db = guarded(backend);
  if (int rc = check_reference(db, name); rc < 0) return rc;
  return db.inner->exists(exists, db.inner, name);
}

int guarded_lookup(git_reference** out, git_refdb_backend* backend, const char* name) {
  auto& db = guarded(backend);
  if (int rc = check_reference(db, name); rc < 0) return rc;
  return db.inner->lookup(out, db.inner, name);
}

int guarded_iterator(git_reference_iterator** out, git_refdb_backend* backend, const char* glob) {
  auto& db = guarded(backend);
  if (int rc = check_listing(db, glob); rc < 0) return rc;
  auto listing = std::make_unique<GuardedIterator>();
  if (int rc = db.inner->iterator(&listing->inner, db.inner, glob); rc < 0) return rc;
  listing->inner->db = db.inner_db.get();  // as libgit2 sets it for an iterator of that database
  listing->next = guarded_next;
  listing->next_name = guarded_next_name;
  listing->free = guarded_iterator_free;
  *out = listing.release();
  return 0;
}

// Whether HEAD is `name` or names it: a change of it is then logged in HEAD's reflog too.
bool head_names(GuardedRefdb& db, std::string_view name) {
  if (name == "HEAD") return true;
  if (is_special(db.git_dir + "HEAD")) return false;  // refused where it is read
  git_reference* raw = nullptr;
  const int rc = db.inner->lookup(&raw, db.inner, "HEAD");
  const ReferencePtr head(raw);
  if (rc < 0) {
    clear_libgit2_error();
    return false;
  }
  const char* target = git_reference_symbolic_target(head.get());
  return target != nullptr && name == target;
}

// A change of `name` reads its old value and appends to its reflog, and to HEAD's when HEAD names it.
int check_change(GuardedRefdb& db, std::string_view name) {
  if (int rc = check_reference(db, name); rc < 0) return rc;
  if (int rc = check_log(db, name); rc < 0) return rc;
  return head_names(db, name) ? check_log(db, "HEAD") : 0;
}

int guarded_write(git_refdb_backend* backend, const git_reference* ref, int force, const git_signature* who,
                  const char* message, const git_oid* old, const char* old_target) {
  auto& db = guarded(backend);
  if (int rc = check_change(db, git_reference_name(ref)); rc < 0) return rc;
  return db.inner->write(db.inner, ref, force, who, message, old, old_target);
}

int guarded_rename(git_reference** out, git_refdb_backend* backend, const char* old_name, const char* new_name,
                   int force, const git_signature* who, const char* message) {
  auto& db = guarded(backend);
  if (int rc = check_change(db, old_name); rc < 0) return rc;
  if (int rc = check_change(db, new_name); rc < 0) return rc;
  return db.inner->rename(out, db.inner, old_name, new_name, force, who, message);
}

int guarded_del(git_refdb_backend* backend, const char* name, const git_oid* old_id, const char* old_target) {
  auto& db = guarded(backend);
  if (int rc = check_reference(db, name); rc < 0) return rc;
  return db.inner->del(db.inner, name, old_id, old_target);
}

int guarded_compress(git_refdb_backend* backend) {
  auto& db = guarded(backend);
  if (int rc = check_listing(db, nullptr); rc < 0) return rc;
  return db.inner->compress(db.inner);
}

int guarded_has_log(git_refdb_backend* backend, const char* name) {
  auto& db = guarded(backend);
  return db.inner->has_log(db.inner, name);
}

int guarded_ensure_log(git_refdb_backend* backend, const char* name) {
  auto& db = guarded(backend);
  if (int rc = check_log(db, name); rc < 0) return rc;
  return db.inner->ensure_log(db.inner, name);
}

int guarded_reflog_read(git_reflog** out, git_refdb_backend* backend, const char* name) {
  auto& db = guarded(backend);
  if (int rc = check_log(db, name); rc < 0) return rc;
  return db.inner->reflog_read(out, db.inner, name);
}

int guarded_reflog_write(git_refdb_backend* backend, git_reflog* reflog) {
  auto& db = guarded(backend);
  return db.inner->reflog_write(db.inner, reflog);
}

int guarded_reflog_rename(git_refdb_backend* backend, const char* old_name, const char* new_name) {
  auto& db = guarded(backend);
  return db.inner->reflog_rename(db.inner, old_name, new_name);
}

int guarded_reflog_delete(git_refdb_backend* backend, const char* name) {
  auto& db = guarded(backend);
  return db.inner->reflog_delete(db.inner, name);
}

int guarded_lock(void** payload, git_refdb_backend* backend, const char* name) {
  auto& db = guarded(backend);
  if (int rc = check_reference(db, name); rc < 0) return rc;
  return db.inner->lock(payload, db.inner, name);
}

int guarded_unlock(git_refdb_backend* backend, void* payload, int success, int update_reflog, const git_reference* ref,
                   const git_signature* who, const char* message) {
  auto& db = guarded(backend);
  if (success && update_reflog && ref != nullptr) {
    if (int rc = check_change(db, git_reference_name(ref)); rc < 0) {
      // The lock is still let go of, without the change.
      (void)db.inner->unlock(db.inner, payload, 0, 0, ref, who, message);
      return rc;
    }
  }
  return db.inner->unlock(db.inner, payload, success, update_reflog, ref, who, message);
}

void guarded_free(git_refdb_backend* backend) { delete &guarded(backend); }

std::string folder_of(const char* path) {
  std::string folder = path != nullptr ? path : "";
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

GitResult<void> guard_ref_files(git_repository* repo) {
  auto db = std::make_unique<GuardedRefdb>();
  if (int rc = git_refdb_init_backend(db.get(), GIT_REFDB_BACKEND_VERSION); rc < 0) return failure(rc);
  RUVO_ASSIGN_OR_RETURN(inner_db, acquire(git_refdb_new, repo));
  db->inner_db = std::move(*inner_db);
  if (int rc = git_refdb_backend_fs(&db->inner, repo); rc < 0) return failure(rc);
  if (int rc = git_refdb_set_backend(db->inner_db.get(), db->inner); rc < 0) {
    db->inner->free(db->inner);
    return failure(rc);
  }
  db->git_dir = folder_of(git_repository_path(repo));
  db->common_dir = folder_of(git_repository_commondir(repo));
  db->exists = guarded_exists;
  db->lookup = guarded_lookup;
  db->iterator = guarded_iterator;
  db->write = guarded_write;
  db->rename = guarded_rename;
  db->del = guarded_del;
  if (db->inner->compress != nullptr) db->compress = guarded_compress;
  db->has_log = guarded_has_log;
  db->ensure_log = guarded_ensure_log;
  db->free = guarded_free;
  db->reflog_read = guarded_reflog_read;
  db->reflog_write = guarded_reflog_write;
  db->reflog_rename = guarded_reflog_rename;
  db->reflog_delete = guarded_reflog_delete;
  if (db->inner->lock != nullptr && db->inner->unlock != nullptr) {
    db->lock = guarded_lock;
    db->unlock = guarded_unlock;
  }
  RUVO_ASSIGN_OR_RETURN(refdb, acquire(git_refdb_new, repo));
  if (int rc = git_refdb_set_backend(refdb->get(), db.get()); rc < 0) return failure(rc);
  db.release();  // the database owns it now
  return check(git_repository_set_refdb(repo, refdb->get()));
}

GitResult<void> check_ref_files_git_reads(git_repository* repo) {
  last_ref_refusal.reset();
  git_oid id;
  if (git_reference_name_to_id(&id, repo, "HEAD") == 0) return {};
  clear_libgit2_error();  // an unborn branch, or what git itself will answer for
  if (!last_ref_refusal) return {};
  return refuse(*std::exchange(last_ref_refusal, std::nullopt));
}

}  // namespace ruvo::git
