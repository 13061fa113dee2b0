#pragma once
// Local tags: listing them for the page, creating lightweight tags through libgit2 and annotated tags through the
// `git` program (so that Git's own tagger identity and message handling apply), and deleting them. None of this runs
// the operation preflight: tags may be managed while a merge or rebase is in progress.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_error.hpp"
#include "base/json.hpp"

namespace ruvo::git {

struct TagInfo {
  std::string name;  // without "refs/tags/"; in ASCII escapes (text::escape_bytes) when not UTF-8
  bool name_is_utf8 = true;
  std::string oid;  // what the reference points at: the tag object for an annotated tag
  std::optional<std::string> message;  // annotated only, as stored (untrimmed); none when not UTF-8
  std::optional<std::string> tagger;   // annotated only: "Name <email>", a part that is not UTF-8 left empty
  bool is_annotated = false;
};

Json to_json(const TagInfo& tag);

inline constexpr const char* kInvalidTagNameSentence = "Invalid tag name";

// The target both create commands use: absent, empty or only Unicode white space means "HEAD"; anything else is
// kept exactly, surrounding white space included.
std::string tag_target_or_head(const std::optional<std::string>& target);

// Every tag in the order libgit2 reports them. A tag whose object cannot be read as a tag object is lightweight.
// Blocking.
GitResult<std::vector<TagInfo>> list_tags(const std::string& worktree);

// Tags whatever `target` resolves to (any object type) without overwriting an existing tag; answers the target's id.
// Blocking.
GitResult<std::string> create_lightweight_tag(const std::string& worktree, const std::string& name,
                                              const std::string& target);

// Has `git tag --annotate` write the tag (Git's configured tagger) and answers the new tag object's id. An existing
// tag is refused before git starts. Blocking.
GitResult<std::string> create_annotated_tag(const std::string& worktree, const std::string& name,
                                            const std::string& message, const std::string& target);

// Deletes refs/tags/<name>. Blocking.
GitResult<void> delete_tag(const std::string& worktree, const std::string& name);

}  // namespace ruvo::git
