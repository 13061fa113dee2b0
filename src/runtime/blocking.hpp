#pragma once
// Runs a blocking body and turns an abnormal end (an exception escaping it) into the "Task join error: {}" sentence.
// Command handlers already run on the blocking pool, so the body runs on the calling thread.
#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include <fmt/core.h>
#include "base/result.hpp"

namespace ruvo::runtime {

// The runtime's description of a blocking task that failed.
inline std::string describe_task_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("task panicked: {}", e.what());
  } catch (...) {
    return "task panicked";
  }
}

// Result: the body's value, or the failure description (without the "Task join error: " prefix).
template <typename F>
auto run_blocking(F&& body) -> ruvo::Result<std::invoke_result_t<F>, std::string> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (...) {
    return std::unexpected(describe_task_failure(std::current_exception()));
  }
}

inline std::string task_join_error(const std::string& description) { return fmt::format("Task join error: {}", description); }

}  // namespace ruvo::runtime
