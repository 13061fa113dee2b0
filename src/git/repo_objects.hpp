#pragma once
// The repository objects most engine functions start from: the index, HEAD's tree, peeled objects and single
// configuration entries. Each answers an owning handle or the GitError of the failing libgit2 call.
#include <git2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "git/git_error.hpp"
#include "git/handles.hpp"
#include "git/pattern_files.hpp"

namespace ruvo::git {

// The repository's index (loaded from disk by libgit2 on first use).
GitResult<IndexPtr> open_index(git_repository* repo);

// The repository's index, read again from its file first when the file changed since it was loaded. A file that
// does not read whole (a writer rewriting it in place) is loaded anew, a few times, then refused with libgit2's
// error: libgit2's own quiet re-reads (a status list's, a diff's without an index) would go on with what it parsed
// of such a file, and tracked files would show as untracked. Its racily clean entries are marked for libgit2 as git
// judges them (mark_racily_clean_entries), so the lists and diffs that compare it compare their content. The
// attribute and ignore files of the folders holding its entries are looked at (guard_pattern_files_of_index), and
// those folders handed to `indexed_folders` when given.
GitResult<IndexPtr> current_index(git_repository* repo, std::unordered_set<std::string>* indexed_folders = nullptr);

// libgit2 opens the repository of each submodule a status or a work-tree diff looks into, and reads its `.git` file
// and its Git directory's link files whole. Like git, which stops such a status at once, this refuses one a gitlink
// of `index` leads to when it is larger than git takes a `.git` file to be: "too large to be a .git file:
// '<path>/.git'" (the path in the work tree), and so the link files behind it (check_submodule_links). A submodule
// whose changes are ignored altogether (its "ignore" is "all") is not looked into, by git or libgit2; nor is one
// outside `literal_paths` when given (a literal pathspec: a path and everything below it).
GitResult<void> check_submodule_git_links(git_repository* repo, git_index* index,
                                          const git_strarray* literal_paths = nullptr);

// The search for the attribute and ignore files of the work tree's untracked folders (which libgit2 reads as it
// walks into them, and no index entry names), started from current_index's folders to run beside such a walk; none
// without a work tree.
GitResult<std::optional<PatternFileSearch>> untracked_pattern_search(git_repository* repo);

// git_status_list_new over current_index, which the list then uses as it is (GIT_STATUS_OPT_NO_REFRESH is added).
// A list that walks untracked or ignored folders is made beside a search for their attribute and ignore files
// (below its literal paths only, when it has them).
GitResult<StatusListPtr> status_list_of_current_index(git_repository* repo, git_status_options options);

// The repository's object database, loaded when first asked for: a reader answered from elsewhere (the commit-graph
// file, the mapped packs) never loads it. Without a repository it answers libgit2's error for a null argument.
class LazyOdb {
 public:
  explicit LazyOdb(git_repository* repo = nullptr) : repo_(repo) {}
  GitResult<git_odb*> get();

 private:
  git_repository* repo_;
  OdbPtr odb_;
};

// HEAD, or a null handle on a branch without commits yet (unborn HEAD).
GitResult<ReferencePtr> head_reference(git_repository* repo);

// The tree of HEAD's commit, or a null handle when HEAD is unborn. Callers that need a commit check for null.
GitResult<TreePtr> head_tree(git_repository* repo);

// Peels a reference or object to the commit (or tree) it names, following tags and, for trees, commits.
GitResult<CommitPtr> peel_to_commit(git_reference* reference);
GitResult<CommitPtr> peel_to_commit(git_object* object);
GitResult<TreePtr> peel_to_tree(git_reference* reference);
GitResult<TreePtr> peel_to_tree(git_object* object);

// The tree of a commit.
GitResult<TreePtr> commit_tree(git_commit* commit);

// One configuration entry (the highest-priority one), or a null handle when the key is not set. The entry's value is
// null for a key written without "=".
GitResult<ConfigEntryPtr> config_entry(git_config* config, const std::string& name);

// A configuration value as text; absent when unset or unreadable. (git_config_get_string refuses a live
// configuration, so this reads through a buffer.)
std::optional<std::string> config_string(git_config* config, const std::string& key);

// Calls `visit` with every reference the iterator yields (all of them, or those matching `glob` when it is not
// null). An entry that cannot be read is skipped so that it does not hide the others.
GitResult<void> for_each_reference(git_repository* repo, const char* glob,
                                   const std::function<void(git_reference*)>& visit);

// True when the index holds conflict stages (1 to 3) for the path.
bool has_conflict_entry(git_index* index, const std::string& git_path);

// An object's bytes as one backend of the object database gives them (or through git_odb_read, held in `cached`).
struct RawObject {
  std::string_view data;
  git_object_t type = GIT_OBJECT_INVALID;
  git_odb_backend* backend = nullptr;
  OdbObjectPtr cached;
  RawObject() = default;
  RawObject(const RawObject&) = delete;
  RawObject& operator=(const RawObject&) = delete;
  ~RawObject();
};

// Reads an object through the backends directly. git_odb_read would keep it in the repository's object cache and,
// by default, hash its whole content again to check its id, which costs more than reading it (git does neither when
// it reads an object). An object no backend has at first (a pack written meanwhile) goes through git_odb_read, which
// looks again.
GitResult<void> read_raw(git_odb* odb, const git_oid& id, RawObject& out);

// The full hexadecimal form of an object id.
std::string oid_hex(const git_oid& id);

// Creates a repository with a work tree at `path` (missing folders are made, the templates of the user's
// configuration applied); an existing repository there is reinitialised as `git init` does.
GitResult<void> init_repository(const std::string& path);

}  // namespace ruvo::git
