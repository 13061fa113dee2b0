#include "platform/page_lifetime.hpp"

#include <utility>

namespace ruvo::platform {

std::stop_token PageLifetime::token() const {
  std::lock_guard lock(mutex_);
  return source_.get_token();
}

std::uint64_t PageLifetime::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void PageLifetime::end() {
  std::stop_source ended;
  {
    std::lock_guard lock(mutex_);
    ended = std::exchange(source_, std::stop_source());
    ++generation_;
  }
  // Outside the lock: the stop callbacks run here and may ask for the new page's token.
  ended.request_stop();
}

void PageLifetime::end(std::uint64_t generation) {
  std::stop_source ended;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    ended = std::exchange(source_, std::stop_source());
    ++generation_;
  }
  ended.request_stop();
}

}  // namespace ruvo::platform
