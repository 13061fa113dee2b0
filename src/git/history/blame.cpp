#include "git/history/blame.hpp"

#include <git2.h>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/object_id.hpp"
#include "git/repo_objects.hpp"
#include "git/utf8_fields.hpp"
#include "result.hpp"
#include "text.hpp"

namespace ruvo::git {

namespace {

// The commit whose version of the file is shown: the given one, else HEAD's.
GitResult<git_oid> shown_commit_id(git_repository* repo, const std::optional<std::string>& commit_hash) {
  if (commit_hash) return parse_object_id(*commit_hash);
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo));
  const git_oid* target = git_reference_target(head->get());
  if (target == nullptr) return std::unexpected(GitError::plain("No HEAD"));
  return *target;
}

GitResult<std::string> file_text_at(git_repository* repo, const git_oid& commit_id, const std::string& git_path) {
  RUVO_ASSIGN_OR_RETURN(commit, acquire(git_commit_lookup, repo, &commit_id));
  RUVO_ASSIGN_OR_RETURN(tree, commit_tree(commit->get()));
  RUVO_ASSIGN_OR_RETURN(entry, acquire(git_tree_entry_bypath, tree->get(), git_path.c_str()));
  // A directory or a submodule is no blob: the lookup fails with the library's error.
  RUVO_ASSIGN_OR_RETURN(blob, acquire(git_blob_lookup, repo, git_tree_entry_id(entry->get())));
  const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob->get()));
  const auto size = static_cast<size_t>(git_blob_rawsize(blob->get()));
  return text::to_utf8_lossy(std::string_view(bytes, size));
}

}  // namespace

Json to_json(const BlameLine& line) {
  Json out = Json::object();
  out["line_number"] = line.line_number;
  out["content"] = line.content;
  out["commit_hash"] = line.commit_hash;
  out["author"] = line.author;
  out["email"] = line.email;
  out["timestamp"] = line.timestamp;
  return out;
}

Json to_json(const std::vector<BlameLine>& lines) {
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(lines.size());
  for (const auto& line : lines) items.push_back(to_json(line));
  return out;
}

std::vector<std::string_view> split_blame_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

GitResult<std::vector<BlameLine>> get_blame(const std::string& repo_path, const std::string& git_path,
                                            const std::optional<std::string>& commit_hash) {
  if (git_path.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));

  git_blame_options options;
  if (int rc = git_blame_options_init(&options, GIT_BLAME_OPTIONS_VERSION); rc < 0) return failure(rc);
  if (commit_hash) {
    RUVO_ASSIGN_OR_RETURN(id, parse_object_id(*commit_hash));
    options.newest_commit = *id;  // unset, the blame starts from HEAD
  }
  // Most of the time goes to libgit2 reading every version of the file, each hashed again by its strict check, and
  // to its own bookkeeping. Caching blobs saves no reads (each version is read once) and is slower; switching
  // the check off would weaken corruption detection for the whole program, so it stays on (bench/README.md).
  RUVO_ASSIGN_OR_RETURN(blame, acquire(git_blame_file, repo->get(), git_path.c_str(), &options));

  RUVO_ASSIGN_OR_RETURN(shown, shown_commit_id(repo->get(), commit_hash));
  RUVO_ASSIGN_OR_RETURN(text, file_text_at(repo->get(), *shown, git_path));

  const auto lines = split_blame_lines(*text);
  std::vector<BlameLine> records;
  records.reserve(lines.size());
  // Consecutive lines mostly share a hunk: its fields are formatted once and copied.
  const git_blame_hunk* current = nullptr;
  BlameLine prototype;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t number = i + 1;
    const git_blame_hunk* hunk = git_blame_get_hunk_byline(blame->get(), number);
    if (hunk == nullptr || hunk->final_signature == nullptr) continue;
    if (hunk != current) {
      current = hunk;
      prototype.commit_hash = oid_hex(hunk->final_commit_id);
      prototype.author = utf8_or(hunk->final_signature->name, "Unknown");
      prototype.email = utf8_or(hunk->final_signature->email, "");
      prototype.timestamp = hunk->final_signature->when.time;
    }
    BlameLine& record = records.emplace_back(prototype);
    record.line_number = number;
    record.content = std::string(lines[i]);
  }
  return records;
}

}  // namespace ruvo::git
