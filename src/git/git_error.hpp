#pragma once
// The engine error of every Git operation: a sentence for the page plus libgit2's code and class. The system's own
// sentences carry code -1 and class 0 and therefore display alone.
#include <cstdint>
#include <expected>
#include <string>

#include "base/result.hpp"

namespace ruvo::git {

struct GitError {
  std::string message;
  std::int32_t code = -1;
  std::int32_t klass = 0;

  // One of the system's own sentences.
  static GitError plain(std::string message) { return GitError{std::move(message), -1, 0}; }
  // Reads (and clears) libgit2's last error of this thread for a call that returned `code`. Call it right after the
  // failing call, on the same thread.
  static GitError from_libgit2(int code);

  // "message; class=Name (n); code=Name (n)" as the page shows it.
  std::string display() const;
};

// Text that cannot be handed to the C interfaces because it holds a NUL byte.
inline constexpr const char* kNulByteSentence = "data contained a nul byte that could not be represented as a string";

// The result of every Git operation; a dropped one does not compile (see base/result.hpp).
template <typename T>
using GitResult = Result<T, GitError>;

// The one way a libgit2 result code becomes an engine result. Both read the error right away, so call them directly
// on the call's result:
//   if (int rc = git_index_write(index); rc < 0) return failure(rc);   // early return from any GitResult<T>
//   return check(git_index_write(index));                               // the call's outcome is the result
inline std::unexpected<GitError> failure(int code) { return std::unexpected(GitError::from_libgit2(code)); }
// Refuses an operation with one of the system's own sentences.
inline std::unexpected<GitError> refuse(std::string sentence) { return std::unexpected(GitError::plain(std::move(sentence))); }
inline GitResult<void> check(int code) {
  if (code < 0) return failure(code);
  return {};
}

}  // namespace ruvo::git
