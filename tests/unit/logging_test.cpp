/*
 * Checks which lines a filter string lets through, and how the process's logger is put in place
 * and taken away again. The filter tests parse a string and query the result directly, without a
 * logger. The install test sends lines through the free functions into a string stream and
 * searches the text that arrived. The installed logger is shared by the whole process, so a test
 * that installs one has to uninstall it, or the test that expects none would fail.
 */
#include "log/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace ruvo::log {
namespace {

TEST(LogFilter, DirectivesDecideByMostSpecificTarget) {
  struct Case {
    const char* filter;
    const char* target;
    Level level;
    bool allowed;
  };
  // An empty filter still passes errors. A directive covers its target and what follows it after
  // "::", so ruvo_vevudo=info reaches ruvo_vevudo::git but not ruvo_vevudox. The longer matching
  // target wins, even to switch lines off. A level alone applies to targets in general, a target
  // alone passes even trace, and an unknown level such as "loud" leaves its target as if unnamed.
  const Case cases[] = {
      {"", "ruvo_vevudo", Level::info, false},
      {"", "ruvo_vevudo", Level::error, true},
      {"ruvo_vevudo=info", "ruvo_vevudo", Level::info, true},
      {"ruvo_vevudo=info", "ruvo_vevudo::git", Level::info, true},
      {"ruvo_vevudo=info", "ruvo_vevudo::git", Level::debug, false},
      {"ruvo_vevudo=info", "ruvo_vevudox", Level::info, false},
      {"ruvo_vevudo=info,ruvo_vevudo::git=debug", "ruvo_vevudo::git", Level::debug, true},
      {"ruvo_vevudo=info,ruvo_vevudo::git=off", "ruvo_vevudo::git", Level::error, false},
      {"debug", "anything", Level::debug, true},
      {"ruvo_vevudo", "ruvo_vevudo::fs_watcher", Level::trace, true},
      {"ruvo_vevudo=loud", "ruvo_vevudo", Level::info, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter).allows(c.target, c.level), c.allowed) << c.filter << " " << c.target;
  }
}

TEST(LogFilter, BadDirectivesAreReportedAndSkipped) {
  std::vector<std::pair<std::string, std::string>> rejected;
  auto filter = Filter::parse("ruvo_vevudo=loud, ruvo_vevudo::git=debug,=info", &rejected);
  // The unknown level and the empty target before "=" are the two rejects. The directive between
  // them still works, and the space in front of it does not become part of its target.
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0].first, "ruvo_vevudo=loud");
  EXPECT_TRUE(filter.allows("ruvo_vevudo::git", Level::debug));
}

TEST(LogInstall, WritesTargetAndMessageThroughTheFilter) {
  std::ostringstream captured;
  ASSERT_TRUE(install("ruvo_vevudo=info", false, std::make_shared<spdlog::sinks::ostream_sink_mt>(captured)));
  EXPECT_FALSE(install("", false).has_value()) << "a second logger must be refused";
  info("ruvo_vevudo", "Starting {}", "up");
  debug("ruvo_vevudo", "hidden");
  // The sink writes to the local stream by reference, so the logger has to go before that stream
  // does.
  uninstall_for_tests();
  info("ruvo_vevudo", "after uninstall");
  const std::string out = captured.str();
  EXPECT_NE(out.find("ruvo_vevudo: Starting up"), std::string::npos);
  EXPECT_NE(out.find("info"), std::string::npos);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_EQ(out.find("after uninstall"), std::string::npos);
}

TEST(LogInstall, NothingIsWrittenWithoutALogger) {
  EXPECT_FALSE(enabled("ruvo_vevudo", Level::error));
}

}  // namespace
}  // namespace ruvo::log
