/*
 * Wraps the libgit2 calls for the index, status, HEAD, references, configuration and raw objects
 * in owning handles and GitResult errors. The longest path is the status list: it reads the index
 * through current_index, checks submodule links against that index, sets up guards for ignore
 * files and only then lets libgit2 walk the work tree. That order matters, because the later steps
 * rely on the index and the folder set from the first. Where absence is a normal answer, as with
 * an unborn HEAD, the result is an empty handle and not an error.
 */
#include "git/repo_objects.hpp"

#include <git2.h>

#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>

#include <optional>
#include <vector>

#include <fmt/core.h>

#include "git/buffers.hpp"
#include "git/git_link.hpp"
#include "git/libgit2_setup.hpp"
#include "git/racily_clean.hpp"
#include "git/pattern_files.hpp"
#include "base/result.hpp"

namespace ruvo::git {
namespace {

// git_object_peel and git_reference_peel hand back a git_object; the requested type makes the cast safe.
template <typename T>
Handle<T> as(ObjectPtr object) {
  // release() gives up ownership before the typed handle takes it, so the object is freed once.
  return Handle<T>(reinterpret_cast<T*>(object.release()));
}

template <typename T>
GitResult<Handle<T>> peeled(GitResult<ObjectPtr> object) {
  if (!object) return std::unexpected(std::move(object.error()));
  return as<T>(std::move(*object));
}

}  // namespace

// libgit2 keeps one index per repository and returns a counted reference to it, so callers share
// its in-memory state.
GitResult<IndexPtr> open_index(git_repository* repo) { return acquire(git_repository_index, repo); }

// Tries up to four times and returns the error of the last try. indexed_folders may be null and is
// filled only on success.
GitResult<IndexPtr> current_index(git_repository* repo, std::unordered_set<std::string>* indexed_folders) {
  constexpr int kAttempts = 4;
  GitError last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto index = open_index(repo);  // loads the file anew after a failure let go of the index below
    // The time of the file the read loads (anew when the file changed): its stat data, the same before and after.
    const char* file = index ? git_index_path(index->get()) : nullptr;
    struct stat before{};
    const bool stated = file != nullptr && ::stat(file, &before) == 0;
    const int rc = index ? git_index_read(index->get(), 0) : -1;
    if (rc == 0) {
      // Git calls an entry racily clean when its file is not older than the index, since a later
      // edit of equal size could leave the same stat data. Without a confirmed index time, marking
      // is skipped.
      if (const auto read_at = stated ? mtime_if_unchanged(file, before) : std::nullopt) {
        mark_racily_clean_entries(index->get(), *read_at, git_repository_workdir(repo));
      }
      // The status lists and diffs that read this index walk the work tree's folders.
      auto folders = guard_pattern_files_of_index(repo, index->get());
      if (indexed_folders != nullptr) *indexed_folders = std::move(folders);
      return std::move(*index);
    }
    // The error is captured before the next libgit2 call can replace the thread's last message.
    last = index ? GitError::from_libgit2(rc) : std::move(index.error());
    // A failed read keeps what it parsed before the fault, and the checksum of the read before it, so a later
    // read would take the file as unchanged: the repository lets go of that index.
    (void)git_repository_set_index(repo, nullptr);
  }
  return std::unexpected(std::move(last));
}

namespace {

bool within_literal_paths(std::string_view path, const git_strarray* literal_paths) {
  if (literal_paths == nullptr || literal_paths->count == 0) return true;
  for (std::size_t i = 0; i < literal_paths->count; ++i) {
    std::string_view prefix(literal_paths->strings[i]);
    while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
    // The slash test keeps matches on folder borders: "src/" is trimmed to "src" and covers "src"
    // and "src/a.c", but not "src2/a.c".
    if (path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace

GitResult<void> check_submodule_git_links(git_repository* repo, git_index* index, const git_strarray* literal_paths) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr || index == nullptr) return {};
  const std::size_t count = git_index_entrycount(index);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (entry == nullptr || entry->mode != GIT_FILEMODE_COMMIT) continue;
    if (!within_literal_paths(entry->path, literal_paths)) continue;
    auto checked = check_submodule_links(workdir, entry->path);
    if (checked) continue;
    // The registration is consulted only after a failed check: a submodule set to ignore
    // everything is passed over, and the first other failure ends the scan.
    git_submodule* found = nullptr;
    if (git_submodule_lookup(&found, repo, entry->path) == 0) {
      const SubmodulePtr submodule(found);
      if (git_submodule_ignore(submodule.get()) == GIT_SUBMODULE_IGNORE_ALL) continue;
    } else {
      git_error_clear();  // a gitlink without a registration is still looked into
    }
    return std::unexpected(std::move(checked.error()));
  }
  return {};
}

// The index is read just for its folder set; a bare repository has no work tree and gives an empty
// optional.
GitResult<std::optional<PatternFileSearch>> untracked_pattern_search(git_repository* repo) {
  std::unordered_set<std::string> indexed;
  RUVO_ASSIGN_OR_RETURN(index, current_index(repo, &indexed));
  std::optional<PatternFileSearch> search;
  if (const char* workdir = git_repository_workdir(repo)) search.emplace(workdir, std::move(indexed));
  return search;
}

GitResult<StatusListPtr> status_list_of_current_index(git_repository* repo, git_status_options options) {
  std::unordered_set<std::string> indexed;
  auto index = current_index(repo, &indexed);
  if (!index) return std::unexpected(std::move(index.error()));
  // Only literal paths can narrow the link check. A pattern such as "*.c" cannot be compared as a
  // folder prefix, so the whole index is checked then.
  const bool literal = (options.flags & GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH) != 0 && options.pathspec.count > 0;
  RUVO_RETURN_IF_ERROR(check_submodule_git_links(repo, index->get(), literal ? &options.pathspec : nullptr));
  // A reload by libgit2 itself could replace the entries that current_index has just marked and
  // checked.
  options.flags |= GIT_STATUS_OPT_NO_REFRESH;
  // libgit2 reads the .gitignore of each untracked or ignored folder it walks into, which no index entry names.
  std::optional<PatternFileSearch> walked_patterns;
  const char* workdir = git_repository_workdir(repo);
  if (workdir != nullptr && (options.flags & (GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_INCLUDE_IGNORED)) != 0) {
    if (literal) {
      // The walk to each path enters the folders above it too.
      std::vector<std::string> paths(options.pathspec.strings, options.pathspec.strings + options.pathspec.count);
      for (const auto& path : paths) guard_pattern_files_above(workdir, path, indexed);
      walked_patterns.emplace(workdir, std::move(paths));
    } else {
      walked_patterns.emplace(workdir, std::move(indexed));
    }
  }
  // The work tree is walked inside this call, so walked_patterns has to stay alive until it
  // returns.
  return acquire(git_status_list_new, repo, &options);
}

// Opens the database on first use. A failed open leaves odb_ empty, so the next call tries again;
// the returned pointer stays owned by this object.
GitResult<git_odb*> LazyOdb::get() {
  if (!odb_) {
    RUVO_ASSIGN_OR_RETURN(odb, acquire(git_repository_odb, repo_));
    odb_ = std::move(*odb);
  }
  return odb_.get();
}

GitResult<ReferencePtr> head_reference(git_repository* repo) {
  return acquire_unless(GIT_EUNBORNBRANCH, git_repository_head, repo);
}

GitResult<TreePtr> head_tree(git_repository* repo) {
  RUVO_ASSIGN_OR_RETURN(head, head_reference(repo));
  // A branch without commits gives an empty tree handle, which callers must test before use.
  if (!*head) return TreePtr();
  return peel_to_tree(head->get());
}

GitResult<CommitPtr> peel_to_commit(git_reference* reference) {
  return peeled<git_commit>(acquire(git_reference_peel, reference, GIT_OBJECT_COMMIT));
}

GitResult<CommitPtr> peel_to_commit(git_object* object) {
  return peeled<git_commit>(acquire(git_object_peel, object, GIT_OBJECT_COMMIT));
}

// Peeling goes through annotated tags and the commit to reach its tree.
GitResult<TreePtr> peel_to_tree(git_reference* reference) {
  return peeled<git_tree>(acquire(git_reference_peel, reference, GIT_OBJECT_TREE));
}

GitResult<TreePtr> peel_to_tree(git_object* object) {
  return peeled<git_tree>(acquire(git_object_peel, object, GIT_OBJECT_TREE));
}

GitResult<TreePtr> commit_tree(git_commit* commit) { return acquire(git_commit_tree, commit); }

GitResult<ConfigEntryPtr> config_entry(git_config* config, const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  return acquire_unless(GIT_ENOTFOUND, git_config_get_entry, config, name.c_str());
}

bool has_conflict_entry(git_index* index, const std::string& git_path) {
  // Stage 0 is the merged entry; 1 to 3 are base, ours and theirs. One is enough, as a side that
  // deleted the file has none.
  for (int stage = 1; stage <= 3; ++stage) {
    if (git_index_get_bypath(index, git_path.c_str(), stage) != nullptr) return true;
  }
  return false;
}

std::string oid_hex(const git_oid& id) {
  // git_oid_tostr cuts its output to fit, so without the extra byte for the NUL the last digit
  // would be lost.
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, &id);
  return hex;
}

GitResult<void> init_repository(const std::string& path) {
  ensure_libgit2_initialised();
  if (path.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  git_repository_init_options options;
  if (int rc = git_repository_init_options_init(&options, GIT_REPOSITORY_INIT_OPTIONS_VERSION); rc < 0) {
    return failure(rc);
  }
  // Set after the defaults are filled in, which would overwrite it. MKPATH creates missing parent
  // folders, and an existing repository is reinitialised, not refused.
  options.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
  RUVO_ASSIGN_OR_RETURN(created, acquire(git_repository_init_ext, path.c_str(), &options));
  return {};
}

// Unlike config_entry, this turns every failure into "no value", so callers cannot tell an unset
// key from an unreadable one.
std::optional<std::string> config_string(git_config* config, const std::string& key) {
  Buf value;
  if (git_config_get_string_buf(&value, config, key.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return std::string(value.view());
}

GitResult<void> for_each_reference(git_repository* repo, const char* glob,
                                   const std::function<void(git_reference*)>& visit) {
  RUVO_ASSIGN_OR_RETURN(iterator, glob == nullptr ? acquire(git_reference_iterator_new, repo)
                                                  : acquire(git_reference_iterator_glob_new, repo, glob));
  for (;;) {
    git_reference* raw = nullptr;
    const int rc = git_reference_next(&raw, iterator->get());
    // The handle frees the reference at the end of each turn, so visit must not keep the pointer.
    ReferencePtr ref(raw);
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) {
      git_error_clear();
      continue;
    }
    visit(ref.get());
  }
  git_error_clear();
  return {};
}

RawObject::~RawObject() {
  // A set backend means data is a buffer that backend allocated; otherwise the bytes belong to
  // `cached`, which frees them itself.
  if (backend != nullptr) free_backend_data(backend, const_cast<char*>(data.data()));
}

// Asks the backends directly, then falls back to git_odb_read. Pass a fresh `out`, since a buffer
// it already holds is not freed first, and keep the odb alive longer than `out`, whose destructor
// uses the backend.
GitResult<void> read_raw(git_odb* odb, const git_oid& id, RawObject& out) {
  const size_t backends = git_odb_num_backends(odb);
  for (size_t i = 0; i < backends; ++i) {
    git_odb_backend* backend = nullptr;
    if (git_odb_get_backend(&backend, odb, i) < 0 || backend == nullptr || backend->read == nullptr) {
      git_error_clear();
      continue;
    }
    void* data = nullptr;
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    const int rc = backend->read(&data, &size, &type, backend, &id);
    if (rc == 0) {
      out.data = std::string_view(static_cast<const char*>(data), size);
      out.type = type;
      out.backend = backend;
      return {};
    }
    git_error_clear();
    // A miss moves on to the next backend; another error ends the loop, and git_odb_read below
    // gives the final result.
    if (rc != GIT_ENOTFOUND && rc != GIT_PASSTHROUGH) break;
  }
  RUVO_ASSIGN_OR_RETURN(object, acquire(git_odb_read, odb, &id));
  out.data = std::string_view(static_cast<const char*>(git_odb_object_data(object->get())),
                              git_odb_object_size(object->get()));
  out.type = git_odb_object_type(object->get());
  // Moving the handle does not move the bytes, so data stays valid, and backend stays null.
  out.cached = std::move(*object);
  return {};
}

}  // namespace ruvo::git
