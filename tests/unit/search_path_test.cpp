// The program's PATH keeps no relative or empty entry: such an entry names whatever folder a lookup happens in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/search_path.hpp"
#include "support/scoped_environment.hpp"

namespace {

using ruvo::testing::ScopedEnvironment;

TEST(SearchPath, RelativeAndEmptyEntriesAreDropped) {
  struct Case {
    const char* path;
    const char* kept;
  };
  const std::vector<Case> cases = {
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {"./node_modules/.bin:/usr/bin:bin:/bin", "/usr/bin:/bin"},
      {":/usr/bin::/bin:", "/usr/bin:/bin"},
      {"/opt/tool/bin/../bin:.", "/opt/tool/bin/../bin"},
      {"", "/usr/local/bin:/usr/bin:/bin"},  // an empty PATH would mean the current folder
      {"node_modules/.bin:.", "/usr/local/bin:/usr/bin:/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ruvo::platform::absolute_search_path_text(c.path), c.kept);
    const ScopedEnvironment path("PATH", c.path);
    ruvo::platform::keep_absolute_search_path();
    EXPECT_EQ(std::string(std::getenv("PATH")), c.kept);
  }
  const ScopedEnvironment unset("PATH", std::nullopt);
  ruvo::platform::keep_absolute_search_path();
  EXPECT_EQ(std::getenv("PATH"), nullptr);
}

}  // namespace
