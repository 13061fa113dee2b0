#pragma once
// RAII owners for libgit2 handles, and `acquire`, the one way to call a libgit2 function that creates an object
// through an out-parameter. Every handle the engine takes is freed on every path; no `git_*_free` call appears
// outside this header.
#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <memory>
#include <string_view>
#include <utility>

#include "git/git_error.hpp"

namespace ruvo::git {

// The free function of each owned libgit2 type; a Handle<T> of a type without one does not compile.
inline void free_handle(git_repository* p) { git_repository_free(p); }
inline void free_handle(git_index* p) { git_index_free(p); }
inline void free_handle(git_config* p) { git_config_free(p); }
inline void free_handle(git_config_entry* p) { git_config_entry_free(p); }
inline void free_handle(git_reference* p) { git_reference_free(p); }
inline void free_handle(git_commit* p) { git_commit_free(p); }
inline void free_handle(git_tree* p) { git_tree_free(p); }
inline void free_handle(git_blob* p) { git_blob_free(p); }
inline void free_handle(git_object* p) { git_object_free(p); }
inline void free_handle(git_diff* p) { git_diff_free(p); }
inline void free_handle(git_patch* p) { git_patch_free(p); }
inline void free_handle(git_diff_stats* p) { git_diff_stats_free(p); }
inline void free_handle(git_status_list* p) { git_status_list_free(p); }
inline void free_handle(git_remote* p) { git_remote_free(p); }
inline void free_handle(git_signature* p) { git_signature_free(p); }
inline void free_handle(git_revwalk* p) { git_revwalk_free(p); }
inline void free_handle(git_tree_entry* p) { git_tree_entry_free(p); }
inline void free_handle(git_config_iterator* p) { git_config_iterator_free(p); }
inline void free_handle(git_branch_iterator* p) { git_branch_iterator_free(p); }
inline void free_handle(git_reference_iterator* p) { git_reference_iterator_free(p); }
inline void free_handle(git_tag* p) { git_tag_free(p); }
inline void free_handle(git_annotated_commit* p) { git_annotated_commit_free(p); }
inline void free_handle(git_worktree* p) { git_worktree_free(p); }
inline void free_handle(git_submodule* p) { git_submodule_free(p); }
inline void free_handle(git_refspec* p) { git_refspec_free(p); }
inline void free_handle(git_blame* p) { git_blame_free(p); }

inline void free_handle(git_reflog* p) { git_reflog_free(p); }

inline void free_handle(git_odb* p) { git_odb_free(p); }
inline void free_handle(git_odb_object* p) { git_odb_object_free(p); }
// Bytes that one backend of the object database handed out (its `read`) go back to that backend.
inline void free_backend_data(git_odb_backend* backend, void* data) { git_odb_backend_data_free(backend, data); }

struct HandleDeleter {
  template <typename T>
  void operator()(T* handle) const noexcept {
    if (handle != nullptr) free_handle(handle);
  }
};

template <typename T>
using Handle = std::unique_ptr<T, HandleDeleter>;

using RepositoryPtr = Handle<git_repository>;
using IndexPtr = Handle<git_index>;
using ConfigPtr = Handle<git_config>;
using ConfigEntryPtr = Handle<git_config_entry>;
using ReferencePtr = Handle<git_reference>;
using CommitPtr = Handle<git_commit>;
using TreePtr = Handle<git_tree>;
using BlobPtr = Handle<git_blob>;
using ObjectPtr = Handle<git_object>;
using DiffPtr = Handle<git_diff>;
using PatchPtr = Handle<git_patch>;
using DiffStatsPtr = Handle<git_diff_stats>;
using StatusListPtr = Handle<git_status_list>;
using RemotePtr = Handle<git_remote>;
using SignaturePtr = Handle<git_signature>;
using RevwalkPtr = Handle<git_revwalk>;
using TreeEntryPtr = Handle<git_tree_entry>;
using ConfigIteratorPtr = Handle<git_config_iterator>;
using BranchIteratorPtr = Handle<git_branch_iterator>;
using ReferenceIteratorPtr = Handle<git_reference_iterator>;
using TagPtr = Handle<git_tag>;
using AnnotatedCommitPtr = Handle<git_annotated_commit>;
using WorktreePtr = Handle<git_worktree>;
using SubmodulePtr = Handle<git_submodule>;
using RefspecPtr = Handle<git_refspec>;
using BlamePtr = Handle<git_blame>;

using ReflogPtr = Handle<git_reflog>;

using OdbPtr = Handle<git_odb>;
using OdbObjectPtr = Handle<git_odb_object>;

// Calls a libgit2 function whose first parameter receives a new object, e.g.
//   auto index = acquire(git_repository_index, repo);            // GitResult<IndexPtr>
//   auto commit = acquire(git_commit_lookup, repo, &id);          // GitResult<CommitPtr>
// and answers the owning handle, or the error read right after the failing call.
template <typename T, typename... Params, typename... Args>
GitResult<Handle<T>> acquire(int (*create)(T**, Params...), Args&&... args) {
  T* raw = nullptr;
  const int rc = create(&raw, std::forward<Args>(args)...);
  Handle<T> owned(raw);  // whatever libgit2 handed out is ours, even next to a failure
  if (rc < 0) return failure(rc);
  return owned;
}

// Like acquire, for lookups where a missing object is an expected answer: `missing_code` (GIT_ENOTFOUND,
// GIT_EUNBORNBRANCH, GIT_ITEROVER ...) yields a null handle and clears libgit2's error; other failures are errors.
template <typename T, typename... Params, typename... Args>
GitResult<Handle<T>> acquire_unless(int missing_code, int (*create)(T**, Params...), Args&&... args) {
  T* raw = nullptr;
  const int rc = create(&raw, std::forward<Args>(args)...);
  Handle<T> owned(raw);
  if (rc == missing_code) {
    git_error_clear();
    return Handle<T>();
  }
  if (rc < 0) return failure(rc);
  return owned;
}

// A git_buf that is disposed of when it goes out of scope.
struct Buf {
  git_buf buf = GIT_BUF_INIT;
  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { git_buf_dispose(&buf); }
  git_buf* operator&() { return &buf; }
  std::string_view view() const { return buf.ptr ? std::string_view(buf.ptr, buf.size) : std::string_view(); }
};

// A libgit2 string list (remote names, rename problems) that is disposed of when it goes out of scope.
struct StrArray {
  git_strarray array{nullptr, 0};
  StrArray() = default;
  StrArray(const StrArray&) = delete;
  StrArray& operator=(const StrArray&) = delete;
  ~StrArray() { git_strarray_dispose(&array); }
  git_strarray* operator&() { return &array; }
  size_t size() const { return array.count; }
  const char* operator[](size_t i) const { return array.strings[i]; }
};

}  // namespace ruvo::git
