#include "git/user_config_copy.hpp"

#include <git2.h>
#include <sys/stat.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "git/config_path.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/repo_config.hpp"

namespace ruvo::git {
namespace {

// The sections that shape how git reads and shows the repository, none of which holds credentials by design (a
// value that still carries some is dropped below).
constexpr std::array<std::string_view, 24> kCopiedSections = {
    "alias",  "core",   "color", "column", "diff", "merge", "log",    "pretty", "status",  "grep",  "blame",
    "init",   "pull",   "rebase", "fetch", "advice", "i18n", "safe",  "filter", "pager",   "help",  "feature",
    "index",  "interactive"};

using CopiedEntry = std::pair<std::string, std::optional<std::string>>;

bool copied(const std::string& name, const std::optional<std::string>& value) {
  const std::string_view section = std::string_view(name).substr(0, name.find('.'));
  const bool identity = name == "user.name" || name == "user.email";
  if (!identity && std::find(kCopiedSections.begin(), kCopiedSections.end(), section) == kCopiedSections.end()) {
    return false;
  }
  return !display_config_value(name, value.value_or("")).redacted;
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
