#include "git/refs/tags.hpp"

#include <git2.h>

#include <fmt/core.h>

#include "git/git_manager.hpp"
#include "git/git_runner.hpp"
#include "git/handles.hpp"
#include "git/object_id.hpp"
#include "git/repo_objects.hpp"
#include "base/result.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

constexpr std::string_view kTagsPrefix = "refs/tags/";

struct TagRef {
  std::string name;
  git_oid id;
};

// Only collects: the records are built after the iteration, outside libgit2's callback.
int collect_tag(const char* name, git_oid* id, void* payload) noexcept {
  try {
    static_cast<std::vector<TagRef>*>(payload)->push_back(TagRef{name, *id});
    return 0;
  } catch (...) {
    return -1;
  }
}

std::optional<std::string> utf8_or_none(const char* text) {
  if (text == nullptr || !text::is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::string utf8_or_empty(const char* text) { return utf8_or_none(text).value_or(std::string()); }

TagInfo describe_tag(git_repository* repo, const TagRef& ref) {
  TagInfo info;
  std::string_view bytes = ref.name;
  if (bytes.starts_with(kTagsPrefix)) bytes.remove_prefix(kTagsPrefix.size());
  info.name_is_utf8 = text::is_valid_utf8(bytes);
  info.name = info.name_is_utf8 ? std::string(bytes) : text::escape_bytes(bytes);
  info.oid = oid_hex(ref.id);

  auto tag = acquire(git_tag_lookup, repo, &ref.id);
  if (!tag) return info;  // a lightweight tag (or an unreadable object): not an error of the listing
  info.is_annotated = true;
  info.message = utf8_or_none(git_tag_message(tag->get()));
  if (const git_signature* tagger = git_tag_tagger(tag->get())) {
    info.tagger = fmt::format("{} <{}>", utf8_or_empty(tagger->name), utf8_or_empty(tagger->email));
  }
  return info;
}

// The full reference name must be valid for libgit2; a NUL byte would cut the name short, so it is invalid too.
GitResult<std::string> tag_reference_name(const std::string& name) {
  const std::string refname = std::string(kTagsPrefix) + name;
  int valid = 0;
  if (name.find('\0') != std::string::npos || git_reference_name_is_valid(&valid, refname.c_str()) < 0 || !valid) {
    git_error_clear();
    return std::unexpected(GitError::plain(kInvalidTagNameSentence));
  }
  return refname;
}

GitResult<ObjectPtr> resolve_target(git_repository* repo, const std::string& target) {
  if (target.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  return acquire(git_revparse_single, repo, target.c_str());
}

}  // namespace

RUVO_JSON_RECORD(TagInfo, name, name_is_utf8, oid, message, tagger, is_annotated)

std::string tag_target_or_head(const std::optional<std::string>& target) {
  if (!target || text::trim(*target).empty()) return "HEAD";
  return *target;
}

GitResult<std::vector<TagInfo>> list_tags(const std::string& worktree) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));

  std::vector<TagRef> refs;
  if (int rc = git_tag_foreach(repo->get(), collect_tag, &refs); rc < 0) {
    // The tags read before the failure are still shown; the failure is only logged.
    log::warn(log::targets::git, "Tag listing stopped early: {}", failure(rc).error().display());
  }
  std::vector<TagInfo> tags;
  tags.reserve(refs.size());
  for (const auto& ref : refs) tags.push_back(describe_tag(repo->get(), ref));
  return tags;
}

GitResult<std::string> create_lightweight_tag(const std::string& worktree, const std::string& name,
                                              const std::string& target) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
  RUVO_RETURN_IF_ERROR(tag_reference_name(name));
  RUVO_ASSIGN_OR_RETURN(object, resolve_target(repo->get(), target));

  git_oid id;
  if (int rc = git_tag_create_lightweight(&id, repo->get(), name.c_str(), object->get(), /*force=*/0); rc < 0) {
    return failure(rc);
  }
  return oid_hex(id);
}

GitResult<std::string> create_annotated_tag(const std::string& worktree, const std::string& name,
                                            const std::string& message, const std::string& target) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
  RUVO_ASSIGN_OR_RETURN(refname, tag_reference_name(name));
  // git cannot receive an argument with a NUL byte; refuse it in the usual words rather than as a start failure.
  if (message.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));

  // Any lookup failure counts as an absent tag.
  if (acquire(git_reference_lookup, repo->get(), refname->c_str())) {
    return std::unexpected(GitError::plain(fmt::format("Tag '{}' already exists", name)));
  }

  RUVO_ASSIGN_OR_RETURN(object, resolve_target(repo->get(), target));
  const std::string target_id = oid_hex(*git_object_id(object->get()));

  RUVO_ASSIGN_OR_RETURN(tagged, run_git(worktree, {"tag", "--annotate", "--message", message, "--", name, target_id}));
  // The tag now exists; a failure to read it back is reported and the tag stays.
  RUVO_ASSIGN_OR_RETURN(written, run_git(worktree, {"rev-parse", "--verify", "--end-of-options", *refname}));
  RUVO_ASSIGN_OR_RETURN(id, parse_object_id(*written));
  return oid_hex(*id);
}

GitResult<void> delete_tag(const std::string& worktree, const std::string& name) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
  if (name.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  return check(git_tag_delete(repo->get(), name.c_str()));
}

}  // namespace ruvo::git
