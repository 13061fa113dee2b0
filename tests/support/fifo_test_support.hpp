#pragma once
// Shared by the tests of special files in a repository: a call that may wait on a FIFO, waited for under the hang
// guard and let through afterwards, so a test that fails never leaves a thread stuck behind.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <utility>

#include "support/eventually.hpp"

namespace ruvo::testing {

// Runs `call` on a thread of its own and answers what it answers. A call that has not answered when the hang guard
// runs out fails the test, and the FIFO at `fifo` is then opened at either end until the call has gone past it.
template <typename Call>
auto answered(const std::filesystem::path& fifo, Call call) {
  auto answer = std::async(std::launch::async, std::move(call));
  if (answer.wait_for(kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "no answer while nothing wrote to " << fifo;
    while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      for (const int end : {O_WRONLY, O_RDONLY}) {
        const int fd = ::open(fifo.c_str(), end | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  return answer.get();
}

}  // namespace ruvo::testing
