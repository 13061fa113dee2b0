#pragma once
// Content filter drivers ("filter=<name>" in .gitattributes, commands under filter.<name>.clean / smudge, as Git LFS
// configures them) run by libgit2 wherever it converts content: status and diffs compare cleaned content, staging
// stores it, checkouts write smudged content. libgit2 knows no drivers of its own; without this, a filtered file
// looked modified and staging stored its unfiltered content (with Git LFS: the real file instead of the pointer).
#include <chrono>
#include <atomic>
#include <cstddef>
#include <memory>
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
  // A stop request kills a running driver at once; without one, the application's shutdown does
  // (runtime::shutdown_token()).
  std::stop_token stop;
};

// The limits every later driver run uses (thread-safe). Tests shorten the time limit or stop drivers themselves.
void set_filter_limits(FilterLimits limits);
FilterLimits filter_limits();

// The time limit runs out at most once per command. While a scope lives on a thread, the driver runs there (and on
// worker threads that adopt it) share it: once one of them was killed at the time limit, every later driver run of
// the command is refused at once with the same sentence, so a command whose driver hangs answers after one limit,
// however often it (or a fallback) would run the driver again. A scope made while another is in effect on the
// thread keeps the outer one.
class FilterLimitScope {
 public:
  // Set once a driver of the command ran into the time limit.
  using Spent = std::shared_ptr<std::atomic<bool>>;
  FilterLimitScope();
  // For a worker thread: the scope of the thread that started it (null: none).
  explicit FilterLimitScope(Spent adopted);
  ~FilterLimitScope();
  FilterLimitScope(const FilterLimitScope&) = delete;
  FilterLimitScope& operator=(const FilterLimitScope&) = delete;

  // The scope in effect on this thread (null: none).
  static Spent current();

 private:
  Spent previous_;
};

// An error the driver filter set with this exact text is shown alone (it is a sentence of ours, not libgit2's).
bool is_filter_refusal(const std::string& message);

}  // namespace ruvo::git
