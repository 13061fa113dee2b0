#pragma once
// RAII owners for libgit2 handles: every handle the engine takes is freed on every path.
#include <git2.h>

#include <memory>
#include <string_view>

namespace ruvo::git {

template <typename T, void (*Free)(T*)>
struct HandleDeleter {
  void operator()(T* handle) const noexcept {
    if (handle != nullptr) Free(handle);
  }
};

template <typename T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, HandleDeleter<T, Free>>;

using RepositoryPtr = Handle<git_repository, git_repository_free>;
using IndexPtr = Handle<git_index, git_index_free>;
using ConfigPtr = Handle<git_config, git_config_free>;
using ReferencePtr = Handle<git_reference, git_reference_free>;
using CommitPtr = Handle<git_commit, git_commit_free>;
using TreePtr = Handle<git_tree, git_tree_free>;
using BlobPtr = Handle<git_blob, git_blob_free>;
using ObjectPtr = Handle<git_object, git_object_free>;
using DiffPtr = Handle<git_diff, git_diff_free>;
using PatchPtr = Handle<git_patch, git_patch_free>;
using StatusListPtr = Handle<git_status_list, git_status_list_free>;
using RemotePtr = Handle<git_remote, git_remote_free>;
using SignaturePtr = Handle<git_signature, git_signature_free>;
using RevwalkPtr = Handle<git_revwalk, git_revwalk_free>;
using TreeEntryPtr = Handle<git_tree_entry, git_tree_entry_free>;
using ConfigIteratorPtr = Handle<git_config_iterator, git_config_iterator_free>;
using BranchIteratorPtr = Handle<git_branch_iterator, git_branch_iterator_free>;
using ReferenceIteratorPtr = Handle<git_reference_iterator, git_reference_iterator_free>;
using TagPtr = Handle<git_tag, git_tag_free>;
using AnnotatedCommitPtr = Handle<git_annotated_commit, git_annotated_commit_free>;
using WorktreePtr = Handle<git_worktree, git_worktree_free>;
using SubmodulePtr = Handle<git_submodule, git_submodule_free>;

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

}  // namespace ruvo::git
