// The real program in command-line mode: `ruvo-vevudo cli` with piped standard streams against a loopback fake
// AI backend.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/fake_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using ruvo::platform::ProcessOptions;
using ruvo::platform::RunEnd;
using ruvo::platform::spawn_process;
using ruvo::platform::StreamMode;
using ruvo::testing::FakeHttpServer;

// The program is built beside the tests' folder (build/ruvo-vevudo, build/tests/ruvo_tests).
std::optional<fs::path> program_path() {
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto candidate = self.parent_path().parent_path() / "ruvo-vevudo";
  if (!fs::exists(candidate, ec)) return std::nullopt;
  return candidate;
}

struct ProcessResult {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

enum class Streams { piped, stdout_closed_by_reader, stdin_not_open };

// Runs the program with `input` on standard input. With stdout_closed_by_reader the reading end of its standard
// output is closed before it writes anything, so every write to it fails; with stdin_not_open it starts without
// descriptor 0.
ProcessResult run_program(const fs::path& program, const std::string& ai_url, const std::string& input,
                          Streams streams = Streams::piped) {
  ProcessOptions options;
  options.program = program.string();
  options.args = {"cli"};
  options.env_set = {{"RUVO_AI_URL", ai_url}};
  options.stdin_mode = streams == Streams::stdin_not_open ? StreamMode::closed : StreamMode::pipe;
  ProcessResult result;
  auto child = spawn_process(options);
  if (!child) {
    ADD_FAILURE() << "could not start " << program << ": " << child.error().message();
    return result;
  }
  if (streams == Streams::stdout_closed_by_reader) child->close_stdout();
  auto output = child->communicate(input, {.timeout = std::chrono::seconds(120)});
  if (!output) {
    ADD_FAILURE() << "could not serve the program's pipes: " << output.error().message();
    return result;
  }
  if (output->end != RunEnd::exited) ADD_FAILURE() << "the program stopped answering";
  result.status = output->status.code;
  result.out = std::move(output->out);
  result.err = std::move(output->err);
  return result;
}

class CliProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = program_path();
    if (!found) GTEST_SKIP() << "ruvo-vevudo is not built beside the tests";
    program_ = *found;
    backend_.route("GET", "/health", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
    backend_.route("POST", "/chat", [](const httplib::Request& request, httplib::Response& response) {
      const auto content = nlohmann::json::parse(request.body)["content"].get<std::string>();
      response.set_content(nlohmann::json{{"response", "You said: " + content}}.dump(), "application/json");
    });
  }

  fs::path program_;
  FakeHttpServer backend_;
};

TEST_F(CliProcess, ChatsThroughTheBackendAndEndsOnExit) {
  const auto result = run_program(program_, backend_.url(), "\nhello there\n  exit  \nnever sent\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "Ruvo CLI - Coding Assistant\nType 'exit' to quit\n\n> > \nYou said: hello there\n\n> ");
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(backend_.requests_to("POST", "/chat").size(), 1u);
  EXPECT_EQ(backend_.requests_to("POST", "/chat")[0].body, R"({"content":"hello there","context":{}})");
}

TEST_F(CliProcess, EndOfInputAndBadInputExitWithStatusZero) {
  auto result = run_program(program_, backend_.url(), "");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Ruvo CLI - Coding Assistant\nType 'exit' to quit\n\n> ");

  result = run_program(program_, backend_.url(), "hello\n", Streams::stdin_not_open);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Ruvo CLI - Coding Assistant\nType 'exit' to quit\n\n> ");
  EXPECT_EQ(result.err, "");

  result = run_program(program_, backend_.url(), "bad \xC0\x80 bytes\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "Failed to read input: stream did not contain valid UTF-8\n");
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(CliProcess, RefusedAddressIsReportedWithoutContactingIt) {
  const auto result = run_program(program_, "http://user:pw@127.0.0.1:" + std::to_string(backend_.port()), "hi\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "Ruvo CLI - Coding Assistant\nType 'exit' to quit\n\n> AI backend not available. Make sure the ruvo-ai "
            "backend is running at the configured URL.\n\n> ");
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(CliProcess, ClosedStandardOutputEndsTheChatWithoutACrash) {
  const auto result = run_program(program_, backend_.url(), "hello\nhello\n", Streams::stdout_closed_by_reader);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "Failed to write to stdout\n");
}

}  // namespace
