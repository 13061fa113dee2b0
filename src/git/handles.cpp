// The free functions behind the handles of handles.hpp: the one place that releases libgit2 objects.
#include "git/handles.hpp"

#include <git2.h>
#include <git2/sys/odb_backend.h>

namespace ruvo::git {

// The static type picks the overload: HandleDeleter calls free_handle on a non-null pointer when a
// Handle ends, so no overload here tests for null itself.
void free_handle(git_repository* p) { git_repository_free(p); }
void free_handle(git_index* p) { git_index_free(p); }
void free_handle(git_config* p) { git_config_free(p); }
void free_handle(git_config_entry* p) { git_config_entry_free(p); }
void free_handle(git_reference* p) { git_reference_free(p); }
void free_handle(git_commit* p) { git_commit_free(p); }
void free_handle(git_tree* p) { git_tree_free(p); }
void free_handle(git_blob* p) { git_blob_free(p); }
// Takes an object of whatever kind held under the generic type, such as the blob that
// read_blamed_version looks up by path and reads through a cast.
void free_handle(git_object* p) { git_object_free(p); }
void free_handle(git_diff* p) { git_diff_free(p); }
void free_handle(git_patch* p) { git_patch_free(p); }
void free_handle(git_diff_stats* p) { git_diff_stats_free(p); }
void free_handle(git_status_list* p) { git_status_list_free(p); }
void free_handle(git_remote* p) { git_remote_free(p); }
// Only for signatures the caller owns. The one git_commit_author returns belongs to its commit,
// which is why author_record keeps it as a plain pointer.
void free_handle(git_signature* p) { git_signature_free(p); }
void free_handle(git_revwalk* p) { git_revwalk_free(p); }
void free_handle(git_tree_entry* p) { git_tree_entry_free(p); }
void free_handle(git_config_iterator* p) { git_config_iterator_free(p); }
void free_handle(git_branch_iterator* p) { git_branch_iterator_free(p); }
void free_handle(git_reference_iterator* p) { git_reference_iterator_free(p); }
void free_handle(git_tag* p) { git_tag_free(p); }
void free_handle(git_annotated_commit* p) { git_annotated_commit_free(p); }
void free_handle(git_worktree* p) { git_worktree_free(p); }
void free_handle(git_submodule* p) { git_submodule_free(p); }
void free_handle(git_refspec* p) { git_refspec_free(p); }
void free_handle(git_blame* p) { git_blame_free(p); }
void free_handle(git_reflog* p) { git_reflog_free(p); }
void free_handle(git_refdb* p) { git_refdb_free(p); }
void free_handle(git_odb* p) { git_odb_free(p); }
void free_handle(git_odb_object* p) { git_odb_object_free(p); }
// The backend carries its own free function in its struct, whose definition comes from
// git2/sys/odb_backend.h. The pointer is dereferenced here, so it must not be null. Once an object
// database has taken the backend, the handle has to be released first, or the backend would be
// freed twice.
void free_handle(git_odb_backend* p) { p->free(p); }

void free_backend_data(git_odb_backend* backend, void* data) { git_odb_backend_data_free(backend, data); }

// acquire_unless calls this after an expected miss, so that the miss's message does not linger as
// the thread's last error.
void clear_libgit2_error() { git_error_clear(); }

}  // namespace ruvo::git
