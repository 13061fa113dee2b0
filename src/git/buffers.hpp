#pragma once
// libgit2's out-buffers (git_buf, git_strarray) as owners that dispose of them when they go out of scope.
#include <git2.h>

#include <cstddef>
#include <string_view>

namespace ruvo::git {

// A git_buf that is disposed of when it goes out of scope.
struct Buf {
  git_buf buf = GIT_BUF_INIT;
  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { git_buf_dispose(&buf); }
  git_buf* operator&() { return &buf; }
  std::string_view view() const { return buf.ptr ? std::string_view(buf.ptr, buf.size) : std::string_view(); }
};

// A libgit2 string list (remote names, rename problems) that is disposed of when it goes out of scope.
struct StrArray {
  git_strarray array{nullptr, 0};
  StrArray() = default;
  StrArray(const StrArray&) = delete;
  StrArray& operator=(const StrArray&) = delete;
  ~StrArray() { git_strarray_dispose(&array); }
  git_strarray* operator&() { return &array; }
  size_t size() const { return array.count; }
  const char* operator[](size_t i) const { return array.strings[i]; }
};

}  // namespace ruvo::git
