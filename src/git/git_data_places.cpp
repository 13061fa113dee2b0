/*
 * Walks outward from one work tree and records its git folders, `.git` link places and
 * configuration files, then does the same for the submodules and linked worktrees found from it.
 * One Collector holds the growing result together with a cache of parsed configuration files, so a
 * file shared by several work trees is parsed once but listed for each. Only a failure to open the
 * top repository is reported; whatever cannot be read further down just adds less. Libgit2 has to
 * be initialised before the Collector is built.
 */
#include "git/git_data_places.hpp"

#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "git/buffers.hpp"
#include "git/config_path.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/libgit2_setup.hpp"
#include "platform/canonical_path.hpp"
#include "platform/file_io.hpp"

namespace ruvo::git {
namespace {

namespace fs = std::filesystem;

// Bounds on what one look examines: a repository with more work trees than this, deeper nesting or longer include
// chains than git's own limit is cut there.
constexpr std::size_t kWorkTreeLimit = 256;
// The top work tree is level 0: trees down to level 8 are examined, but the submodules and linked
// worktrees of level 8 are not listed.
constexpr int kNestingLimit = 8;
constexpr int kIncludeDepth = 10;
constexpr std::uintmax_t kConfigFileLimit = 16 * 1024 * 1024;
constexpr std::size_t kGitdirFileLimit = 64 * 1024;

// Gives paths one spelling, so that comparing them as text works: "/a//" becomes "/a", while "/"
// stays.
std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A linear search that keeps the order of first discovery.
void add_unique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// The machine's and the user's files, where git looks for them under this environment and where libgit2 does.
std::vector<std::string> outer_config_files() {
  // Normalising lets two spellings of one file, such as "/etc/../etc/gitconfig" and
  // "/etc/gitconfig", count once. Relative and empty paths are dropped.
  std::vector<std::string> files;
  const auto add = [&](std::string path) {
    if (!path.empty() && path[0] == '/') add_unique(files, fs::path(path).lexically_normal().string());
  };
  if (const char* system = std::getenv("GIT_CONFIG_SYSTEM")) add(system);
  add("/etc/gitconfig");
  for (auto& file : user_config_files()) add(std::move(file));
  // A finder fails when its file does not exist; the error it leaves is cleared so that it cannot
  // be taken for a later call's.
  for (auto find : {git_config_find_system, git_config_find_global, git_config_find_xdg, git_config_find_programdata}) {
    Buf found;
    if (find(&found) == 0) {
      add(std::string(found.view()));
    } else {
      clear_libgit2_error();
    }
  }
  return files;
}

// libgit2 hands names over with the section and key in lower case, so "includeIf" arrives as
// "includeif". The condition between prefix and suffix is not evaluated.
bool is_include(const std::string& name) {
  return name == "include.path" || (name.starts_with("includeif.") && name.ends_with(".path"));
}

struct FileRead {
  bool exists = false;
  std::vector<std::pair<std::string, std::string>> entries;
};

// The file's own entries (an include's are read with its own file). Only a regular file of sane size is handed to
// libgit2; anything else there still counts as existing.
FileRead read_config_file(const std::string& path) {
  FileRead read;
  struct stat info{};
  // stat follows symbolic links, so a link to a regular file is read like the file itself, and a
  // dangling one counts as not existing.
  if (::stat(path.c_str(), &info) != 0) return read;
  read.exists = true;
  if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > kConfigFileLimit) return read;
  auto config = acquire(git_config_new);
  if (!config) return read;
  if (git_config_add_file_ondisk(config->get(), path.c_str(), GIT_CONFIG_LEVEL_LOCAL, nullptr, 0) < 0) {
    clear_libgit2_error();
    return read;
  }
  auto iterator = acquire(git_config_iterator_new, config->get());
  if (!iterator) return read;
  git_config_entry* entry = nullptr;
  while (git_config_next(&entry, iterator->get()) == 0) {  // the entry belongs to the iterator
    if (entry->name == nullptr || entry->include_depth != 0) continue;
    // A key written without "=" has a null value; it is kept as an empty string.
    read.entries.emplace_back(entry->name, entry->value != nullptr ? entry->value : "");
  }
  clear_libgit2_error();
  return read;
}

// Used once: examine_top() fills the result, then take() moves it out.
class Collector {
 public:
  explicit Collector(std::string top) : top_(std::move(top)), outer_files_(outer_config_files()) {}

  GitResult<void> examine_top() {
    RUVO_ASSIGN_OR_RETURN(repo, open_repo(top_));
    examine(top_, repo->get(), 0);
    return {};
  }

  GitDataPlaces take() { return std::move(places_); }

 private:
  // Records one opened work tree, then goes on to its submodules and linked worktrees. The tree is
  // added to the list first, which is what lets examine_nested() recognise it when a registration
  // leads back here.
  void examine(const std::string& work_tree, git_repository* repo, int nesting) {
    places_.work_trees.push_back(work_tree);
    add_unique(places_.link_places, work_tree + "/.git");
    const std::string git_dir = without_trailing_slash(git_repository_path(repo));
    const std::string common = without_trailing_slash(git_repository_commondir(repo));
    add_unique(places_.git_folders, git_dir);
    add_unique(places_.git_folders, common);
    for (auto& store : alternate_object_stores(common)) add_unique(places_.git_folders, std::move(store));

    for (const auto& file : outer_files_) add_config_file(file, work_tree, false, 0);
    add_config_file(common + "/config", work_tree, false, 0);
    add_config_file(git_dir + "/config.worktree", work_tree, false, 0);

    if (nesting >= kNestingLimit) return;
    for (const auto& submodule : gitlinks(repo, work_tree)) {
      // Listed before the attempt to open it, so an unpopulated submodule still has its link place
      // in the result.
      add_unique(places_.link_places, submodule + "/.git");
      examine_nested(submodule, nesting);
    }
    for (const auto& linked : registered_worktrees(common)) {
      add_unique(places_.link_places, linked + "/.git");
      // A linked worktree outside the top one contributes its link place only.
      if (platform::path_within(linked, top_)) examine_nested(linked, nesting);
    }
  }

  void examine_nested(const std::string& work_tree, int nesting) {
    if (places_.work_trees.size() >= kWorkTreeLimit) return;
    // Linked worktrees share one common folder, so each finds all the registrations, its own
    // included. Without this check they would examine one another again down to the nesting limit.
    if (std::find(places_.work_trees.begin(), places_.work_trees.end(), work_tree) != places_.work_trees.end()) return;
    struct stat info{};
    if (::stat((work_tree + "/.git").c_str(), &info) != 0) return;  // not populated
    auto repo = open_repo(work_tree);
    if (!repo) return;
    examine(work_tree, repo->get(), nesting + 1);
  }

  // Every gitlink of the index (any stage), as a path in `work_tree`.
  static std::vector<std::string> gitlinks(git_repository* repo, const std::string& work_tree) {
    std::vector<std::string> paths;
    auto index = acquire(git_repository_index, repo);
    if (!index) return paths;
    const std::size_t count = git_index_entrycount(index->get());
    for (std::size_t i = 0; i < count; ++i) {
      const git_index_entry* entry = git_index_get_byindex(index->get(), i);
      if (entry == nullptr || entry->mode != GIT_FILEMODE_COMMIT || entry->path == nullptr) continue;
      // A conflicted gitlink has an entry for each stage under the same path; they become one.
      add_unique(paths, work_tree + "/" + entry->path);
    }
    return paths;
  }

  // The other object stores git reads this repository's objects from ("objects/info/alternates": one a line,
  // relative ones from the objects folder).
  static std::vector<std::string> alternate_object_stores(const std::string& common) {
    std::vector<std::string> stores;
    const std::string objects = common + "/objects";
    auto text = platform::read_record_file(objects + "/info/alternates", kGitdirFileLimit);
    if (!text) return stores;
    std::size_t start = 0;
    while (start < text->size()) {
      // A last line without a newline ends at the text's size: for "/a\n/b" the ends are 2 and 5,
      // and start then becomes 6, which stops the loop.
      const std::size_t end = std::min(text->find('\n', start), text->size());
      const std::string line = text->substr(start, end - start);
      start = end + 1;
      if (line.empty() || line[0] == '#') continue;
      // With objects in "/r/.git/objects", the line "../../other/objects" gives
      // "/r/other/objects".
      const fs::path store = line[0] == '/' ? fs::path(line) : fs::path(objects) / line;
      stores.push_back(without_trailing_slash(store.lexically_normal().string()));
    }
    return stores;
  }

  // The work trees the common folder's registrations name ("worktrees/<name>/gitdir" holds "<work tree>/.git").
  static std::vector<std::string> registered_worktrees(const std::string& common) {
    std::vector<std::string> trees;
    std::error_code error;
    // Without a "worktrees" folder this sets the error, and the loop is skipped.
    fs::directory_iterator entries(common + "/worktrees", error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
      const std::string registration = entries->path().string();
      auto text = platform::read_record_file(registration + "/gitdir", kGitdirFileLimit);
      if (!text) continue;
      std::string link = *text;
      while (!link.empty() && (link.back() == '\n' || link.back() == '\r')) link.pop_back();
      if (link.empty()) continue;
      // A relative link starts at the registration's folder: "../../../w/.git" in
      // "/r/.git/worktrees/w" names the work tree "/r/w".
      fs::path named = link[0] == '/' ? fs::path(link) : fs::path(registration) / link;
      named = named.lexically_normal();
      if (named.filename() != ".git") continue;
      add_unique(trees, without_trailing_slash(named.parent_path().string()));
    }
    return trees;
  }

  // Lists the file for this work tree, then follows its includes depth first. The pair in added_
  // ends include cycles and keeps a file reached twice from being listed twice; the first arrival
  // decides its `included` flag.
  void add_config_file(const std::string& path, const std::string& work_tree, bool included, int depth) {
    if (depth > kIncludeDepth || !added_.insert({path, work_tree}).second) return;
    auto cached = files_.find(path);
    if (cached == files_.end()) cached = files_.emplace(path, read_config_file(path)).first;
    // The reference stays valid while the recursion below adds files, because inserting into a
    // std::map does not move its elements.
    const FileRead& read = cached->second;
    places_.config_files.push_back({path, work_tree, read.exists, included, read.entries});
    for (const auto& [name, value] : read.entries) {
      if (!is_include(name)) continue;
      // An include is relative to the including file's folder.
      if (auto target = config_path(value, fs::path(path).parent_path().string())) {
        add_config_file(*target, work_tree, true, depth + 1);
      }
    }
  }

  std::string top_;
  std::vector<std::string> outer_files_;
  GitDataPlaces places_;
  std::map<std::string, FileRead> files_;
  std::set<std::pair<std::string, std::string>> added_;
};

}  // namespace

GitResult<GitDataPlaces> git_data_places(const std::string& work_tree) {
  // Has to come before the Collector, whose constructor already asks libgit2 for the outer
  // configuration files.
  ensure_libgit2_initialised();
  Collector collector(without_trailing_slash(work_tree));
  RUVO_RETURN_IF_ERROR(collector.examine_top());
  return collector.take();
}

}  // namespace ruvo::git
