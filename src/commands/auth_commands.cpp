// The Git-provider sign-in commands. None is bound to the open repository; the Git engine's slot is taken only for a
// moment, to install or remove the provider token once the sign-in work (network and keychain) is done, so a slow
// provider never holds up repository commands.
#include <algorithm>

#include "app/app_state.hpp"
#include "git/git_manager.hpp"
#include "hosting/repo_manager.hpp"
#include "auth/auth_manager.hpp"
#include "commands/handlers.hpp"
#include "commands/network_auth.hpp"
#include "platform/config.hpp"
#include "log/logging.hpp"
#include "base/result.hpp"

namespace ruvo::commands {
namespace {

constexpr std::string_view kCommandsTarget = "ruvo_vevudo::commands::auth";

// Takes the result of a token lookup as it is: a token is installed, and an error of whatever kind
// removes the one installed earlier. Callers therefore need no branch of their own, and only the
// presence of a value counts, not the error's text.
void install_engine_token(app::AppState& state, const ruvo::Result<git::ProviderToken, std::string>& token) {
  // The engine's token cell has a lock of its own: the slot is held shared, so running repository commands go on.
  std::shared_lock lock(state.git_manager->mutex);
  if (token) {
    state.git_manager->value.set_auth_token(token->provider, token->access_token);
  } else {
    state.git_manager->value.clear_auth_token();
  }
}

void clear_repo_manager(app::AppState& state) {
  // Held exclusively, unlike the engine's slot above, because the slot's value itself is changed
  // here and no reader may be using it meanwhile.
  std::unique_lock lock(state.repo_manager->mutex);
  hosting::clear_repo_manager(state.repo_manager->value);
}

// "authenticated" follows the token alone. The noted provider is used only when there is no token,
// so the page can still name the provider of a login that is kept but not valid at the moment;
// with neither, "provider" is null.
Json auth_status(const ruvo::Result<git::ProviderToken, std::string>& token, std::optional<auth::ProviderKind> noted,
                 const std::optional<auth::UserInfo>& user) {
  Json status = Json::object();
  status["authenticated"] = token.has_value();
  const auto provider = token ? std::optional(token->provider) : noted;
  status["provider"] = json_or_null(provider, [](auth::ProviderKind kind) { return git::provider_info(kind).key; });
  status["user"] = json_or_null(user);
  return status;
}

// The first eight bytes of a client id, cut back to a whole UTF-8 character.
std::string client_id_preview(const std::string& client_id) {
  // Eight bytes or fewer come back whole and without dots; this also makes the index 8 used below
  // valid.
  if (client_id.size() <= 8) return client_id;
  // The byte at `end` is the first one dropped. If it is a UTF-8 continuation byte (10xxxxxx), the
  // cut would split a character, so `end` moves back to that character's lead byte. Example: seven
  // ASCII letters followed by a two-byte character have a continuation byte at index 8, so `end`
  // becomes 7 and the preview is the seven letters plus "...".
  std::size_t end = 8;
  while (end > 0 && (static_cast<unsigned char>(client_id[end]) & 0xC0) == 0x80) --end;
  return client_id.substr(0, end) + "...";
}

}  // namespace

// Lists every known provider, set up or not, so the page can explain what is missing. A provider
// counts as configured when the auth manager already holds its settings or when its client id can
// be found in the configuration; nothing is registered here, as start_oauth_login does that when
// it is needed.
CommandResult get_auth_providers(CommandContext& ctx) {
  auto& auth = *ctx.state().auth_manager;
  const auto configured = auth.list_auth_providers();
  Json providers = Json::array();
  for (const auto& info : git::all_providers()) {
    bool has_config = std::find(configured.begin(), configured.end(), info.kind) != configured.end();
    if (!has_config) {
      has_config = platform::config::get_config_value(fmt::format("{}_CLIENT_ID", info.upper)).has_value();
    }
    Json entry = Json::object();
    entry["id"] = info.key;
    entry["name"] = info.display_name;
    entry["configured"] = has_config;
    entry["error_message"] = has_config ? Json(nullptr) : Json(fmt::format("{}_CLIENT_ID not set in environment", info.upper));
    providers.push_back(std::move(entry));
  }
  return providers;
}

CommandResult configure_oauth_provider(CommandContext& ctx) {
  const auto provider_text = ctx.arg<std::string>("provider");
  auto client_id = ctx.arg<std::string>("clientId");
  auto secret = ctx.optional_arg<std::string>("clientSecret");
  // Parsed before anything is stored, so an unknown provider name leaves the existing settings as
  // they are.
  RUVO_ASSIGN_OR_RETURN(provider, git::parse_provider(provider_text));
  ctx.state().auth_manager->configure_provider(
      auth::OAuthConfig{*provider, std::move(client_id), std::move(secret), auth::kLoopbackRedirectUri});
  return Json(nullptr);
}

// Answers the URL the browser has to open; complete_oauth_login finishes the sign-in with the code
// and state token that come back. The current login is set aside only after the URL exists, so a
// missing configuration or a failed start leaves it in place.
CommandResult start_oauth_login(CommandContext& ctx) {
  const auto provider_text = ctx.arg<std::string>("provider");
  log::info(kCommandsTarget, "Starting OAuth login for provider: {}", provider_text);
  auto provider = git::parse_provider(provider_text);
  if (!provider) return std::unexpected("Invalid provider: " + provider.error());
  auto& auth = *ctx.state().auth_manager;
  const auto& info = git::provider_info(*provider);
  // Settings already in the auth manager, for example from configure_oauth_provider, win; the
  // configuration is consulted only when there are none.
  if (!auth.provider_config(*provider)) {
    const auto key = fmt::format("{}_CLIENT_ID", info.upper);
    auto client_id = platform::config::get_config_value(key);
    if (!client_id) {
      log::error(kCommandsTarget, "Provider {} not configured. Environment variable {} not set.", info.key, key);
      return std::unexpected(fmt::format(
          "{} OAuth is not configured. Please set the {} environment variable or place it in your Vevudo "
          "configuration .env file (see Diagnostics). Local Git and RUVO AI sign-in are available without "
          "Git-provider OAuth.",
          info.display_name, key));
    }
    // Optional: without a secret the provider is still registered, with an empty optional in its
    // place.
    auto secret = platform::config::get_config_value(fmt::format("{}_CLIENT_SECRET", info.upper));
    auth.configure_provider(auth::OAuthConfig{*provider, std::move(*client_id), std::move(secret), auth::kLoopbackRedirectUri});
  }
  auto url = auth.start_oauth_flow(*provider);
  if (!url) {
    log::error(kCommandsTarget, "Failed to start OAuth flow: {}", url.error());
    return std::unexpected("Failed to start authentication: " + url.error());
  }
  log::info(kCommandsTarget, "OAuth URL generated successfully");
  // `signInAgain`: the host refused the current login; until the browser's sign-in replaces it, it is no sign-in.
  if (ctx.optional_arg<bool>("signInAgain").value_or(false)) auth.set_aside_current_login();
  Json answer = Json::object();
  answer["url"] = *url;
  return answer;
}

CommandResult complete_oauth_login(CommandContext& ctx) {
  const auto code = ctx.arg<std::string>("code");
  const auto state_token = ctx.arg<std::string>("stateToken");
  auto& auth = *ctx.state().auth_manager;
  // A failed exchange returns here, before the engine's token is touched.
  RUVO_RETURN_IF_ERROR(auth.complete_oauth_flow(code, state_token));
  // The token is read back from the auth manager rather than taken from the exchange, so the
  // engine and the answer work from the same lookup that get_auth_status uses.
  const auto token = auth.get_valid_token();
  install_engine_token(ctx.state(), token);
  return auth_status(token, std::nullopt, auth.read_auth_status());
}

// Does more than report: it also brings the engine's token into line with the auth manager, and
// drops the hosting manager when there is no valid token. The lookup runs before any slot is
// locked.
CommandResult get_auth_status(CommandContext& ctx) {
  auto& auth = *ctx.state().auth_manager;
  const auto token = auth.get_valid_token();
  const auto login = auth.current_session();
  // Built step by step: GCC 12's optimiser takes the conditional form for possibly uninitialised.
  std::optional<git::ProviderKind> noted;
  // A login can be present while its token is not valid; its provider and user are then still
  // reported, with "authenticated" false.
  if (login) noted.emplace(login->provider);
  const auto user = login ? login->user_info : std::nullopt;
  install_engine_token(ctx.state(), token);
  // Without a token the hosting manager must not go on working with the earlier login. With one,
  // it is left as it is.
  if (!token) clear_repo_manager(ctx.state());
  auto status = auth_status(token, noted, user);
  // An expired sign-in kept because its renewal could not reach the provider says so.
  if (auto notice = auth.renewal_notice(); !token && notice) status["notice"] = *notice;
  return status;
}

CommandResult logout(CommandContext& ctx) {
  // The outcome is kept and returned last, so the engine's token and the hosting manager are
  // cleared even when the auth manager reports a failure.
  auto cleared = ctx.state().auth_manager->logout();
  // The text is not shown to anyone; an error value is simply how install_engine_token is told to
  // remove the token.
  install_engine_token(ctx.state(), std::unexpected(std::string("Signed out")));
  clear_repo_manager(ctx.state());
  if (!cleared) return std::unexpected(cleared.error());
  return Json(nullptr);
}

// Reports the settings the auth manager holds, one entry per provider under its key, plus the
// configuration file that was loaded. The answer is meant for display: the secret appears only as
// present or absent, and the client id only as its short preview.
CommandResult get_auth_diagnostics(CommandContext& ctx) {
  log::info(kCommandsTarget, "Running auth diagnostics...");
  const auto file = platform::config::loaded_config_file();
  auto& auth = *ctx.state().auth_manager;
  Json answer = Json::object();
  for (const auto& info : git::all_providers()) {
    const auto config = auth.provider_config(info.kind);
    Json entry = Json::object();
    entry["configured"] = config.has_value();
    entry["client_id_set"] = config.has_value();
    // The && stops at a missing config, so the secret is looked at only when there is a config to
    // look in.
    entry["client_secret_set"] = config && config->client_secret.has_value();
    entry["client_id_preview"] =
        json_or_null(config, [](const auto& found) { return client_id_preview(found.client_id); });
    entry["error"] = config ? Json(nullptr) : Json(fmt::format("{}_CLIENT_ID not set", info.upper));
    answer[info.key] = std::move(entry);
  }
  answer["env_file_found"] = file.has_value();
  answer["env_file_path"] = json_or_null(file, [](const std::filesystem::path& path) { return path.string(); });
  return answer;
}

}  // namespace ruvo::commands
