#pragma once
// Content filter drivers ("filter=<name>" in .gitattributes, commands under filter.<name>.clean / smudge, as Git LFS
// configures them) run by libgit2 wherever it converts content: status and diffs compare cleaned content, staging
// stores it, checkouts write smudged content. libgit2 knows no drivers of its own; without this, a filtered file
// looked modified and staging stored its unfiltered content (with Git LFS: the real file instead of the pointer).
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

namespace ruvo::git {

// Registers the driver filter with libgit2 (once, from the library's initialisation).
void register_filter_drivers();

// The command for one file, as git builds it: each "%f" becomes the path quoted for the shell; nothing else in the
// text changes.
std::string filter_command_for(const std::string& command, const std::string& path);

// How long a driver may run and how much a clean command may produce. Whatever holds the command up ends with a
// sentence instead of holding the repository's operation lock for ever.
struct FilterLimits {
  // A driver that has not finished by then is killed with its process group.
  std::chrono::milliseconds timeout = std::chrono::minutes(5);
  // libgit2 keeps a clean command's whole output in memory before it stores the blob: past this many bytes (or
  // twice the content, when that is more) the command is killed and the file refused. A smudge command's output
  // past it streams on to the work tree instead.
  std::size_t clean_output_limit = std::size_t{64} << 20;
  // A stop request (the application shutting down) kills a running driver at once.
  std::stop_token stop;
};

// The limits every later driver run uses (thread-safe). The application sets its shutdown token here; tests shorten
// the time limit.
void set_filter_limits(FilterLimits limits);
FilterLimits filter_limits();

// An error the driver filter set with this exact text is shown alone (it is a sentence of ours, not libgit2's).
bool is_filter_refusal(const std::string& message);

}  // namespace ruvo::git
