#include "test_tool_options.hpp"

#include <fstream>
#include <mutex>
#include <utility>

#include "git/git_manager.hpp"
#include "git/providers.hpp"
#include "support/loopback_port.hpp"

namespace ruvo::test_tools {
namespace {

// "api.github.com=127.0.0.1:4443" as a route for https://api.github.com; only loopback targets are taken.
std::optional<platform::HttpHostRoute> parse_route(std::string_view text) {
  constexpr std::string_view kLoopback = "=127.0.0.1:";
  const auto at = text.find(kLoopback);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string port(text.substr(at + kLoopback.size()));
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int number = std::stoi(port);
  if (number < 1 || number > 65535) return std::nullopt;
  return platform::HttpHostRoute{std::string(text.substr(0, at)), 443, number};
}

// "github=/path/to/file": the provider and the token the file holds (its first line).
std::optional<auth::AuthToken> read_provider_token(std::string_view text) {
  const auto at = text.find('=');
  if (at == std::string_view::npos) return std::nullopt;
  auto provider = git::parse_provider(text.substr(0, at));
  if (!provider) return std::nullopt;
  std::ifstream file{std::string(text.substr(at + 1))};
  std::string token;
  if (!std::getline(file, token) || token.empty()) return std::nullopt;
  auth::AuthToken login;
  login.provider = *provider;
  login.access_token = std::move(token);
  return login;
}

}  // namespace

OptionRead read_peer_option(std::string_view option, std::string_view value, PeerOptions& options) {
  if (option == "--route") {
    auto route = parse_route(value);
    if (!route) return OptionRead::unusable;
    options.http.routes.push_back(std::move(*route));
    return OptionRead::taken;
  }
  if (option == "--ca-file") {
    options.http.ca_file = std::string(value);
    return OptionRead::taken;
  }
  if (option == "--provider-token") {
    options.login = read_provider_token(value);
    return options.login ? OptionRead::taken : OptionRead::unusable;
  }
  return OptionRead::not_mine;
}

void install_peer_http_settings(PeerOptions& options) {
  // The local AI backend and its built-in tool server are looked for on a port this process holds and never listens
  // on, not on their fixed port, where anything on the machine could answer (RUVO_AI_URL still names a test's peer).
  const auto own = static_cast<std::uint16_t>(testing::closed_loopback_port());
  options.http.builtin_tool_server_port = own;
  options.http.local_ai_backend_port = own;
  platform::install_http_test_settings(std::move(options.http));
}

void sign_in_peer_provider(app::AppState& state, PeerOptions& options) {
  if (!options.login) return;
  const auto provider = options.login->provider;
  const auto token = options.login->access_token;
  state.auth_manager->set_current_session(std::move(options.login));
  options.login.reset();
  std::unique_lock lock(state.git_manager->mutex);
  state.git_manager->value.set_auth_token(provider, token);
}

}  // namespace ruvo::test_tools
