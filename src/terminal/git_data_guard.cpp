#include "terminal/git_data_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/text.hpp"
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

// Settings whose value git hands to the shell, in the work tree's top folder: filters, fsmonitor, drivers, editors,
// pagers, helpers, aliases. `name` as libgit2 gives it: section and key in lower case, a subsection as written.
bool runs_command(const std::string& name) {
  static constexpr std::string_view kExact[] = {
      "core.fsmonitor", "core.sshcommand", "core.editor", "core.pager", "core.askpass", "core.gitproxy",
      "sequence.editor", "gpg.program", "diff.external", "interactive.difffilter", "credential.helper",
      "web.browser", "uploadpack.packobjectshook"};
  static constexpr std::pair<std::string_view, std::string_view> kPatterns[] = {
      {"filter.", ".clean"},  {"filter.", ".smudge"},   {"filter.", ".process"},  {"diff.", ".command"},
      {"diff.", ".textconv"}, {"merge.", ".driver"},    {"gpg.", ".program"},     {"difftool.", ".cmd"},
      {"mergetool.", ".cmd"}, {"credential.", ".helper"}, {"browser.", ".cmd"},   {"man.", ".cmd"},
      {"alias.", ""},         {"pager.", ""}};
  if (std::find(std::begin(kExact), std::end(kExact), name) != std::end(kExact)) return true;
  return std::any_of(std::begin(kPatterns), std::end(kPatterns), [&](const auto& pattern) {
    return name.size() > pattern.first.size() + pattern.second.size() && name.starts_with(pattern.first) &&
           name.ends_with(pattern.second);
  });
}

// Programs that run the file their first argument names, and programs that run the command their arguments make.
bool is_interpreter(std::string_view program) {
  static constexpr std::string_view kNames[] = {"sh",   "bash", "dash", "zsh",  "ksh",  "mksh", "fish",
                                                "perl", "ruby", "node", "nodejs", "php", "lua", "tclsh",
                                                "deno", "bun",  "pwsh", "busybox"};
  return std::find(std::begin(kNames), std::end(kNames), program) != std::end(kNames) ||
         program.starts_with("python");
}
bool is_launcher(std::string_view program) {
  static constexpr std::string_view kNames[] = {"env", "exec", "command", "nohup", "nice", "time", "xargs",
                                                "stdbuf", "setsid", "timeout"};
  return std::find(std::begin(kNames), std::end(kNames), program) != std::end(kNames);
}

// The words of a command value that name places in the work tree as the shell git starts would take them: a
// program named with a "/" (one without is found on PATH), the script an interpreter runs whatever its name (sh
// cleanit), and an argument holding a "/" or a "." (sh -c "./x" runs a program too). Other bare arguments are
// only kept where they exist (`existing_only`): a missing one is more often a word (git-lfs clean) than a file.
struct CommandPlace {
  std::string word;
  bool existing_only = false;
};
std::vector<CommandPlace> command_places(std::string_view value) {
  constexpr std::string_view kWordBreaks = " \t\r\"'`<>:,{}*?[]";
  constexpr std::string_view kCommandBreaks = ";|&()\n!";
  std::vector<CommandPlace> places;
  bool command_position = true;
  bool script_next = false;
  std::string word;
  bool expansion = false;
  // An argument: a bare word is kept only where it exists.
  const auto add_argument = [&](std::string text) {
    if (text.empty()) return;
    const bool bare = text.find_first_of("/.") == std::string::npos;
    places.push_back({std::move(text), bare});
  };
  const auto finish_word = [&] {
    if (word.empty()) return;
    const std::string text = std::exchange(word, {});
    if (std::exchange(expansion, false)) {
      if (command_position) command_position = script_next = false;
      return;
    }
    if (command_position) {
      const auto equals = text.find('=');
      if (equals != std::string::npos && equals > 0 && text.find('/') > equals) {
        // An assignment before the program: its value may name a file.
        add_argument(text.substr(equals + 1));
        return;
      }
      if (text.find('/') != std::string::npos) places.push_back({text, false});
      const std::string_view program = std::string_view(text).substr(text.rfind('/') + 1);
      if (is_launcher(program)) return;  // the next word is the program
      command_position = false;
      script_next = is_interpreter(program);
      return;
    }
    if (text.starts_with("-")) {
      // -c and -e take a command, which names a program first; other options leave the script to come.
      if (script_next && (text == "-c" || text == "-e" || text == "--eval")) {
        command_position = true;
        script_next = false;
      }
      if (const auto equals = text.find('='); equals != std::string::npos) add_argument(text.substr(equals + 1));
      return;
    }
    if (text.find('%') != std::string::npos) return;  // git's placeholders: the file git passes
    if (script_next) {
      places.push_back({text, false});
      script_next = false;
      return;
    }
    add_argument(text);
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '$') {
      // A variable's name is no path: $HOME/bin/pager names nothing in the work tree.
      finish_word();
      expansion = i + 1 < value.size() && (std::isalnum(static_cast<unsigned char>(value[i + 1])) != 0 ||
                                           value[i + 1] == '_');
    } else if (kCommandBreaks.find(c) != std::string_view::npos) {
      finish_word();
      command_position = true;
      script_next = false;
    } else if (kWordBreaks.find(c) != std::string_view::npos) {
      finish_word();
    } else {
      word += c;
    }
  }
  finish_word();
  std::erase_if(places, [](const CommandPlace& place) { return place.word == "." || place.word == ".."; });
  return places;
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
  // A path reached through a link inside the work tree is neither: keep() refuses it.
  const auto in_git_folder = [&](const std::string& path) {
    const PathWalk walk = walk_path(path, kept.root());
    if (walk.link) return false;
    const std::string canonical = walk.full();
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
    const PathWalk walk = walk_path(path, kept.root());
    if (walk.link) return false;
    const std::string canonical = walk.full();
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
      const std::string what = fmt::format("the file that git's setting {} names", name);
      for (const auto& word : path_like_words(value)) {
        auto named = git::config_path(word, file.work_tree);
        if (!named || holds_work_tree(*named) || in_git_folder(*named)) continue;
        kept.keep(*named, WhenMissing::skip, what);
      }
      // An alias runs the shell only when it starts with "!"; otherwise its words are git's own arguments.
      if (!runs_command(name) || (name.starts_with("alias.") && !text::trim(value).starts_with("!"))) continue;
      // What the shell git starts would run or read is kept whether it exists yet or not: a missing one is made
      // as an empty folder for the command's time, which nothing can run.
      for (const auto& place : command_places(value)) {
        auto named = git::config_path(place.word, file.work_tree);
        if (!named || holds_work_tree(*named) || in_git_folder(*named)) continue;
        kept.keep(*named, place.existing_only ? WhenMissing::skip : WhenMissing::make_folder, what);
      }
    }
  }
  return {};
}

}  // namespace ruvo::terminal
