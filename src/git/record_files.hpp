#pragma once
// The record files the engine reads itself (a prepared message, the submodule list, a commit-graph chain, attribute
// and ignore files) go through read_record: a FIFO, a device or a huge file in a hostile repository never stalls or
// bloats a command. The prepared messages it writes for git go through write_record.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "git/git_error.hpp"

namespace ruvo::git {

// Messages, .gitmodules and commit-graph chains: far beyond any real one.
inline constexpr std::size_t kRecordFileLimit = 16 * 1024 * 1024;

// git ignores an attribute or ignore file larger than this.
inline constexpr std::size_t kPatternFileLimit = 100 * 1024 * 1024;

// The file's bytes, or none when it does not exist (ENOENT, ENOTDIR). Anything but a regular file is refused with
// "<name> is not a regular file", a file over `limit` bytes with "<name> is larger than <limit> bytes"; `name` is
// how the sentence names the file. `extra_flags` as platform::read_record_file (O_NOFOLLOW).
GitResult<std::optional<std::string>> read_record(const std::string& path, std::size_t limit, std::string_view name,
                                                  int extra_flags = 0);

// Replaces a record file git reads back (a prepared commit message) with `bytes`. A symbolic link or anything but a
// regular file in its place is refused with "Cannot write <name>", as is any failure to write it whole, so a hostile
// repository cannot turn the write onto another file.
GitResult<void> write_record(const std::string& path, std::string_view bytes, std::string_view name);

}  // namespace ruvo::git
