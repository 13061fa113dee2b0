/*
 * Builds commit records, writes them as JSON text, and reads a file's text out of a commit's tree.
 * A record comes by one of two ways that must agree for the same commit: make_commit_info() copies
 * what libgit2 has parsed, while commit_info_from_raw() reads the raw bytes itself and gives none
 * when in doubt. Its helpers take lines off the front of one shared view and move it only on
 * success. The reads by repository path open, look up and copy out, stopping at the first error.
 */
#include "git/history/commit_info.hpp"

#include <git2.h>

#include <iterator>
#include <limits>

#include <fmt/format.h>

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

// Does not depend on the locale and is defined for bytes above 0x7f, which std::isspace is not
// where char is signed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// "<header><40 hex>\n" at the start of `data`, consumed; libgit2 reads an id line only in exactly this form.
bool take_id_line(std::string_view& data, std::string_view header, git_oid* out) {
  // The size test comes first, so the index of the closing newline is in range: a "parent " line
  // needs 7 + 40 + 1 = 48 bytes. On failure neither data nor out is changed.
  if (data.size() < header.size() + GIT_OID_HEXSZ + 1 || !data.starts_with(header) ||
      data[header.size() + GIT_OID_HEXSZ] != '\n') {
    return false;
  }
  git_oid id;
  if (git_oid_fromstrn(&id, data.data() + header.size(), GIT_OID_HEXSZ) < 0) {
    // A failed parse leaves an error set in libgit2; cleared here, it cannot be taken for the
    // cause of a later failure.
    git_error_clear();
    return false;
  }
  if (out != nullptr) *out = id;
  data.remove_prefix(header.size() + GIT_OID_HEXSZ + 1);
  return true;
}

struct Signature {
  std::string_view name;
  std::string_view email;
  std::int64_t time = 0;
};

// A signature line as libgit2 parses it: the name before the last "<", the address up to the last ">" (both trimmed),
// and the time starting two bytes after the ">" when anything is there. Only lines libgit2 accepts and reads without
// surprises are taken: no NUL byte (libgit2 keeps the fields as C strings) and a time that is a number in range.
std::optional<Signature> take_signature(std::string_view& data, std::string_view header) {
  // For "Ann <a@b> 1700000000 +0100" after the header, open is 4 and close is 8, giving "Ann" and
  // "a@b"; the number starts at index 10 and its digits end at the space, so the time zone is not
  // read. With nothing there the time stays 0. The views returned point into the caller's text.
  const auto end = data.find('\n');
  if (end == std::string_view::npos || !data.starts_with(header) || end <= header.size()) return std::nullopt;
  const std::string_view line = data.substr(header.size(), end - header.size());
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  const auto open = line.rfind('<');
  const auto close = line.rfind('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
  Signature signature{trimmed(line.substr(0, open)), trimmed(line.substr(open + 1, close - open - 1))};
  if (close + 2 < line.size()) {
    std::string_view number = line.substr(close + 2);
    while (!number.empty() && is_space(number.front())) number.remove_prefix(1);
    bool negative = false;
    if (!number.empty() && (number.front() == '-' || number.front() == '+')) {
      negative = number.front() == '-';
      number.remove_prefix(1);
    }
    std::size_t digits = 0;
    std::int64_t value = 0;
    for (; digits < number.size() && number[digits] >= '0' && number[digits] <= '9'; ++digits) {
      // Tested before each digit is added: a value of at most 922337203685477579 can still be
      // multiplied by 10 and take a 9 without overflow, and the result can be negated.
      if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;  // near overflow: libgit2's
      value = value * 10 + (number[digits] - '0');
    }
    if (digits == 0) return std::nullopt;
    signature.time = negative ? -value : value;
  }
  data.remove_prefix(end + 1);
  return signature;
}

}  // namespace

// The hash is checked before anything is built. The parts are then consumed in git's fixed order
// of tree, parents, author and committer, and the first that does not fit gives none.
std::optional<CommitInfo> commit_info_from_raw(const git_oid& id, std::string_view raw, ObjectHasher& hasher) {
  git_oid hashed;
  if (!hasher.id_of("commit", raw, hashed) || !git_oid_equal(&hashed, &id)) return std::nullopt;
  std::string_view data = raw;
  if (!take_id_line(data, "tree ", nullptr)) return std::nullopt;
  CommitInfo info;
  info.hash = oid_hex(id);
  info.short_hash = info.hash.substr(0, 8);
  for (git_oid parent; data.starts_with("parent ");) {
    if (!take_id_line(data, "parent ", &parent)) return std::nullopt;
    info.parents.push_back(oid_hex(parent));
  }
  const auto author = take_signature(data, "author ");
  if (!author || data.starts_with("author ")) return std::nullopt;  // libgit2 passes over extra author lines
  // Read only to make sure the line is well formed; the record's time is the author's.
  if (!take_signature(data, "committer ")) return std::nullopt;
  // Further header lines up to the empty line; the message follows it, up to a NUL byte, leading newlines dropped.
  while (!data.empty() && data.front() != '\n') {
    // The lines of a multi-line header such as a signature start with a space, even the blank
    // ones, so they do not end this loop early. Without an empty line data runs out and the
    // message is empty.
    const auto end = data.find('\n');
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
  }
  std::string_view message = data.empty() ? data : data.substr(1);
  message = message.substr(0, message.find('\0'));
  while (!message.empty() && message.front() == '\n') message.remove_prefix(1);
  info.message = text::is_valid_utf8(message) ? std::string(message) : std::string();
  info.author = text::is_valid_utf8(author->name) ? std::string(author->name) : std::string("Unknown");
  info.email = text::is_valid_utf8(author->email) ? std::string(author->email) : std::string();
  info.timestamp = author->time;
  return info;
}

// records_json_text() writes these keys by hand, so a field added, renamed or moved here must
// change there too.
RUVO_JSON_RECORD(CommitInfo, hash, short_hash, message, author, email, timestamp, parents, branches, tags, is_head)

namespace {

// A string as page_json_text writes it, bytes that are not UTF-8 replaced as it replaces them.
void append_string(std::string& out, std::string_view value) {
  // A Json value is built only for text the direct writer turns down. That writer must leave out
  // as it was when it returns false, or the fallback would follow half a string.
  if (!text::append_json_string(out, value)) append_page_json_text(out, Json(std::string(value)));
}

void append_strings(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    append_string(out, values[i]);
  }
  out += ']';
}

}  // namespace

// The keys in to_json's order.
std::string records_json_text(const std::vector<CommitInfo>& records) {
  std::string out;
  // A starting capacity, not a limit: longer records make the string grow.
  out.reserve(2 + records.size() * 320);
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    const CommitInfo& info = records[i];
    out += i > 0 ? ",{\"hash\":" : "{\"hash\":";
    append_string(out, info.hash);
    out += ",\"short_hash\":";
    append_string(out, info.short_hash);
    out += ",\"message\":";
    append_string(out, info.message);
    out += ",\"author\":";
    append_string(out, info.author);
    out += ",\"email\":";
    append_string(out, info.email);
    out += ",\"timestamp\":";
    fmt::format_to(std::back_inserter(out), "{}", info.timestamp);
    out += ",\"parents\":";
    append_strings(out, info.parents);
    out += ",\"branches\":";
    append_strings(out, info.branches);
    out += ",\"tags\":";
    append_strings(out, info.tags);
    out += info.is_head ? ",\"is_head\":true}" : ",\"is_head\":false}";
  }
  out += ']';
  return out;
}

// The fallbacks match those of commit_info_from_raw(), and a change to one needs the same in the
// other. Without an author the email stays empty and the timestamp 0.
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
  // The path goes to libgit2 as a C string, which ends at the first NUL: "a", NUL, "b" would
  // otherwise look up "a" and return another file's text.
  if (git_path.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  RUVO_ASSIGN_OR_RETURN(entry, acquire(git_tree_entry_bypath, tree->get(), git_path.c_str()));
  // A directory or a submodule is no blob: the lookup fails with the library's error.
  RUVO_ASSIGN_OR_RETURN(blob, acquire(git_blob_lookup, repo->get(), git_tree_entry_id(entry->get())));
  // The bytes belong to the blob, which is released on return, so the result has to be a string of
  // its own. Passing the size keeps text after a NUL byte.
  const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob->get()));
  const auto size = static_cast<size_t>(git_blob_rawsize(blob->get()));
  return text::to_utf8_lossy(std::string_view(bytes, size));
}

}  // namespace ruvo::git
