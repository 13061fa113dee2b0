#include "git/io_error.hpp"

#include "base/text.hpp"

namespace ruvo::git {

GitError io_error_to_git_error(const std::error_code& error) {
  // Operating-system errors read "<description> (os error N)"; other categories carry their own description.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return io_error_to_git_error(error.value());
  }
  return GitError::plain(error.message());
}

GitError io_error_to_git_error(int error_number) { return GitError::plain(text::os_error_text(error_number)); }

}  // namespace ruvo::git
