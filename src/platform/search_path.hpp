#pragma once
// The program's PATH as a list of folders: its absolute entries only, normalised (a relative or empty entry names a
// folder that depends on where a lookup happens, which a list of places cannot hold).
//
// The program keeps no relative or empty entry at all (keep_absolute_search_path, first thing at start): such an
// entry ("./node_modules/.bin", "bin", "" for the current folder) is looked up in whatever folder a lookup happens
// in, which for git, its hooks and filters is the work tree, where anything may have been written.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::platform {

// The absolute entries of a PATH text, in order and as written: the one place that splits a PATH.
std::vector<std::string_view> absolute_entries(std::string_view path);

std::vector<std::string> absolute_search_path();

// PATH as `path` gives it with its relative and empty entries dropped; "/usr/local/bin:/usr/bin:/bin" when no
// absolute one remains (an empty PATH would mean the current folder).
std::string absolute_search_path_text(std::string_view path);

// Replaces this process's PATH by absolute_search_path_text of it, so that neither the program's own lookups (git,
// sh, bwrap) nor anything it starts (git, its hooks and filters, the terminal panel's commands) inherit a relative
// entry. An unset PATH stays unset (the C library then searches /bin and /usr/bin). Call first in main, before any
// thread runs.
void keep_absolute_search_path();

// The first executable regular file named `name` in those folders.
std::optional<std::string> find_on_absolute_search_path(const std::string& name);

}  // namespace ruvo::platform
