/*
 * Turns paths that must not change into lists of folders to make, bind read-only and pin, or into
 * a sentence refusing the command. Each path is first walked component by component against the
 * real file system, stopping at a symbolic link inside the root or at the first part that does not
 * exist. The result decides whether the path is ignored, refused or added to the lists, which grow
 * without duplicates over many calls. The first refusal makes later keep calls do nothing. The
 * lists are pruned and ordered only at the end, when they are moved out, so that step comes last.
 */
#include "terminal/kept_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>

#include <fmt/core.h>

#include "platform/canonical_path.hpp"

namespace ruvo::terminal {
namespace {

namespace fs = std::filesystem;

// The kernel's own bound on links followed in one lookup.
constexpr int kLinkLimit = 40;

// The parent of "/a" and of "/" is "/", so ".." at the top stays there, as in the kernel.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Empty parts vanish, so "/a//b/" gives "a", "b"; "." and ".." stay in, since only the walk can
// tell what ".." leads to.
std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c != '/') {
      part += c;
    } else if (!part.empty()) {
      parts.push_back(std::exchange(part, {}));
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

std::optional<std::string> link_target(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  // A target that fills the whole buffer may have been cut short, so it counts as unreadable.
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(length));
  return target;
}

void add_once(std::vector<std::string>& list, const std::string& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

// Outer first: a folder always comes before what lies in it.
void sort_outer_first(std::vector<std::string>& paths) {
  // A folder's path is shorter than any path inside it, so ordering by length is enough.
  std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
}

}  // namespace

std::string PathWalk::full() const { return missing.empty() ? existing : joined(existing, missing); }

PathWalk walk_path(const std::string& path, const std::string& root) {
  PathWalk walk{.existing = "/"};
  std::deque<std::string> pending = components(path);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // Links were resolved on the way here, so the parent by text is also the real parent.
      walk.existing = parent_of(walk.existing);
      continue;
    }
    const std::string next = joined(walk.existing, name);
    struct stat info{};
    if (::lstat(next.c_str(), &info) != 0) {
      // Nothing further exists: the rest is only text, normalised as the kernel would walk it once made.
      std::vector<std::string> rest = {name};
      for (const auto& part : pending) {
        if (part == ".") continue;
        if (part != "..") {
          rest.push_back(part);
        } else if (!rest.empty()) {
          rest.pop_back();
        } else {
          // With existing "/w/a" and the rest "x/../../y", "x" is dropped, the second ".." moves
          // existing up to "/w", and missing becomes "y".
          walk.existing = parent_of(walk.existing);
        }
      }
      for (const auto& part : rest) walk.missing += (walk.missing.empty() ? "" : "/") + part;
      return walk;
    }
    if (S_ISLNK(info.st_mode)) {
      if (platform::path_within(next, root)) {
        walk.link = next;
        return walk;
      }
      auto target = link_target(next);
      if (!target || ++links > kLinkLimit) {
        walk.missing = name;
        return walk;
      }
      auto parts = components(*target);
      // The target's parts go before what is still pending. existing is still the folder holding
      // the link, where a relative target starts: "/x/l" pointing to "../y", followed by "z",
      // continues as "../y/z" from "/x".
      pending.insert(pending.begin(), parts.begin(), parts.end());
      if (!target->empty() && (*target)[0] == '/') walk.existing = "/";
      continue;
    }
    walk.existing = next;
  }
  return walk;
}

KeptPathsBuilder::KeptPathsBuilder(std::string root) : root_(std::move(root)) {}

void KeptPathsBuilder::keep(const std::string& path, WhenMissing when_missing, std::string_view what) {
  if (refused()) return;
  const PathWalk walk = walk_path(path, root_);
  if (walk.link) {
    struct stat info{};
    // stat follows links, so a mere guess at a path that leads nowhere is dropped instead of
    // refusing the command.
    if (when_missing == WhenMissing::skip && ::stat(path.c_str(), &info) != 0) return;
    return refuse(fmt::format(
        "Commands cannot run in this repository: {} ({}) is reached through the symbolic link {} inside the work "
        "tree, which a command could point elsewhere. Replace the link with the folder or file it names, or run "
        "the command yourself in the terminal panel.",
        what, path, *walk.link));
  }
  const std::string full = walk.full();
  if (!platform::path_within(full, root_)) return;  // outside the root everything is read-only already
  if (!walk.missing.empty()) {
    if (when_missing == WhenMissing::skip) return;
    if (when_missing == WhenMissing::refuse) {
      return refuse(fmt::format(
          "Commands cannot run in this repository: {} ({}) does not exist, and a file a command made there would "
          "be read later. Create it (it may be empty) or remove the setting that names it, or run the command "
          "yourself in the terminal panel.",
          what, path));
    }
  }
  if (full == root_) {
    return refuse(fmt::format(
        "Commands cannot run in this repository: {} is the work tree itself ({}), where a command could change "
        "what is read or run later. Run the command yourself in the terminal panel.",
        what, root_));
  }
  // Each level gets its own entry: existing "/w" with missing "a/b" adds "/w/a", then "/w/a/b".
  if (!walk.missing.empty()) {
    std::string at = walk.existing;
    for (const auto& part : components(walk.missing)) {
      at = joined(at, part);
      add_once(kept_.to_make, at);
    }
  }
  add_once(kept_.read_only, full);
  // Keeping "/w/a/b/c" under root "/w" pins "/w/a/b" and "/w/a". The root itself is not pinned.
  for (std::string folder = parent_of(full); folder != root_ && platform::path_within(folder, root_);
       folder = parent_of(folder)) {
    add_once(kept_.pinned, folder);
  }
}

// Neither the root nor a refusal is checked here, nothing is pinned, and a path that cannot be
// resolved is passed over silently.
void KeptPathsBuilder::show_read_only(const std::string& path) {
  if (auto canonical = platform::canonical_path(path)) add_once(kept_.read_only, *canonical);
}

void KeptPathsBuilder::refuse(std::string sentence) {
  if (!refused()) kept_.refusal = std::move(sentence);
}

// The lists gathered before a refusal are returned with it, so a caller has to look at refusal
// first.
KeptPaths KeptPathsBuilder::take() {
  // What lies inside a read-only path is kept by it already: a folder pinned there could not be renamed anyway, and
  // a second read-only bind adds nothing.
  const auto inside_other = [&](const std::string& path) {
    return std::any_of(kept_.read_only.begin(), kept_.read_only.end(), [&](const std::string& kept) {
      return kept != path && platform::path_within(path, kept);
    });
  };
  // Keeping "/w/a/b" and then "/w/a" leaves "/w/a" both pinned and read-only; only the read-only
  // entry remains. The separate search is needed because inside_other does not match a path
  // against itself.
  std::erase_if(kept_.pinned, [&](const std::string& folder) {
    return inside_other(folder) ||
           std::find(kept_.read_only.begin(), kept_.read_only.end(), folder) != kept_.read_only.end();
  });
  // Collected apart because inside_other reads the full read_only list while the loop runs.
  std::vector<std::string> outermost;
  for (const auto& path : kept_.read_only) {
    if (!inside_other(path)) outermost.push_back(path);
  }
  kept_.read_only = std::move(outermost);
  sort_outer_first(kept_.read_only);
  sort_outer_first(kept_.pinned);
  sort_outer_first(kept_.to_make);
  return std::move(kept_);
}

}  // namespace ruvo::terminal
