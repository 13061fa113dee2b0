#pragma once
// RAII owners for libgit2 handles, and `acquire`, the one way to call a libgit2 function that creates an object
// through an out-parameter. Every handle the engine takes is freed on every path; no `git_*_free` call appears
// outside handles.cpp.
//
// libgit2's types are declared here by name (the handles' structs, and git_oid for ids passed by reference), so that a
// header which only passes handles or pointers around does not parse all of <git2.h>; a file that calls libgit2
// includes <git2.h> itself.
#include <memory>
#include <utility>

#include "git/git_error.hpp"

struct git_annotated_commit;
struct git_blame;
struct git_blob;
struct git_branch_iterator;
struct git_commit;
struct git_config;
struct git_config_entry;
struct git_config_iterator;
struct git_diff;
struct git_diff_stats;
struct git_index;
struct git_object;
struct git_odb;
struct git_odb_backend;
struct git_odb_object;
struct git_oid;
struct git_patch;
struct git_reference;
struct git_reference_iterator;
struct git_refdb;
struct git_reflog;
struct git_refspec;
struct git_remote;
struct git_repository;
struct git_revwalk;
struct git_signature;
struct git_status_list;
struct git_submodule;
struct git_tag;
struct git_tree;
struct git_tree_entry;
struct git_worktree;

namespace ruvo::git {

// The free function of each owned libgit2 type; a Handle<T> of a type without one does not compile.
void free_handle(git_repository* p);
void free_handle(git_index* p);
void free_handle(git_config* p);
void free_handle(git_config_entry* p);
void free_handle(git_reference* p);
void free_handle(git_commit* p);
void free_handle(git_tree* p);
void free_handle(git_blob* p);
void free_handle(git_object* p);
void free_handle(git_diff* p);
void free_handle(git_patch* p);
void free_handle(git_diff_stats* p);
void free_handle(git_status_list* p);
void free_handle(git_remote* p);
void free_handle(git_signature* p);
void free_handle(git_revwalk* p);
void free_handle(git_tree_entry* p);
void free_handle(git_config_iterator* p);
void free_handle(git_branch_iterator* p);
void free_handle(git_reference_iterator* p);
void free_handle(git_tag* p);
void free_handle(git_annotated_commit* p);
void free_handle(git_worktree* p);
void free_handle(git_submodule* p);
void free_handle(git_refspec* p);
void free_handle(git_blame* p);
void free_handle(git_reflog* p);
void free_handle(git_refdb* p);
void free_handle(git_odb* p);
void free_handle(git_odb_object* p);
// A backend not (or not yet) handed to an object database, which would free it.
void free_handle(git_odb_backend* p);
// Bytes that one backend of the object database handed out (its `read`) go back to that backend.
void free_backend_data(git_odb_backend* backend, void* data);
// Forgets libgit2's last error of this thread (a missing object that is an expected answer).
void clear_libgit2_error();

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
using RefdbPtr = Handle<git_refdb>;

using OdbPtr = Handle<git_odb>;
using OdbObjectPtr = Handle<git_odb_object>;
using OdbBackendPtr = Handle<git_odb_backend>;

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
    clear_libgit2_error();
    return Handle<T>();
  }
  if (rc < 0) return failure(rc);
  return owned;
}

}  // namespace ruvo::git
