#include "git/history/commit_info.hpp"

#include "git/git_manager.hpp"
#include "git/git_runner.hpp"
#include "git/handles.hpp"
#include "git/object_id.hpp"
#include "git/repo_objects.hpp"
#include "git/utf8_fields.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {

namespace {

GitResult<CommitPtr> lookup_commit(git_repository* repo, std::string_view commit_hash) {
  RUVO_ASSIGN_OR_RETURN(id, parse_object_id(commit_hash));
  return acquire(git_commit_lookup, repo, &*id);
}

}  // namespace

RUVO_JSON_RECORD(CommitInfo, hash, short_hash, message, author, email, timestamp, parents, branches, tags, is_head)

CommitInfo make_commit_info(const git_commit* commit) {
  CommitInfo info;
  info.hash = oid_hex(*git_commit_id(commit));
  info.short_hash = info.hash.substr(0, 8);
  info.message = utf8_or(git_commit_message(commit), "");
  if (const git_signature* author = git_commit_author(commit); author != nullptr) {
    info.author = utf8_or(author->name, "Unknown");
    info.email = utf8_or(author->email, "");
    info.timestamp = author->when.time;
  } else {
    info.author = "Unknown";
  }
  info.parents = commit_parent_ids(commit);
  return info;
}

GitResult<CommitInfo> show_commit(const std::string& repo_path, std::string_view commit_hash) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(commit, lookup_commit(repo->get(), commit_hash));
  return make_commit_info(commit->get());
}

GitResult<std::string> read_file_at_commit(const std::string& repo_path, std::string_view commit_hash,
                                           const std::string& git_path) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(commit, lookup_commit(repo->get(), commit_hash));
  RUVO_ASSIGN_OR_RETURN(tree, commit_tree(commit->get()));
  if (git_path.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  RUVO_ASSIGN_OR_RETURN(entry, acquire(git_tree_entry_bypath, tree->get(), git_path.c_str()));
  // A directory or a submodule is no blob: the lookup fails with the library's error.
  RUVO_ASSIGN_OR_RETURN(blob, acquire(git_blob_lookup, repo->get(), git_tree_entry_id(entry->get())));
  const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob->get()));
  const auto size = static_cast<size_t>(git_blob_rawsize(blob->get()));
  return text::to_utf8_lossy(std::string_view(bytes, size));
}

}  // namespace ruvo::git
