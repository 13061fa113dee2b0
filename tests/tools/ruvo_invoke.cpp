// ruvo-invoke: reads JSON lines {"cmd": NAME, "args": {...}} on standard input, runs each through the real dispatcher
// in order and prints one JSON line per answer ({"ok": value} or {"error": "sentence"}) and one per event
// ({"event": NAME, "payload": ...}). A line {"sleep_ms": N} waits, so that late events (file changes) are printed.
// Logging goes to standard error when RUVO_LOG is set.
//
//   ruvo-invoke [--save-file PATH] [--route HOST=127.0.0.1:PORT]... [--ca-file PEM] [--provider-token PROVIDER=FILE]
// --save-file answers the save panel with PATH, as if the user had confirmed it (without it there is no panel).
// --route sends HOST's https requests (port 443) to a loopback peer; --ca-file trusts that peer's certificate
// authority instead of the system's. Both are test settings of the HTTP layer, installed only by this tool.
// --provider-token signs in to PROVIDER (github, gitlab, bitbucket) with the token held in FILE, as a completed
// sign-in would; the token is read from a file so that it never sits in a command line, and is never printed.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>

#include "app_state.hpp"
#include "auth/auth_manager.hpp"
#include "auth/oauth_provider.hpp"
#include "platform/http_test_settings.hpp"
#include "commands/dispatcher.hpp"
#include "platform/save_panel.hpp"
#include "runtime/logging.hpp"

namespace {

std::mutex output_mutex;

void print_line(const ruvo::Json& line) {
  std::lock_guard lock(output_mutex);
  std::cout << ruvo::page_json_text(line) << std::endl;
}

class PrintingSink final : public ruvo::platform::EventSink {
 public:
  void emit(std::string_view event, const ruvo::Json& payload) override {
    print_line(ruvo::Json{{"event", std::string(event)}, {"payload", payload}});
  }
};

class FixedSavePanel final : public ruvo::platform::SavePanel {
 public:
  explicit FixedSavePanel(std::string file) : file_(std::move(file)) {}
  std::optional<std::string> choose_save_path(std::string_view) override { return file_; }

 private:
  std::string file_;
};

// "api.github.com=127.0.0.1:4443" as a route for https://api.github.com; only loopback targets are taken.
std::optional<ruvo::platform::HttpHostRoute> parse_route(std::string_view text) {
  constexpr std::string_view kLoopback = "=127.0.0.1:";
  const auto at = text.find(kLoopback);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string port(text.substr(at + kLoopback.size()));
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int number = std::stoi(port);
  if (number < 1 || number > 65535) return std::nullopt;
  return ruvo::platform::HttpHostRoute{std::string(text.substr(0, at)), 443, number};
}

// "github=/path/to/file": the provider and the token the file holds (its first line).
std::optional<ruvo::auth::AuthToken> read_provider_token(std::string_view text) {
  const auto at = text.find('=');
  if (at == std::string_view::npos) return std::nullopt;
  auto provider = ruvo::auth::parse_provider(text.substr(0, at));
  if (!provider) return std::nullopt;
  std::ifstream file{std::string(text.substr(at + 1))};
  std::string token;
  if (!std::getline(file, token) || token.empty()) return std::nullopt;
  ruvo::auth::AuthToken login;
  login.provider = *provider;
  login.access_token = std::move(token);
  return login;
}

int usage(std::string_view option) {
  std::cerr << "ruvo-invoke: unusable " << option << " option\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A test tool never reaches a service outside this machine: a request to anything but loopback fails before it
  // is sent (with no routes, a built-in host such as the update catalog is refused with a sentence).
  ruvo::platform::HttpTestSettings http_settings;
  std::optional<ruvo::auth::AuthToken> login;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option(argv[i]);
    if (option == "--save-file") {
      ruvo::platform::install_save_panel(std::make_shared<FixedSavePanel>(argv[i + 1]));
    } else if (option == "--route") {
      auto route = parse_route(argv[i + 1]);
      if (!route) return usage(option);
      http_settings.routes.push_back(std::move(*route));
    } else if (option == "--ca-file") {
      http_settings.ca_file = argv[i + 1];
    } else if (option == "--provider-token") {
      login = read_provider_token(argv[i + 1]);
      if (!login) return usage(option);
    }
  }
  ruvo::platform::install_http_test_settings(std::move(http_settings));
  if (const char* filter = std::getenv("RUVO_LOG")) {
    (void)ruvo::log::install(filter, false, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }
  auto state = ruvo::AppState::create();
  if (login) {
    const auto provider = login->provider;
    const auto token = login->access_token;
    state->auth_manager->set_current_session(std::move(login));
    std::unique_lock lock(state->git_manager->mutex);
    state->git_manager->value.set_auth_token(provider, token);
  }
  ruvo::commands::Dispatcher dispatcher(state);
  auto sink = std::make_shared<PrintingSink>();

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    constexpr const char* kNotAnObject = "ruvo-invoke: not a JSON object line";
    auto parsed = ruvo::parse_outside_json(line, kNotAnObject);
    if (!parsed || !parsed->is_object()) {
      print_line(ruvo::Json{{"error", parsed ? kNotAnObject : parsed.error()}});
      continue;
    }
    ruvo::Json request = std::move(*parsed);
    if (auto sleep = request.find("sleep_ms"); sleep != request.end() && sleep->is_number_unsigned()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(sleep->get<std::uint64_t>()));
      continue;
    }
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) {
      print_line(ruvo::Json{{"error", "ruvo-invoke: missing \"cmd\""}});
      continue;
    }
    auto args = request.value("args", ruvo::Json::object());
    auto result = dispatcher.invoke(cmd->get<std::string>(), args, sink);
    print_line(result ? ruvo::Json{{"ok", *result}} : ruvo::Json{{"error", result.error()}});
  }
  std::cout.flush();
  std::_Exit(0);  // background tasks (tool-server start-up) are abandoned, as at the end of the chat
}
