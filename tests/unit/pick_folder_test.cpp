/*
 * Runs the pick_folder command against a fake dialog that blocks inside its call until the test
 * supplies a reply. The test thread starts the command asynchronously, waits until the fake has
 * been entered, runs a second command, then answers and reads the result from a future. One mutex
 * and one condition variable guard the state shared by the two sides. A separate test removes the
 * picker and expects an error.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "platform/folder_picker.hpp"

namespace ruvo::commands {
namespace {

// A dialog that stays open until the test answers it.
class HeldPicker final : public platform::FolderPicker {
 public:
  std::optional<std::string> pick_folder(std::string_view title) override {
    std::unique_lock lock(mutex_);
    title_ = std::string(title);
    open_ = true;
    changed_.notify_all();
    // Waiting releases mutex_, so title() and answer() can take it while the dialog is open. The
    // predicate also lets an answer that came before the wait through.
    changed_.wait(lock, [&] { return answered_; });
    return answer_;
  }
  void wait_until_open() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }
  void answer(std::optional<std::string> chosen) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(chosen);
    answered_ = true;
    changed_.notify_all();
  }
  std::string title() {
    std::lock_guard lock(mutex_);
    return title_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool answered_ = false;
  std::optional<std::string> answer_;
  std::string title_;
};

struct PickerCase {
  std::optional<std::string> chosen;
  Json expected;
};

class PickFolder : public ::testing::TestWithParam<PickerCase> {
 protected:
  // Runs even when a failed ASSERT leaves the test body early, so no held picker stays installed
  // for the next test.
  void TearDown() override { platform::install_folder_picker(nullptr); }
};

TEST_P(PickFolder, AnswersTheChoiceWhileOtherCommandsKeepRunning) {
  auto picker = std::make_shared<HeldPicker>();
  platform::install_folder_picker(picker);
  auto state = std::make_shared<app::AppState>();
  Dispatcher dispatcher(state);

  std::promise<CommandResult> picked;
  ASSERT_TRUE(dispatcher.invoke_async("pick_folder", Json::object(), nullptr,
                                      [&](CommandResult result) { picked.set_value(std::move(result)); }));
  // The title is stored before open_ is set, under the same lock, so it is complete once this
  // returns.
  picker->wait_until_open();
  EXPECT_EQ(picker->title(), "Select a folder");

  // The open dialog holds no lock: another command is answered meanwhile.
  auto other = dispatcher.invoke("read_file", Json::object());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "invalid args `path` for command `read_file`: command read_file missing required key path");

  picker->answer(GetParam().chosen);
  auto result = picked.get_future().get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(std::move(*result).to_json(), GetParam().expected);
}

// Cancelling counts as success with JSON null, not as an error.
INSTANTIATE_TEST_SUITE_P(Choices, PickFolder,
                         ::testing::Values(PickerCase{std::string("/home/me/project"), Json("/home/me/project")},
                                           PickerCase{std::nullopt, Json(nullptr)}),
                         [](const auto& info) { return info.param.chosen ? "Confirmed" : "Cancelled"; });

TEST(PickFolderWithoutDialog, AnswersASentence) {
  platform::install_folder_picker(nullptr);
  Dispatcher dispatcher(std::make_shared<app::AppState>());
  auto result = dispatcher.invoke("pick_folder", Json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No folder dialog is available in this mode");
}

}  // namespace
}  // namespace ruvo::commands
