#include "git/history/blame.hpp"

#include <git2.h>

#include <cstdlib>

#include <fmt/core.h>

#include "git/git_manager.hpp"
#include "git/git_runner.hpp"
#include "git/history/blame_porcelain.hpp"
#include "git/handles.hpp"
#include "git/object_id.hpp"
#include "git/repo_objects.hpp"
#include "git/utf8_fields.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {

namespace {

// git's blame frees and grows its heap again for every version it compares; with glibc's default trim threshold each
// time gives the memory back to the system and faults it in again, which made up two thirds of its time where page
// faults are slow (bench/README.md). Keeping the freed memory changes neither the output nor the peak. Setting the
// trim threshold also fixes glibc's mmap threshold at its 128 KiB start, so every buffer of a file's size above that
// would be mapped and unmapped again for each version: the mmap threshold is raised with it (32 MiB, glibc's
// ceiling). A user's own allocator settings stay as they are.
std::optional<EnvVar> blame_allocator_setting() {
  if (std::getenv("GLIBC_TUNABLES") != nullptr) return std::nullopt;
  return EnvVar{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=33554432"};
}

// `git blame --porcelain` of one commit's version of the file: every line's commit, whatever the work tree holds.
GitResult<std::string> blame_with_git(const std::string& repo_path, const std::string& commit_hex,
                                      const std::string& git_path) {
  // Replacement refs and a configured list of ignored revisions would change the answer; textconv filters would
  // change the lines. The path is literal, after "--".
  const std::vector<std::string> args = {"--no-replace-objects", "--literal-pathspecs", "blame", "--porcelain",
                                         "--no-textconv", "--no-ignore-revs-file", commit_hex, "--", git_path};
  RUVO_ASSIGN_OR_RETURN(output, git_command_output(repo_path, args, blame_allocator_setting(), GitText::parsed));
  if (output->success()) return std::move(output->out);
  std::string message = text::trim(text::to_utf8_lossy(output->err));
  if (message.empty()) message = "Git command failed";
  return std::unexpected(GitError::plain(std::move(message)));
}

// The record fields of one commit's author signature.
GitResult<BlameLine> author_record(git_repository* repo, const std::string& commit_hex) {
  RUVO_ASSIGN_OR_RETURN(id, parse_object_id(commit_hex));
  RUVO_ASSIGN_OR_RETURN(commit, acquire(git_commit_lookup, repo, &*id));
  const git_signature* author = git_commit_author(commit->get());
  if (author == nullptr) return std::unexpected(GitError::plain(fmt::format("Commit {} has no author", commit_hex)));
  BlameLine prototype;
  prototype.commit_hash = commit_hex;
  prototype.author = utf8_or(author->name, "Unknown");
  prototype.email = utf8_or(author->email, "");
  prototype.timestamp = author->when.time;
  return prototype;
}

// The blamed commit's id and the blamed version of the file as UTF-8 text. The commit and the blob are checked with
// libgit2, so a bad id, an unborn HEAD, a missing path, a directory or a submodule fail with the library's own
// sentences before git is started.
struct BlamedVersion {
  std::string commit_hex;
  std::string text;
};

GitResult<BlamedVersion> read_blamed_version(const std::string& repo_path, const std::string& git_path,
                                             const std::optional<std::string>& commit_hash) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  git_oid blamed{};
  if (commit_hash) {
    RUVO_ASSIGN_OR_RETURN(id, parse_object_id(*commit_hash));
    blamed = *id;
  } else if (git_reference_name_to_id(&blamed, repo->get(), "HEAD") < 0) {
    return failure(GIT_ERROR);  // the library's blame reports an unreadable HEAD with its message and no code
  }
  RUVO_ASSIGN_OR_RETURN(blamed_commit, acquire(git_commit_lookup, repo->get(), &blamed));
  RUVO_ASSIGN_OR_RETURN(blamed_blob, acquire(git_object_lookup_bypath,
                                             reinterpret_cast<const git_object*>(blamed_commit->get()),
                                             git_path.c_str(), GIT_OBJECT_BLOB));
  const auto* blob = reinterpret_cast<const git_blob*>(blamed_blob->get());
  return BlamedVersion{oid_hex(blamed),
                       text::to_utf8_lossy(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob)),
                                                            static_cast<size_t>(git_blob_rawsize(blob))))};
}

}  // namespace

RUVO_JSON_RECORD(BlameLine, line_number, content, commit_hash, author, email, timestamp)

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
  // Read through a handle of its own, closed before git starts: reading one version at the end of a long delta chain
  // leaves the chain's bases (megabytes) in the handle's pack cache.
  RUVO_ASSIGN_OR_RETURN(blamed, read_blamed_version(repo_path, git_path, commit_hash));

  // git blames several times faster than libgit2 and with a fraction of its memory (bench/README.md).
  RUVO_ASSIGN_OR_RETURN(porcelain_text, blame_with_git(repo_path, blamed->commit_hex, git_path));
  auto porcelain = parse_blame_porcelain(*porcelain_text);
  if (!porcelain) return std::unexpected(GitError::plain(porcelain.error()));

  // The lines are the blob's that git blamed.
  const auto lines = split_blame_lines(blamed->text);
  // git's line for each line number; a line git does not name gets no record and the next keeps its own number.
  std::vector<const PorcelainLine*> by_line(lines.size() + 1, nullptr);
  for (const auto& line : porcelain->lines) {
    if (line.final_line <= lines.size()) by_line[line.final_line] = &line;
  }
  // The author as the commit records it: git's own output would apply .mailmap, re-encode legacy encodings and keep
  // characters libgit2 trims from a name's ends.
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  std::vector<std::optional<BlameLine>> prototypes(porcelain->commits.size());
  std::vector<BlameLine> records;
  records.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t number = i + 1;
    const PorcelainLine* blamed_line = by_line[number];
    if (blamed_line == nullptr) continue;
    auto& prototype = prototypes[blamed_line->commit];
    if (!prototype) {
      RUVO_ASSIGN_OR_RETURN(made, author_record(repo->get(), porcelain->commits[blamed_line->commit].id));
      prototype = std::move(*made);
    }
    BlameLine& record = records.emplace_back(*prototype);
    record.line_number = number;
    record.content = std::string(lines[i]);
  }
  return records;
}

}  // namespace ruvo::git
