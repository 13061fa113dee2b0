// The real program in command-line mode: `ruvo-vevudo cli` with piped standard streams against a loopback fake
// AI backend.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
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
// output is closed before it starts, so every write to it fails; with stdin_not_open it starts without descriptor 0.
ProcessResult run_program(const fs::path& program, const std::string& ai_url, const std::string& input,
                          Streams streams = Streams::piped) {
  const bool close_stdout = streams == Streams::stdout_closed_by_reader;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams == Streams::stdin_not_open) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("RUVO_AI_URL=")) env_text.emplace_back(*entry);
  }
  env_text.push_back("RUVO_AI_URL=" + ai_url);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  std::string mode = "cli";
  char* argv[] = {program_text.data(), mode.data(), nullptr};

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (close_stdout) close(out_pipe[0]);
  ProcessResult result;
  if (spawned != 0) {
    ADD_FAILURE() << "could not start " << program;
    return result;
  }

  // Feed the input and drain both outputs together, so that neither side blocks the other.
  size_t written = 0;
  if (input.empty()) close(in_pipe[1]);
  std::vector<pollfd> fds;
  bool in_open = !input.empty(), out_open = !close_stdout, err_open = true;
  while (in_open || out_open || err_open) {
    fds.clear();
    if (in_open) fds.push_back({in_pipe[1], POLLOUT, 0});
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (poll(fds.data(), fds.size(), 60'000) <= 0) {
      ADD_FAILURE() << "the program stopped answering";
      kill(pid, SIGKILL);
      break;
    }
    for (const auto& fd : fds) {
      if (fd.revents == 0) continue;
      if (fd.fd == in_pipe[1]) {
        const ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 || written == input.size()) {
          close(in_pipe[1]);
          in_open = false;
        }
        continue;
      }
      char buffer[4096];
      const ssize_t n = read(fd.fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fd.fd);
        (fd.fd == out_pipe[0] ? out_open : err_open) = false;
      } else {
        (fd.fd == out_pipe[0] ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "Ruvo CLI - Coding Assistant\nType 'exit' to quit\n\n> > \nYou said: hello there\n\n> ");
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(backend_.requests_to("POST", "/chat").size(), 1u);
  EXPECT_EQ(backend_.requests_to("POST", "/chat")[0].body, R"({"content":"hello there","context":{}})");
}

TEST_F(CliProcess, EndOfInputAndBadInputExitWithStatusZero) {
  auto result = run_program(program_, backend_.url(), "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Ruvo CLI - Coding Assistant\nType 'exit' to quit\n\n> ");

  result = run_program(program_, backend_.url(), "hello\n", Streams::stdin_not_open);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Ruvo CLI - Coding Assistant\nType 'exit' to quit\n\n> ");
  EXPECT_EQ(result.err, "");

  result = run_program(program_, backend_.url(), "bad \xC0\x80 bytes\n");
  EXPECT_EQ(result.status, 0);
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
