#include "git/git_error.hpp"

#include <git2.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>

#include <fmt/core.h>

#include "git/index/filter_drivers.hpp"
#include "git/libgit2_allocator.hpp"
#include "text.hpp"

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

void ensure_libgit2_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    install_libgit2_allocator();
    const char* extensions[] = {"worktreeconfig"};
    git_libgit2_opts(GIT_OPT_SET_EXTENSIONS, extensions, static_cast<size_t>(1));
    register_filter_drivers();
    honour_git_config_environment();
  });
}

namespace {

// git reads GIT_CONFIG_NOSYSTEM as a boolean: unset, empty, "0", "false", "no" and "off" leave the system file in use.
bool system_file_switched_off() {
  const char* value = std::getenv("GIT_CONFIG_NOSYSTEM");
  if (value == nullptr) return false;
  const std::string_view text = value;
  for (const std::string_view off : {"", "0", "false", "no", "off"}) {
    if (text::iequals_ascii(text, off)) return false;
  }
  return true;
}

// A private folder (removed at exit) for links that give a named configuration file the name libgit2 looks for.
const std::filesystem::path& link_folder() {
  // Never destroyed: the exit handler still reads it.
  static const std::filesystem::path& folder = *new std::filesystem::path([] {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* temp = std::getenv("TMPDIR");
    std::string pattern = std::string(runtime != nullptr && *runtime == '/' ? runtime
                                      : temp != nullptr && *temp == '/'     ? temp
                                                                            : "/tmp") +
                          "/ruvo-git-config-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return std::filesystem::path();
    return std::filesystem::path(pattern);
  }());
  static const bool removed_at_exit = !folder.empty() && std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(link_folder(), ignored);
  }) == 0;
  (void)removed_at_exit;
  return folder;
}

// The search path under which libgit2 finds `file` by the name `wanted` ("gitconfig", ".gitconfig"): its own folder
// when the name matches, else a private folder holding a link of that name; empty (nothing read) for an empty value
// or /dev/null, as git then reads nothing.
std::string search_path_for(const std::string& file, const char* wanted, const char* level_name) {
  if (file.empty() || file == "/dev/null") return std::string();
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  if (error) return std::string();
  // A folder holding the list separator cannot be named in a search path.
  if (absolute.filename() == wanted && absolute.parent_path().string().find(GIT_PATH_LIST_SEPARATOR) == std::string::npos) {
    return absolute.parent_path().string();
  }
  const std::filesystem::path& base = link_folder();
  if (base.empty()) return std::string();
  const std::filesystem::path folder = base / level_name;
  std::filesystem::create_directories(folder, error);
  std::filesystem::remove(folder / wanted, error);
  std::filesystem::create_symlink(absolute, folder / wanted, error);
  return error ? std::string() : folder.string();
}

}  // namespace

void honour_git_config_environment() {
  if (system_file_switched_off()) {
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, "");
  } else if (const char* system = std::getenv("GIT_CONFIG_SYSTEM"); system != nullptr) {
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM,
                     search_path_for(system, "gitconfig", "system").c_str());
  }
  // git then reads neither ~/.gitconfig nor $XDG_CONFIG_HOME/git/config.
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL"); global != nullptr) {
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, "");
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL,
                     search_path_for(global, ".gitconfig", "global").c_str());
  }
}

}  // namespace ruvo::git
