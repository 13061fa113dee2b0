#include "git/user_config_copy.hpp"

#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "git/config_path.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/repo_config.hpp"

namespace ruvo::git {
namespace {

// What is copied: the keys, as libgit2 names them (section and key in lower case), whose values only shape how git
// reads and shows a repository: flags, numbers, names, formats, patterns and the paths of files git reads. None of
// them is run or sent anywhere, so none is a place for a credential. Left out is everything else, aliases included
// (a shell alias is a command line, and a plain one can carry "-c http.extraHeader=..." or "--upload-pack=..."),
// and every value that names a program: pagers, editors, core.sshCommand, core.fsmonitor, filter, diff and merge
// drivers' commands, credential helpers.
constexpr std::string_view kShapingKeys[] = {
    "user.name",           "user.email",
    "core.autocrlf",       "core.eol",              "core.safecrlf",        "core.filemode",
    "core.ignorecase",     "core.precomposeunicode", "core.protecthfs",     "core.protectntfs",
    "core.quotepath",      "core.whitespace",       "core.excludesfile",    "core.attributesfile",
    "core.abbrev",         "core.symlinks",         "core.trustctime",      "core.checkstat",
    "core.untrackedcache", "core.commentchar",      "core.bigfilethreshold", "core.warnambiguousrefs",
    "core.commitgraph",    "core.multipackindex",   "core.preloadindex",    "core.sparsecheckout",
    "core.sparsecheckoutcone",
    "diff.algorithm",      "diff.renames",          "diff.renamelimit",     "diff.colormoved",
    "diff.colormovedws",   "diff.mnemonicprefix",   "diff.noprefix",        "diff.context",
    "diff.interhunkcontext", "diff.indentheuristic", "diff.relative",       "diff.submodule",
    "diff.wordregex",      "diff.ignoresubmodules", "diff.statgraphwidth",  "diff.dirstat",
    "diff.orderfile",
    "merge.conflictstyle", "merge.renames",         "merge.renamelimit",    "merge.directoryrenames",
    "pull.rebase",         "pull.ff",               "rebase.autosquash",    "rebase.autostash",
    "rebase.updaterefs",   "rebase.instructionformat", "fetch.prune",       "fetch.prunetags",
    "fetch.recursesubmodules", "init.defaultbranch", "safe.directory",      "help.autocorrect",
    "interactive.singlekey",
};
// Sections all of whose keys are of that kind (colours, columns, log, pretty formats, status, grep, blame ...).
constexpr std::string_view kShapingSections[] = {
    "advice", "blame", "color", "column", "feature", "grep", "i18n", "index", "log", "pretty", "status"};
// The keys of a diff driver (diff.<driver>.<key>) that describe a file's text; its command and textconv are programs.
constexpr std::string_view kDiffDriverKeys[] = {"xfuncname", "funcname", "wordregex", "binary"};

using CopiedEntry = std::pair<std::string, std::optional<std::string>>;

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

bool copied(const std::string& name, const std::optional<std::string>& value) {
  const std::string_view whole(name);
  const auto first = whole.find('.');
  const auto last = whole.rfind('.');
  if (first == std::string_view::npos) return false;
  const std::string_view section = whole.substr(0, first);
  const std::string_view key = whole.substr(last + 1);
  const bool shaping = listed(kShapingSections, section) ||
                       (first == last ? listed(kShapingKeys, whole) : section == "diff" && listed(kDiffDriverKeys, key));
  return shaping && !display_config_value(name, value.value_or("")).redacted;
}

GitResult<std::vector<CopiedEntry>> file_entries(const std::string& path, git_repository* repo) {
  std::vector<CopiedEntry> entries;
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return entries;
  RUVO_ASSIGN_OR_RETURN(config, acquire(git_config_new));
  // With the repository, conditional includes choose as git does there.
  RUVO_RETURN_IF_ERROR(
      check(git_config_add_file_ondisk(config->get(), path.c_str(), GIT_CONFIG_LEVEL_GLOBAL, repo, 0)));
  RUVO_ASSIGN_OR_RETURN(iterator, acquire(git_config_iterator_new, config->get()));
  git_config_entry* entry = nullptr;
  while (true) {
    const int rc = git_config_next(&entry, iterator->get());  // the entry belongs to the iterator
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) return failure(rc);
    if (entry->name == nullptr) continue;
    entries.emplace_back(entry->name,
                         entry->value != nullptr ? std::optional<std::string>(entry->value) : std::nullopt);
  }
  clear_libgit2_error();
  return entries;
}

std::string config_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// One "[section "subsection"]" header per entry: git reads repeated sections as one.
std::string file_text(const std::vector<CopiedEntry>& entries) {
  std::string text;
  for (const auto& [name, value] : entries) {
    const auto first = name.find('.');
    const auto last = name.rfind('.');
    if (first == std::string::npos || last + 1 >= name.size()) continue;
    // Appended piece by piece: GCC 12 at -O2 misreads "[" + substr(...) as an overflowing copy.
    std::string header = "[";
    header.append(name, 0, first);
    if (last > first) {
      const std::string subsection = name.substr(first + 1, last - first - 1);
      if (subsection.find('\n') != std::string::npos) continue;  // git could not read it back
      header += ' ';
      header += config_quoted(subsection);
    }
    text += header;
    text += "]\n\t";
    text.append(name, last + 1);
    if (value) text += " = " + config_quoted(*value);
    text += "\n";
  }
  return text;
}

}  // namespace

GitResult<UserConfigCopy> user_config_copy(const std::string& work_tree) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(work_tree));
  std::vector<CopiedEntry> kept;
  std::optional<std::string> excludes;
  std::optional<std::string> attributes;
  for (const auto& path : user_config_files()) {
    RUVO_ASSIGN_OR_RETURN(entries, file_entries(path, repo->get()));
    for (auto& entry : *entries) {
      if (!copied(entry.first, entry.second)) continue;
      if (entry.first == "core.excludesfile" && entry.second) excludes = config_path(*entry.second, std::nullopt);
      if (entry.first == "core.attributesfile" && entry.second) attributes = config_path(*entry.second, std::nullopt);
      kept.push_back(std::move(entry));
    }
  }
  UserConfigCopy copy{.text = file_text(kept)};
  for (const auto& file : {excludes, attributes}) {
    if (file) copy.ignore_files.push_back(*file);
  }
  return copy;
}

}  // namespace ruvo::git
