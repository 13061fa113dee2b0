#include "app/cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <stdexcept>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "ai/python_bridge.hpp"
#include "ai/chat_requests.hpp"
#include "auth/account_session.hpp"
#include "platform/unique_fd.hpp"
#include "app/mode.hpp"
#include "app/shutdown.hpp"
#include "base/text.hpp"

namespace ruvo::app {
namespace {

constexpr std::string_view kNoClient =
    "AI backend not available. Make sure the ruvo-ai backend is running at the configured URL.";

// Standard input read with read(2): interrupted reads are retried and a failing read is thrown with its system
// error text (std::cin cannot tell a failed read from the end of input).
class StdinBuffer : public std::streambuf {
 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t count;
    do {
      count = ::read(STDIN_FILENO, buffer_, sizeof buffer_);
    } while (count < 0 && errno == EINTR);
    if (count < 0) throw std::runtime_error(text::os_error_text(errno));
    if (count == 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + count);
    return traits_type::to_int_type(*gptr());
  }

 private:
  char buffer_[4096];
};

enum class ReadOutcome { line, end, failed };

ReadOutcome read_line(std::istream& in, std::ostream& err, std::string& line) {
  try {
    if (!std::getline(in, line)) {
      if (in.bad()) {
        err << "Failed to read input: the input stream failed\n" << std::flush;
        return ReadOutcome::failed;
      }
      return ReadOutcome::end;  // no byte before the end of input
    }
  } catch (const std::exception& error) {
    err << fmt::format("Failed to read input: {}\n", error.what()) << std::flush;
    return ReadOutcome::failed;
  }
  if (!text::is_valid_utf8(line)) {
    err << "Failed to read input: stream did not contain valid UTF-8\n" << std::flush;
    return ReadOutcome::failed;
  }
  return ReadOutcome::line;
}

// One message through the backend; the slot stays locked across the probe and the request.
void send_message(const AppState& state, const std::string& message, std::ostream& out) {
  ai::configure_ai_bridge(*state.ai_bridge);
  std::lock_guard lock(state.ai_bridge->mutex);
  const auto& bridge = state.ai_bridge->value;
  if (!bridge) {
    out << kNoClient << '\n';
    return;
  }
  if (auto connected = ai::connect_ai_backend(*bridge); !connected) {
    out << fmt::format("AI backend not available: {}\n", connected.error());
    return;
  }
  auto reply = ai::process_chat_message(*bridge, message);
  if (reply) {
    out << '\n' << *reply << '\n';
  } else {
    out << fmt::format("Error: {}\n", reply.error());
  }
}

}  // namespace

int run_cli(std::istream& in, std::ostream& out, std::ostream& err, const AppStateFactory& make_state) {
  out << "Ruvo CLI - Coding Assistant\n" << "Type 'exit' to quit\n\n";
  const auto state = make_state();
  std::string line;
  while (true) {
    out << "> " << std::flush;
    if (!out) {
      err << "Failed to write to stdout\n" << std::flush;
      break;
    }
    if (read_line(in, err, line) != ReadOutcome::line) break;
    const std::string message = text::trim(line);
    if (message.empty()) continue;
    if (message == "exit") break;
    send_message(*state, message, out);
    out << '\n';
    // Output that can no longer be written (a closed pipe) ends the chat; the next prompt's flush reports it.
  }
  return 0;
}

int run_cli() {
  // A standard stream that is not open reads as empty and swallows writes, and its number is never reused by a
  // file or socket opened later (which the chat would then read from or write into).
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      platform::UniqueFd null_fd(::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
      if (null_fd.get() == fd) {
        null_fd.release();  // it is the standard stream now
      } else if (null_fd.valid()) {
        ::dup2(null_fd.get(), fd);
      }
    }
  }
  // A closed standard output must end the chat, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  StdinBuffer buffer;
  std::istream in(&buffer);
  in.exceptions(std::ios::badbit);
  std::shared_ptr<AppState> state;
  const int status = run_cli(in, std::cout, std::cerr, [&state] {
    auth::install_account_session_access();
    state = AppState::create(AppState::GitStartup::on_first_use);
    return state;
  });
  // The background work the state started (the tool-server start-up and its retries) ends here, before the
  // process's exit handlers tear down the TLS and HTTP libraries it may be calling into.
  if (state) shutdown_app(shutdown_handles(*state));
  return status;
}

}  // namespace ruvo::app
