/*
 * Checks the command table and the dispatcher that turns a command name and JSON arguments into an
 * answer or an error text. The order of checks matters throughout: the name is looked up first,
 * then whether the row has a handler, and the arguments are read after that. Tests tell these
 * stages apart by the error they get, often by passing arguments that could not be read. Made-up
 * rows go through run_row to test the lease rule without touching the real table, and the argument
 * readers are also tested directly.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "app/app_state.hpp"
#include "commands/repo_lease.hpp"
#include "hosting/repo_manager.hpp"

namespace ruvo::commands {
namespace {

class DispatcherTest : public ::testing::Test {
 protected:
  // The state is created on first use and shared by the tests in this process, while each test
  // gets its own Dispatcher on top of it.
  static std::shared_ptr<app::AppState> state() {
    static auto shared = app::AppState::create();
    return shared;
  }
  Dispatcher dispatcher_{state()};
};

TEST_F(DispatcherTest, TableHasEveryNameOnceAndNinetySixRepositoryBound) {
  std::set<std::string_view> names;
  int repo_bound = 0;
  for (const auto& info : command_table()) {
    // insert reports false in `second` for a name already seen, so a duplicate row is named in the
    // failure.
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
    repo_bound += info.repo_bound();
    // Comparing addresses shows that the lookup returns the table's own row and not another one
    // with the same name.
    EXPECT_EQ(find_command(info.name), &info) << info.name;
  }
  // These totals are exact, so adding or removing a command, or changing whether it is
  // repository-bound, means updating them.
  EXPECT_EQ(names.size(), 134u);
  EXPECT_EQ(repo_bound, 96);
  for (const char* name : {"get_status", "agent_chat", "get_repo_info", "list_files"}) {
    EXPECT_TRUE(find_command(name)->repo_bound()) << name;
  }
  for (const char* name : {"initialize_project", "init_repo_manager", "stream_chat", "get_auth_status"}) {
    EXPECT_FALSE(find_command(name)->repo_bound()) << name;
  }
  // Commands that change the repository hold the open lock; those that only read it do not.
  for (const char* name : {"stage_files", "stage_hunk", "discard_lines", "discard_changes", "commit", "set_git_config",
                           "unset_git_config", "ignore_untracked_path", "add_remote", "remove_remote",
                           "rename_remote", "set_remote_url", "set_remote_push_url", "push_tag", "push_tags",
                           "delete_remote_tag"}) {
    EXPECT_EQ(find_command(name)->lock, LockPolicy::repo_write) << name;
  }
  for (const char* name : {"get_status", "get_working_diff", "get_git_config", "list_git_config", "list_remotes"}) {
    EXPECT_EQ(find_command(name)->lock, LockPolicy::repo_read) << name;
  }
}

TEST_F(DispatcherTest, UnknownAndUnbuiltNamesAnswerBeforeReadingArguments) {
  const Json bad_args = Json::binary({1});  // would fail any argument read
  for (const auto& info : command_table()) {
    // A row with a null handler is a known name that has not been built. It must answer
    // differently from an unknown name.
    if (info.handler != nullptr) continue;
    auto result = dispatcher_.invoke(info.name, bad_args);
    ASSERT_FALSE(result.has_value()) << info.name;
    EXPECT_EQ(result.error(), fmt::format("Command {} is not implemented yet", info.name));
  }
  EXPECT_EQ(dispatcher_.invoke("no_such_command", bad_args).error(), "Command no_such_command not found");
  // A built command is reached: its argument error, not a table answer.
  EXPECT_EQ(dispatcher_.invoke("get_status", bad_args).error().find("invalid args"), 0u);
}

// The lease rule: a repository-bound row answers only after its handler asked for the lease. A handler that forgets it
// fails every test that reaches it; a row that is not repository-bound needs none.
CommandResult answers_without_lease(CommandContext&) { return Json("done"); }
CommandResult answers_under_lease(CommandContext& ctx) {
  // The lease is refused, so the answer is Json(false), but it is still a successful answer. The
  // test below checks for success and not for the value.
  auto lease = RepoLease::acquire(ctx);  // refused here (no repository named): asking for it is what counts
  return Json(lease.has_value());
}

TEST_F(DispatcherTest, ARepositoryBoundHandlerThatForgetsItsLeaseFails) {
  struct Case {
    LockPolicy policy;
    Handler handler;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {LockPolicy::repo_read, answers_without_lease, "Command made_up answered without taking its repository lease"},
      {LockPolicy::repo_write, answers_without_lease, "Command made_up answered without taking its repository lease"},
      {LockPolicy::none, answers_without_lease, std::nullopt},
      {LockPolicy::repo_read, answers_under_lease, std::nullopt},
      {LockPolicy::repo_write, answers_under_lease, std::nullopt},
  };
  for (const auto& c : cases) {
    // run_row takes the row itself, so "made_up" needs no table entry; the name appears just in
    // the error text.
    const CommandInfo row{"made_up", c.policy, c.handler};
    auto answer = dispatcher_.run_row(row, Json::object(), nullptr);
    // A case without an error expects an answer: policy none may skip the lease, and the two
    // repository policies pass once it has been asked for.
    if (c.error) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), *c.error);
    } else {
      EXPECT_TRUE(answer.has_value()) << answer.error();
    }
  }
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  // These cover a wrong case, a trailing space, a bare prefix and an empty name. The empty one
  // leaves two spaces in "Command  not found".
  for (const char* name : {"Get_status", "get_status ", "get", ""}) {
    auto result = dispatcher_.invoke(name, Json::object());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), fmt::format("Command {} not found", name));
  }
}

TEST_F(DispatcherTest, ArgumentErrorsComeFromTheDispatcher) {
  struct Case {
    Json args;
    std::string error;
  };
  // Null and an empty array count as an arguments object without the key, while bytes get their
  // own message. In the `expectedRepo` row `path` is valid, so reading gets as far as the second
  // argument.
  const Case cases[] = {
      {Json::object(), "invalid args `path` for command `read_file`: command read_file missing required key path"},
      {Json{{"path", 5}}, "invalid args `path` for command `read_file`: invalid type: integer `5`, expected a string"},
      {Json{{"path", nullptr}}, "invalid args `path` for command `read_file`: invalid type: null, expected a string"},
      {Json{{"path", "a"}, {"expectedRepo", true}},
       "invalid args `expectedRepo` for command `read_file`: invalid type: boolean `true`, expected a string"},
      {Json::binary({1, 2}),
       "invalid args `path` for command `read_file`: command read_file expected a value for key path but the IPC call "
       "used a bytes payload"},
      {Json::array(), "invalid args `path` for command `read_file`: command read_file missing required key path"},
      {Json(nullptr), "invalid args `path` for command `read_file`: command read_file missing required key path"},
  };
  for (const auto& c : cases) {
    auto result = dispatcher_.invoke("read_file", c.args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(DispatcherTest, OptionalArgumentsAreAbsentUnlessTheCallUsedBytes) {
  // Without an arguments object the guard, not the argument reader, refuses a repository-bound command.
  EXPECT_EQ(dispatcher_.invoke("list_git_config", Json(nullptr)).error(), "Repository identity is required for this operation");
  // A bytes payload is an error even for an optional key, where null above simply meant that the
  // key was absent.
  EXPECT_EQ(dispatcher_.invoke("list_git_config", Json::binary({1})).error(),
            "invalid args `expectedRepo` for command `list_git_config`: command list_git_config expected a value for key "
            "expectedRepo but the IPC call used a bytes payload");
}

TEST_F(DispatcherTest, ExtraKeysAreIgnored) {
  auto result = dispatcher_.invoke("read_file", Json{{"path", "a"}, {"unknownKey", 1}});
  ASSERT_FALSE(result.has_value());
  // The call still fails, but not over its arguments: `unknownKey` was passed over and `path` was
  // accepted.
  EXPECT_EQ(result.error().find("invalid args"), std::string::npos);
}

TEST_F(DispatcherTest, AsyncCallsAnswerOnceAndUnknownNamesAreRefused) {
  // A promise takes a single value, so a second answer would make set_value throw. The callback
  // holds it by reference, which is why the test waits on the future before leaving the scope.
  std::promise<CommandResult> answered;
  ASSERT_TRUE(dispatcher_.invoke_async("read_file", Json::object(), nullptr,
                                       [&](CommandResult result) { answered.set_value(std::move(result)); }));
  auto result = answered.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("missing required key path"), std::string::npos);
  // An unknown name is reported through the return value and the callback must not run.
  EXPECT_FALSE(dispatcher_.invoke_async("nope", Json::object(), nullptr, [](CommandResult) { FAIL(); }));
}

TEST(ArgReaders, MismatchesAreDescribedAndIntegersRangeChecked) {
  // -1 is an integer outside the u32 range, so it is an invalid value; 1.5 on the next line is not
  // an integer at all, so it is an invalid type.
  EXPECT_EQ(ArgReader<std::uint32_t>::read(Json(-1)).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(ArgReader<std::uint32_t>::read(Json(1.5)).error(), "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(*ArgReader<std::int64_t>::read(Json(-7)), -7);
  EXPECT_EQ(ArgReader<std::vector<std::string>>::read(Json{{"a", 1}}).error(), "invalid type: map, expected a sequence");
  // The first bad element decides the error, which describes that element and does not mention its
  // position.
  EXPECT_EQ(ArgReader<std::vector<std::string>>::read(Json::array({"a", 2})).error(),
            "invalid type: integer `2`, expected a string");
  // Text built in-process need not be UTF-8; describing it must not throw.
  EXPECT_EQ(ArgReader<bool>::read(Json(std::string("a\xff"))).error(), "invalid type: string \"a\xEF\xBF\xBD\", expected a boolean");
}

}  // namespace
}  // namespace ruvo::commands
