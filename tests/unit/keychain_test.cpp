// The keychain through libsecret against a real gnome-keyring on a private session bus.
#include <gtest/gtest.h>

#include "platform/keychain.hpp"
#include "support/private_keyring.hpp"

namespace {

using ruvo::platform::KeychainEntry;

// The steps share one keyring and build on one another: what is stored, replaced and deleted in
// one step is what the next one reads.
TEST(Keychain, StoresReadsAndDeletesAnItemInAPrivateKeyring) {
  const auto& keyring = ruvo::testing::private_keyring();
  if (!keyring.skip_reason().empty()) GTEST_SKIP() << keyring.skip_reason();
  ASSERT_EQ(keyring.error(), "");

  const KeychainEntry entry{"com.ruvo.vevudo", "ruvo_customer_access"};
  // The first string is the same and the second differs, so the last check can show that replacing
  // and deleting one entry leaves its neighbour's secret alone.
  const KeychainEntry neighbour{"com.ruvo.vevudo", "token_github"};
  // A missing item is a success that holds nullopt, not an error. The result itself is therefore
  // checked first and its content second.
  auto absent = ruvo::platform::keychain_read(entry);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(*absent, std::nullopt);

  // The raw string puts quotes and a backslash followed by n into the secret, so a store that
  // escaped or cut the text would show in the comparison.
  ASSERT_TRUE(ruvo::platform::keychain_store(entry, R"({"access_token":"a b\n","expires_at":1})"));
  ASSERT_TRUE(ruvo::platform::keychain_store(neighbour, "gh-token"));
  EXPECT_EQ(ruvo::platform::keychain_read(entry).value(), R"({"access_token":"a b\n","expires_at":1})");

  ASSERT_TRUE(ruvo::platform::keychain_store(entry, "replaced"));  // one item per entry, the latest secret
  EXPECT_EQ(ruvo::platform::keychain_read(entry).value(), "replaced");

  EXPECT_EQ(ruvo::platform::keychain_delete(entry).value(), true);
  EXPECT_EQ(ruvo::platform::keychain_read(entry).value(), std::nullopt);
  EXPECT_EQ(ruvo::platform::keychain_delete(entry).value(), false);  // nothing left to remove
  EXPECT_EQ(ruvo::platform::keychain_read(neighbour).value(), "gh-token");
}

}  // namespace
