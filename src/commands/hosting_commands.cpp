// The hosted-provider commands. `init_repo_manager` builds the provider client from the signed-in provider's token;
// it is not bound to the open repository. The six others work on the hosted repository behind the open project:
// the repository lease (guard, operation lock), then the `repo_manager` slot held shared to the end (set-up and
// sign-out wait for a running request), the client check, the hosted remote, the operation.
#include <mutex>
#include <shared_mutex>

#include "app/app_state.hpp"
#include "auth/auth_manager.hpp"
#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "hosting/operations.hpp"
#include "hosting/repo_manager.hpp"

namespace ruvo::commands {
namespace {

constexpr const char* kNotInitializedLong = "Repository manager not initialized. Please authenticate first.";
constexpr const char* kNotInitializedShort = "Repository manager not initialized";

// Every request carries the current token: a set-up client whose token was renewed (or dropped) since is rebuilt
// (or cleared) first, and with it go the caches and rate-limit state of the old token. The renewal runs before the
// repository lease, so no repository lock is held across it.
void follow_current_token(app::AppState& state) {
  auto& slot = *state.repo_manager;
  {
    std::shared_lock lock(slot.mutex);
    if (!slot.value.api_client) return;
  }
  const auto token = state.auth_manager->get_valid_token();
  const auto current = [&] {
    const auto& client = slot.value.api_client;
    return !client || (token && client->provider == token->provider && client->access_token == token->access_token);
  };
  {
    std::shared_lock lock(slot.mutex);
    if (current()) return;
  }
  std::unique_lock lock(slot.mutex);
  if (current()) return;
  if (token) {
    hosting::init_repo_manager(slot.value, *token);
  } else {
    hosting::clear_repo_manager(slot.value);
  }
}

// The current token, the lease, the slot held shared, the client check and the hosted remote; then
// `body(manager, repo)`, whose hosting::Result is answered as JSON or as its error's text.
template <typename Body>
CommandResult run_hosted(CommandContext& ctx, const char* no_client, Body&& body) {
  follow_current_token(ctx.state());
  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  auto& slot = *ctx.state().repo_manager;
  std::shared_lock slot_lock(slot.mutex);
  if (!slot.value.api_client) return std::unexpected(std::string(no_client));
  RUVO_ASSIGN_OR_RETURN(repo, hosting::resolve_hosted_repo(lease->manager()));
  auto result = body(slot.value, *repo);
  if (!result) return std::unexpected(result.error().display());
  return Json(hosting::to_json(*result));
}

hosting::ListFilter list_filter(std::string state) {
  hosting::ListFilter filter;
  filter.state = std::move(state);
  filter.per_page = 50;
  filter.page = 1;
  return filter;
}

}  // namespace

CommandResult init_repo_manager(CommandContext& ctx) {
  auto& state = ctx.state();
  const auto token = state.auth_manager->get_valid_token();
  if (!token) {
    if (auto notice = state.auth_manager->renewal_notice()) return std::unexpected(*notice);
    return std::unexpected(std::string("Not authenticated"));
  }
  std::unique_lock lock(state.repo_manager->mutex);
  hosting::init_repo_manager(state.repo_manager->value, *token);
  return Json(true);
}

CommandResult get_pull_requests(CommandContext& ctx) {
  const auto filter = list_filter(ctx.arg<std::string>("stateFilter"));
  return run_hosted(ctx, kNotInitializedLong, [&](const hosting::RepoManager& manager, const hosting::RemoteRepo& repo) {
    return hosting::fetch_pull_requests(manager, repo, filter);
  });
}

CommandResult get_issues(CommandContext& ctx) {
  const auto filter = list_filter(ctx.arg<std::string>("stateFilter"));
  return run_hosted(ctx, kNotInitializedLong, [&](const hosting::RepoManager& manager, const hosting::RemoteRepo& repo) {
    return hosting::fetch_issues(manager, repo, filter);
  });
}

CommandResult get_repo_info(CommandContext& ctx) {
  return run_hosted(ctx, kNotInitializedLong, [&](const hosting::RepoManager& manager, const hosting::RemoteRepo& repo) {
    return hosting::fetch_repo_info(manager, repo);
  });
}

CommandResult create_pull_request(CommandContext& ctx) {
  hosting::CreatePrRequest request;
  request.title = ctx.arg<std::string>("title");
  request.body = ctx.arg<std::string>("body");
  request.head = ctx.arg<std::string>("head");
  request.base = ctx.arg<std::string>("base");
  return run_hosted(ctx, kNotInitializedShort, [&](const hosting::RepoManager& manager, const hosting::RemoteRepo& repo) {
    return hosting::create_provider_pull_request(manager, repo, request);
  });
}

CommandResult merge_pull_request(CommandContext& ctx) {
  const auto number = ctx.arg<std::uint32_t>("number");
  const auto method_word = ctx.arg<std::string>("method");
  return run_hosted(ctx, kNotInitializedShort,
                    [&](const hosting::RepoManager& manager,
                        const hosting::RemoteRepo& repo) -> Result<hosting::MergeResult, hosting::ApiError> {
                      const auto method = hosting::parse_merge_method(method_word);
                      if (!method) {
                        return std::unexpected(hosting::ApiError{hosting::ApiErrorKind::refused,
                                                                 hosting::kInvalidMergeMethod});
                      }
                      hosting::MergePrRequest request;
                      request.method = *method;
                      return hosting::merge_provider_pull_request(manager, repo, number, request);
                    });
}

CommandResult create_issue(CommandContext& ctx) {
  hosting::CreateIssueRequest request;
  request.title = ctx.arg<std::string>("title");
  request.body = ctx.arg<std::string>("body");
  request.labels = ctx.arg<std::vector<std::string>>("labels");
  return run_hosted(ctx, kNotInitializedShort, [&](const hosting::RepoManager& manager, const hosting::RemoteRepo& repo) {
    return hosting::create_provider_issue(manager, repo, request);
  });
}

}  // namespace ruvo::commands
