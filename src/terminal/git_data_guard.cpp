#include "terminal/git_data_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "git/config_path.hpp"
#include "git/git_data_places.hpp"
#include "platform/canonical_path.hpp"

namespace ruvo::terminal {
namespace {

namespace fs = std::filesystem;

// The words of a value that may name a file: what lies between the shell's quotes and operators and the "=" of an
// option, when it holds a "/" or a "." as a path or a script's name does.
std::vector<std::string> path_like_words(std::string_view value) {
  constexpr std::string_view kBreaks = " \t\r\n\"'`=;|&()<>$:!,{}*?[]";
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < value.size()) {
    const std::size_t end = std::min(value.find_first_of(kBreaks, start), value.size());
    const std::string_view word = value.substr(start, end - start);
    if (!word.empty() && word != "." && word != ".." && word.find_first_of("/.") != std::string_view::npos) {
      words.emplace_back(word);
    }
    start = end + 1;
  }
  return words;
}

bool is_include(const std::string& name) {
  return name == "include.path" || (name.starts_with("includeif.") && name.ends_with(".path"));
}

std::string canonical_or_same(const std::string& path) {
  auto canonical = platform::canonical_path(path);
  return canonical ? *canonical : path;
}

}  // namespace

ruvo::Result<void, std::string> keep_git_data(KeptPathsBuilder& kept) {
  auto places = git::git_data_places(kept.root());
  if (!places) {
    return std::unexpected(fmt::format(
        "Commands cannot run: this repository's git data could not be read ({}), so their sandbox cannot keep it "
        "out of their reach.",
        places.error().message));
  }

  std::vector<std::string> git_folders;
  for (const auto& folder : places->git_folders) {
    kept.keep(folder, WhenMissing::skip, "a git folder");
    // One outside the work tree may lie in the hidden home folder; the command's git still reads it.
    kept.show_read_only(folder);
    git_folders.push_back(canonical_or_same(folder));
  }
  const auto in_git_folder = [&](const std::string& path) {
    const std::string canonical = walk_path(path, kept.root()).full();
    return std::any_of(git_folders.begin(), git_folders.end(),
                       [&](const std::string& folder) { return platform::path_within(canonical, folder); });
  };

  for (const auto& link : places->link_places) {
    struct stat info{};
    if (::lstat(link.c_str(), &info) == 0) {
      kept.keep(link, WhenMissing::skip, "the .git link of a work tree");
    } else {
      kept.keep(fs::path(link).parent_path().string(), WhenMissing::make_folder,
                "the folder of a submodule or linked worktree");
    }
  }

  std::vector<std::string> work_trees;
  for (const auto& tree : places->work_trees) work_trees.push_back(canonical_or_same(tree));
  // A value naming a work tree, or a folder holding one, is a location (core.worktree, a remote beside it), never a
  // file to keep: keeping it would leave the command nothing to change.
  const auto holds_work_tree = [&](const std::string& path) {
    const std::string canonical = walk_path(path, kept.root()).full();
    return std::any_of(work_trees.begin(), work_trees.end(),
                       [&](const std::string& tree) { return platform::path_within(tree, canonical); });
  };

  for (const auto& file : places->config_files) {
    if (in_git_folder(file.path)) {
      // Kept with its folder.
    } else if (file.included) {
      kept.keep(file.path, WhenMissing::refuse, "a file that git's configuration includes");
    } else if (file.exists) {
      kept.keep(file.path, WhenMissing::skip, "a git configuration file");
    }
    for (const auto& [name, value] : file.entries) {
      if (is_include(name) || name == "core.worktree") continue;
      if (name == "core.hookspath") {
        if (auto hooks = git::config_path(value, file.work_tree); hooks && !in_git_folder(*hooks)) {
          kept.keep(*hooks, WhenMissing::make_folder, "the hooks folder that git's configuration names");
        }
        continue;
      }
      for (const auto& word : path_like_words(value)) {
        auto named = git::config_path(word, file.work_tree);
        if (!named || holds_work_tree(*named) || in_git_folder(*named)) continue;
        kept.keep(*named, WhenMissing::skip, fmt::format("the file that git's setting {} names", name));
      }
    }
  }
  return {};
}

}  // namespace ruvo::terminal
