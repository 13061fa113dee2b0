#pragma once
// Content filter drivers ("filter=<name>" in .gitattributes, commands under filter.<name>.clean / smudge, as Git LFS
// configures them) run by libgit2 wherever it converts content: status and diffs compare cleaned content, staging
// stores it, checkouts write smudged content. libgit2 knows no drivers of its own; without this, a filtered file
// looked modified and staging stored its unfiltered content (with Git LFS: the real file instead of the pointer).
#include <string>

namespace ruvo::git {

// Registers the driver filter with libgit2 (once, from the library's initialisation).
void register_filter_drivers();

// The command for one file, as git builds it: each "%f" becomes the path quoted for the shell; nothing else in the
// text changes.
std::string filter_command_for(const std::string& command, const std::string& path);

// An error the driver filter set with this exact text is shown alone (it is a sentence of ours, not libgit2's).
bool is_filter_refusal(const std::string& message);

}  // namespace ruvo::git
