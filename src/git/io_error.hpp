#pragma once
#include <system_error>

#include "git/git_error.hpp"

namespace ruvo::git {

// An I/O failure as an engine error: "<description> (os error N)", code -1, class 0.
GitError io_error_to_git_error(const std::error_code& error);
GitError io_error_to_git_error(int error_number);

}  // namespace ruvo::git
