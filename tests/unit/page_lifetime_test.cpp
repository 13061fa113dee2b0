// The page's lifetime: a call keeps the token of the page that made it, which fires when that page goes away; a late
// notice about an earlier page leaves the page now shown alone.
#include <gtest/gtest.h>

#include "platform/page_lifetime.hpp"

namespace {

TEST(PageLifetime, EachPageHasItsOwnToken) {
  ruvo::platform::PageLifetime life;
  const auto first = life.token();
  const auto first_page = life.generation();
  EXPECT_FALSE(first.stop_requested());

  life.end();  // a reload
  EXPECT_TRUE(first.stop_requested());
  const auto second = life.token();
  EXPECT_FALSE(second.stop_requested());
  EXPECT_NE(life.generation(), first_page);

  life.end(first_page);  // the first page's event stream closing late
  EXPECT_FALSE(second.stop_requested());
  life.end(life.generation());  // the second page's window closing
  EXPECT_TRUE(second.stop_requested());
  EXPECT_FALSE(life.token().stop_requested());
}

TEST(PageLifetime, StopCallbacksMayAskForTheNextPage) {
  ruvo::platform::PageLifetime life;
  bool next_page_live = false;
  std::stop_callback on_end(life.token(), [&] { next_page_live = !life.token().stop_requested(); });
  life.end();
  EXPECT_TRUE(next_page_live);
}

}  // namespace
