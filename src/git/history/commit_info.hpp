#pragma once
// A commit as the page sees it (graph rows and the commit view), and the two single-commit reads: one commit's
// record and one file's text as it was in a commit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_error.hpp"
#include "base/json.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

class ObjectHasher;

struct CommitInfo {
  std::string hash;        // 40 lower-case hex digits
  std::string short_hash;  // its first 8
  std::string message;     // whole message, untrimmed; "" when not UTF-8
  std::string author;      // "Unknown" when not UTF-8
  std::string email;       // "" when not UTF-8
  std::int64_t timestamp = 0;  // author time, seconds since the epoch
  std::vector<std::string> parents;
  std::vector<std::string> branches;  // local and remote-tracking short names at this commit, byte order
  std::vector<std::string> tags;      // tag names resolving to this commit, byte order
  bool is_head = false;
};

Json to_json(const CommitInfo& info);

// The JSON text of a list of records, exactly what `page_json_text` writes for the array of their to_json values,
// written without building those values first: a graph page builds, writes and frees ten values a record otherwise.
std::string records_json_text(const std::vector<CommitInfo>& records);

// The record of a looked-up commit, without decorations (branches and tags empty, is_head false).
CommitInfo make_commit_info(const git_commit* commit);

// The record of a commit from its raw text (as an object database stores it), when the text is plain enough that the
// record is certainly the one libgit2's parse gives (make_commit_info); none otherwise, for libgit2 to read. The text
// must hash to `id`, as libgit2 checks of every object it reads (with the processor's SHA-1: a commit stored in the
// repository was hashed with collision detection when it came in).
std::optional<CommitInfo> commit_info_from_raw(const git_oid& id, std::string_view raw, ObjectHasher& hasher);

// One commit by its full id (upper case accepted); references are not consulted.
GitResult<CommitInfo> show_commit(const std::string& repo_path, std::string_view commit_hash);

// The text of the blob at `git_path` (components joined with "/", already validated) in the commit's tree; bytes
// that are not UTF-8 become U+FFFD, NUL bytes stay.
GitResult<std::string> read_file_at_commit(const std::string& repo_path, std::string_view commit_hash,
                                           const std::string& git_path);

}  // namespace ruvo::git
