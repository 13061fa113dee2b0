// Page input nested deeper than copies and output of a value can take is refused with one sentence while reading.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "platform/page_bridge.hpp"

namespace ruvo {
namespace {

std::string nested_args(std::size_t depth, const std::string& open = "[", const std::string& close = "]") {
  std::string args;
  for (std::size_t i = 0; i < depth; ++i) args += open;
  for (std::size_t i = 0; i < depth; ++i) args += close;
  return R"({"kind":"invoke","cmd":"get_status","args":)" + args + "}";
}

TEST(DeepJson, BridgeRefusesRequestsDeeperThanTheLimitWithTheSentence) {
  // The request object itself is one level: args of depth 255 make 256 in all.
  auto fine = platform::parse_bridge_request(nested_args(kMaxJsonDepth - 1));
  ASSERT_TRUE(fine.has_value()) << fine.error();
  EXPECT_EQ(std::get<platform::InvokeRequest>(*fine).cmd, "get_status");

  for (std::size_t depth : {std::size_t{kMaxJsonDepth}, std::size_t{60000}, std::size_t{1000000}}) {
    for (const auto& [open, close] : {std::pair<std::string, std::string>{"[", "]"}, {"{\"a\":", "}"}}) {
      auto refused = platform::parse_bridge_request(nested_args(depth, open, close));
      ASSERT_FALSE(refused.has_value()) << depth;
      EXPECT_EQ(refused.error(), "The data is nested more than 256 levels deep");
    }
  }
  // Unbalanced or cut-off text deeper than the limit is refused the same way, as soon as reading passes the limit.
  EXPECT_EQ(platform::parse_bridge_request(std::string(100000, '[')).error(), kJsonTooDeep);
  EXPECT_EQ(platform::parse_bridge_request("{\"kind\":").error(), platform::kRequestNotUnderstood);
}

}  // namespace
}  // namespace ruvo
