// How records become JSON: optional members as their value or null, and the writer generated from a member list.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace ruvo {
namespace {

struct Inner {
  int id = 0;
};
// A record with a writer of its own and no JSON form nlohmann knows.
Json to_json(const Inner& inner) { return Json{{"inner_id", inner.id}}; }

struct Outer {
  std::string zeta;
  std::optional<std::string> alpha;
  std::vector<int> counts;
  std::optional<int> missing;
  bool flag = false;
};
RUVO_JSON_RECORD(Outer, zeta, alpha, counts, missing, flag)

TEST(JsonRecords, GeneratedWriterKeepsTheListedOrderAndWritesAbsentMembersAsNull) {
  const Outer outer{"z", "a", {1, 2}, std::nullopt, true};
  EXPECT_EQ(to_json(outer).dump(), R"({"zeta":"z","alpha":"a","counts":[1,2],"missing":null,"flag":true})");
}

TEST(JsonRecords, OptionalMemberIsItsValueItsRecordWriterOrNull) {
  EXPECT_EQ(json_or_null(std::optional<std::string>("x")).dump(), R"("x")");
  EXPECT_EQ(json_or_null(std::optional<Inner>(Inner{7})).dump(), R"({"inner_id":7})");
  EXPECT_EQ(json_or_null(std::optional<Inner>()).dump(), "null");
}

TEST(JsonRecords, ConverterWritesAPresentValueOnly) {
  const auto twice = [](int value) { return value * 2; };
  EXPECT_EQ(json_or_null(std::optional<int>(4), twice).dump(), "8");
  EXPECT_EQ(json_or_null(std::optional<int>(), twice).dump(), "null");
  EXPECT_EQ(json_or_null(std::optional<Inner>(Inner{3}), &Inner::id).dump(), "3");
}

}  // namespace
}  // namespace ruvo
