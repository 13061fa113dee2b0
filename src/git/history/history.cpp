#include "git/history/history.hpp"

#include <git2.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "git/history/commit_graph_file.hpp"
#include "git/history/commit_walk.hpp"
#include "git/mapped_packs.hpp"
#include "git/object_id.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/repo_objects.hpp"
#include "git/history/walk_cache.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {

namespace {

// A tip as the walk takes it: the object peeled to a commit ("object is not a committish" otherwise, as libgit2's
// own walk answers). An id the commit-graph file holds, or whose object header says commit, is taken without reading
// the object.
GitResult<git_oid> peel_tip(git_repository* repo, LazyOdb& odbs, const git_oid& id, const CommitGraphFile* graph) {
  if (graph != nullptr && graph->find(id)) return id;
  RUVO_ASSIGN_OR_RETURN(odb, odbs.get());
  size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, *odb, &id) == 0 && type == GIT_OBJECT_COMMIT) return id;
  git_error_clear();
  RUVO_ASSIGN_OR_RETURN(object, acquire(git_object_lookup, repo, &id, GIT_OBJECT_ANY));
  if (git_object_type(object->get()) == GIT_OBJECT_COMMIT) return id;
  git_object* peeled_raw = nullptr;
  const int rc = git_object_peel(&peeled_raw, object->get(), GIT_OBJECT_COMMIT);
  ObjectPtr peeled(peeled_raw);
  if (rc == GIT_ENOTFOUND || rc == GIT_EINVALIDSPEC || rc == GIT_EPEEL) {
    git_error_clear();
    return std::unexpected(GitError{"object is not a committish", rc, GIT_ERROR_INVALID});
  }
  if (rc < 0) return failure(rc);
  return *git_object_id(peeled.get());
}

bool is_commit(git_odb* odb, const git_oid& id) {
  size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, odb, &id) < 0) {
    git_error_clear();
    return false;
  }
  return type == GIT_OBJECT_COMMIT;
}

// A tag's commit: the object "refs/tags/<name>" names, peeled through annotated tags; none for a tag of a tree or a
// blob, or of an object that is missing. `peeled` is packed-refs' record of what the tag object peels to (to the
// first object that is not a tag), which saves reading the tag. Fails only when the object database cannot be loaded.
GitResult<std::optional<git_oid>> tag_commit(git_repository* repo, LazyOdb& odbs, const git_oid& target,
                                             const std::optional<git_oid>& peeled, const CommitGraphFile* graph) {
  if (graph != nullptr && graph->find(target)) return target;
  if (peeled && graph != nullptr && graph->find(*peeled)) return *peeled;
  RUVO_ASSIGN_OR_RETURN(odb, odbs.get());
  if (peeled && is_commit(*odb, *peeled)) return *peeled;
  size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, *odb, &target) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  if (type == GIT_OBJECT_COMMIT) return target;
  if (type != GIT_OBJECT_TAG) return std::nullopt;
  auto object = acquire(git_object_lookup, repo, &target, GIT_OBJECT_ANY);
  if (!object) {
    git_error_clear();
    return std::nullopt;
  }
  git_object* commit_raw = nullptr;
  const int rc = git_object_peel(&commit_raw, object->get(), GIT_OBJECT_COMMIT);
  ObjectPtr commit(commit_raw);
  if (rc < 0) {
    git_error_clear();
    return std::nullopt;
  }
  return *git_object_id(commit.get());
}

constexpr std::string_view kLocalPrefix = "refs/heads/";
constexpr std::string_view kRemotePrefix = "refs/remotes/";
constexpr std::string_view kTagPrefix = "refs/tags/";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The references the graph starts from, found in one pass (listing branches, remote-tracking branches and tags
// separately reads every reference three times).
struct TipReferences {
  std::vector<ReferencePtr> locals;
  std::vector<ReferencePtr> remotes;  // without symbolic ones (a remote's HEAD)
  struct Tag {
    std::string name;  // after refs/tags/
    git_oid target;    // the reference resolved
    std::optional<git_oid> peeled;  // what an annotated tag peels to, when packed-refs records it
  };
  std::vector<Tag> tags;
  bool tags_failed = false;  // a failed listing step loses every tag, as a failed tag listing does
};

GitResult<TipReferences> list_tip_references(git_repository* repo) {
  TipReferences found;
  RUVO_ASSIGN_OR_RETURN(iterator, acquire(git_reference_iterator_new, repo));
  for (;;) {
    git_reference* raw = nullptr;
    const int rc = git_reference_next(&raw, iterator->get());
    ReferencePtr ref(raw);
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) {  // a failing step is passed over for branches
      git_error_clear();
      found.tags_failed = true;
      continue;
    }
    const std::string_view name = git_reference_name(ref.get());
    if (starts_with(name, kLocalPrefix)) {
      found.locals.push_back(std::move(ref));
    } else if (starts_with(name, kRemotePrefix)) {
      if (git_reference_type(ref.get()) != GIT_REFERENCE_SYMBOLIC) found.remotes.push_back(std::move(ref));
    } else if (starts_with(name, kTagPrefix)) {
      // Listed only when it resolves: a symbolic tag whose target is missing is not a tag.
      git_oid target;
      std::optional<git_oid> peeled;
      if (const git_oid* direct = git_reference_target(ref.get()); direct != nullptr) {
        target = *direct;
        if (const git_oid* peel = git_reference_target_peel(ref.get()); peel != nullptr) peeled = *peel;
      } else {
        git_reference* resolved_raw = nullptr;
        const int resolved_rc = git_reference_resolve(&resolved_raw, ref.get());
        ReferencePtr resolved(resolved_raw);
        if (resolved_rc < 0) {
          git_error_clear();
          if (resolved_rc != GIT_ENOTFOUND) found.tags_failed = true;
          continue;
        }
        target = *git_reference_target(resolved.get());
      }
      found.tags.push_back({std::string(name.substr(kTagPrefix.size())), target, peeled});
    }
  }
  return found;
}

// Pushes branch tips (references without a direct target are passed over) and decorates each tip with the branch's
// short name when that is UTF-8; the decoration is at the reference's own target.
GitResult<void> push_branches(git_repository* repo, LazyOdb& odb, const std::vector<ReferencePtr>& refs,
                              std::string_view prefix, const CommitGraphFile* graph, GraphTips& tips) {
  for (const auto& ref : refs) {
    const git_oid* target = git_reference_target(ref.get());
    if (target == nullptr) continue;
    RUVO_ASSIGN_OR_RETURN(commit, peel_tip(repo, odb, *target, graph));
    tips.pushed.push_back(*commit);
    const std::string_view name = std::string_view(git_reference_name(ref.get())).substr(prefix.size());
    if (text::is_valid_utf8(name)) tips.branches[*target].emplace_back(name);
  }
  return {};
}

// Tags: names that are not UTF-8 or not valid reference names (which "refs/tags/<name>" would not resolve to),
// tags that do not peel to a commit and tags of missing objects are passed over.
GitResult<void> push_tags(git_repository* repo, LazyOdb& odb, const TipReferences& refs, const CommitGraphFile* graph,
                          GraphTips& tips) {
  if (refs.tags_failed) return {};
  for (const auto& tag : refs.tags) {
    if (!text::is_valid_utf8(tag.name)) continue;
    int valid = 0;
    if (git_reference_name_is_valid(&valid, ("refs/tags/" + tag.name).c_str()) < 0 || valid == 0) {
      git_error_clear();
      continue;
    }
    RUVO_ASSIGN_OR_RETURN(commit, tag_commit(repo, odb, tag.target, tag.peeled, graph));
    if (!*commit) continue;
    tips.pushed.push_back(**commit);
    tips.tags[**commit].push_back(tag.name);
  }
  return {};
}

}  // namespace

GitResult<GraphTips> collect_graph_tips(git_repository* repo, const CommitGraphFile* graph) {
  GraphTips tips;
  auto head = acquire(git_repository_head, repo);
  if (!head) {
    if (head.error().code != GIT_ENOTFOUND && head.error().code != GIT_EUNBORNBRANCH) {
      return std::unexpected(std::move(head.error()));
    }
  } else if (const git_oid* target = git_reference_target(head->get()); target != nullptr) {
    tips.head = *target;
  }
  LazyOdb odb(repo);
  RUVO_ASSIGN_OR_RETURN(refs, list_tip_references(repo));
  // Pushed in this order: local branches, remote-tracking branches, HEAD, tags.
  RUVO_RETURN_IF_ERROR(push_branches(repo, odb, refs->locals, kLocalPrefix, graph, tips));
  RUVO_RETURN_IF_ERROR(push_branches(repo, odb, refs->remotes, kRemotePrefix, graph, tips));
  if (tips.head) {
    RUVO_ASSIGN_OR_RETURN(commit, peel_tip(repo, odb, *tips.head, graph));
    tips.pushed.push_back(*commit);
  }
  RUVO_RETURN_IF_ERROR(push_tags(repo, odb, *refs, graph, tips));
  for (auto* map : {&tips.branches, &tips.tags}) {
    for (auto& [id, names] : *map) std::sort(names.begin(), names.end());
  }
  return tips;
}

namespace {

bool is_full_lower_hex(const std::string& text) {
  return text.size() == GIT_OID_HEXSZ &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The page's positions [start, end) in the walk, walking only as far as the page needs.
GitResult<std::pair<std::size_t, std::size_t>> page_bounds(git_repository* repo, CommitWalk& walk,
                                                           const GraphPageRequest& request, std::size_t limit) {
  std::size_t start = 0;
  if (request.after_hash) {
    // Only a full lower-case id can equal a commit of the walk; anything else is never found.
    if (!is_full_lower_hex(*request.after_hash)) return std::unexpected(GitError::plain(kHistoryChangedSentence));
    git_oid id;
    git_oid_fromstr(&id, request.after_hash->c_str());
    RUVO_ASSIGN_OR_RETURN(position, walk.position_of(repo, id));
    if (!*position) return std::unexpected(GitError::plain(kHistoryChangedSentence));
    start = **position + 1;
  } else {
    const std::uint64_t skip = request.skip.value_or(0);
    start = skip > std::numeric_limits<std::size_t>::max() - kMaxGraphPage ? std::numeric_limits<std::size_t>::max() - kMaxGraphPage
                                                                           : static_cast<std::size_t>(skip);
  }
  RUVO_RETURN_IF_ERROR(walk.advance_to(repo, start + limit));
  const std::size_t end = std::min(walk.emitted(), start + limit);
  return std::pair{std::min(start, end), end};
}

}  // namespace

GitResult<std::vector<CommitInfo>> get_commit_graph(const std::string& repo_path, const GraphPageRequest& request,
                                                    WalkCache* cache) {
  const std::size_t limit = std::min(request.limit, kMaxGraphPage);
  if (limit == 0) return std::vector<CommitInfo>{};
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  // The commit-graph file answers "is this tip a commit" without reading objects; a fresh walk then uses it. The
  // cache keeps it mapped between pages while it is the same file.
  const std::string objects_dir = std::string(git_repository_commondir(repo->get())) + "objects/";
  std::shared_ptr<const CommitGraphFile> graph =
      cache != nullptr ? cache->commit_graph(objects_dir) : CommitGraphFile::open(objects_dir);
  RUVO_ASSIGN_OR_RETURN(tips, collect_graph_tips(repo->get(), graph.get()));

  using Bounds = GitResult<std::pair<std::size_t, std::size_t>>;
  std::unique_ptr<CommitWalk> walk = cache != nullptr ? cache->take(repo_path, tips->pushed) : nullptr;
  Bounds bounds = std::unexpected(GitError::plain(kHistoryChangedSentence));
  if (walk) bounds = page_bounds(repo->get(), *walk, request, limit);
  if (!walk || (!bounds && walk->graph_failed())) {
    // A fresh walk; a commit-graph file that contradicts itself is dropped and the walk starts over without it.
    for (bool use_graph : {true, false}) {
      RUVO_ASSIGN_OR_RETURN(started, CommitWalk::start(repo->get(), tips->pushed, use_graph ? graph : nullptr));
      walk = std::move(*started);
      if (use_graph && graph && !walk->uses_graph() && cache != nullptr) cache->drop_commit_graph(graph.get());
      bounds = page_bounds(repo->get(), *walk, request, limit);
      if (bounds || !walk->graph_failed()) break;
      if (cache != nullptr) cache->drop_commit_graph(graph.get());
    }
  }
  if (!bounds) return std::unexpected(std::move(bounds.error()));

  std::vector<CommitInfo> page;
  page.reserve(bounds->second - bounds->first);
  // The records are read from the packs directly where they can be; libgit2 reads the rest.
  WalkCache::Packs packs;
  if (bounds->second > bounds->first) {
    packs = cache != nullptr ? cache->take_packs(objects_dir)
                             : WalkCache::Packs{std::make_unique<MappedPacks>(objects_dir), std::nullopt};
  }
  std::string raw;
  ObjectHasher hasher;
  for (std::size_t position = bounds->first; position < bounds->second; ++position) {
    const git_oid& id = walk->id_at(position);
    std::optional<CommitInfo> read;
    const MappedPacks& mapped = *packs.mapped;
    if (const auto entry = mapped.find(id); entry && mapped.read_at(*entry, raw) == GIT_OBJECT_COMMIT) {
      read = commit_info_from_raw(id, raw, hasher);
    }
    if (!read) {
      RUVO_ASSIGN_OR_RETURN(commit, acquire(git_commit_lookup, repo->get(), &id));
      read = make_commit_info(commit->get());
    }
    CommitInfo& info = *read;
    if (auto it = tips->branches.find(id); it != tips->branches.end()) info.branches = it->second;
    if (auto it = tips->tags.find(id); it != tips->tags.end()) info.tags = it->second;
    info.is_head = tips->head && git_oid_equal(&*tips->head, &id);
    page.push_back(std::move(info));
  }
  if (cache != nullptr) {
    cache->keep(repo_path, std::move(tips->pushed), std::move(walk));
    cache->keep_packs(std::move(packs));
  }
  return page;
}

}  // namespace ruvo::git
