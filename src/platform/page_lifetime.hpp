#pragma once
// The life of one load of the page: from the moment it starts loading until it is reloaded, navigated away or its
// window closes. The window and the test host hand the token of the page now shown to every call it makes
// (commands::Dispatcher); work that must not outlive the page that asked for it (the assistant's agent turn and the
// command it runs) watches that token.
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace ruvo::platform {

class PageLifetime {
 public:
  // The token of the page now shown; it fires when that page goes away.
  std::stop_token token() const;
  // Which page that is (counts up from 0 with every page).
  std::uint64_t generation() const;

  // The page now shown went away: its token fires, and the next page gets a fresh one.
  void end();
  // The same, only when `generation` is still the page now shown (a late notice about an earlier page changes
  // nothing).
  void end(std::uint64_t generation);

 private:
  mutable std::mutex mutex_;
  std::stop_source source_;
  std::uint64_t generation_ = 0;
};

}  // namespace ruvo::platform
