#include "git/git_error.hpp"

#include <git2.h>

#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "git/filter_drivers.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

// Class and code names as libgit2 documents them; kept here because the library's own numbering differs between
// versions.
const char* class_name(int klass) {
  static const char* const names[] = {
      nullptr,    "NoMemory", "Os",        "Invalid",   "Reference", "Zlib",    "Repository", "Config",
      "Regex",    "Odb",      "Index",     "Object",    "Net",       "Tag",     "Tree",       "Indexer",
      "Ssl",      "Submodule", "Thread",   "Stash",     "Checkout",  "FetchHead", "Merge",    "Ssh",
      "Filter",   "Revert",   "Callback",  "CherryPick", "Describe", "Rebase",  "Filesystem", "Patch",
      "Worktree", "Sha1",     "Http"};
  return klass >= 1 && klass <= 34 ? names[klass] : nullptr;
}

const char* code_name(int code) {
  switch (code) {
    case -3: return "NotFound";
    case -4: return "Exists";
    case -5: return "Ambiguous";
    case -6: return "BufSize";
    case -7: return "User";
    case -8: return "BareRepo";
    case -9: return "UnbornBranch";
    case -10: return "Unmerged";
    case -11: return "NotFastForward";
    case -12: return "InvalidSpec";
    case -13: return "Conflict";
    case -14: return "Locked";
    case -15: return "Modified";
    case -16: return "Auth";
    case -17: return "Certificate";
    case -18: return "Applied";
    case -19: return "Peel";
    case -20: return "Eof";
    case -21: return "Invalid";
    case -22: return "Uncommitted";
    case -23: return "Directory";
    case -24: return "MergeConflict";
    case -33: return "HashsumMismatch";
    case -34: return "IndexDirty";
    case -35: return "ApplyFail";
    case -36: return "Owner";
    case -37: return "Timeout";
    default: return nullptr;
  }
}

// libgit2 reads neither a split index nor a sparse index and names only the extension it met; the user needs to
// know what the repository uses and how to turn it off.
std::optional<std::string> index_layout_sentence(int klass, std::string_view message) {
  if (klass != GIT_ERROR_INDEX) return std::nullopt;
  if (message == "unsupported mandatory extension: 'link'") {
    return "This repository uses a split index (core.splitIndex), which this program cannot read. Turn it off "
           "with \"git config core.splitIndex false\" and \"git update-index --no-split-index\".";
  }
  if (message == "unsupported mandatory extension: 'sdir'") {
    return "This repository uses a sparse index (index.sparse), which this program cannot read. Turn it off with "
           "\"git sparse-checkout init --no-sparse-index\".";
  }
  return std::nullopt;
}

}  // namespace

GitError GitError::from_libgit2(int code) {
  const git_error* last = git_error_last();
  GitError error;
  error.code = code;
  if (last == nullptr || last->message == nullptr) {
    error.message = "an unknown git error occurred";
    error.klass = 0;
  } else {
    error.message = text::to_utf8_lossy(last->message);
    error.klass = last->klass;
    // A filter driver's refusal is a sentence of ours, shown without libgit2's class and code.
    if (error.klass == GIT_ERROR_FILTER && is_filter_refusal(error.message)) error = GitError::plain(error.message);
    if (auto sentence = index_layout_sentence(error.klass, error.message)) error = GitError::plain(std::move(*sentence));
  }
  git_error_clear();
  return error;
}

std::string GitError::display() const {
  std::string out = message;
  if (const char* name = class_name(klass)) out += fmt::format("; class={} ({})", name, klass);
  if (const char* name = code_name(code)) out += fmt::format("; code={} ({})", name, code);
  return out;
}

}  // namespace ruvo::git
