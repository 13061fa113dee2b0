// clone_repository: copies a remote into a new folder inside a chosen destination and answers the folder's path.
// Not repository-bound: it takes no operation lock and never changes the open project.
#include <sys/stat.h>

#include "app/app_state.hpp"
#include "auth/auth_manager.hpp"

#include "commands/handlers.hpp"
#include "commands/repo_guard.hpp"
#include "git/transfer/clone.hpp"
#include "git/remote_url.hpp"
#include "platform/url_redaction.hpp"
#include "runtime/blocking.hpp"
#include "base/text.hpp"

namespace ruvo::commands {

// Works from cheap checks to lasting effects: the URL, then the destination, then the reserved
// folder, then the transfer. A bad argument is thus refused before a folder is reserved.
CommandResult clone_repository(CommandContext& ctx) {
  const auto url = ctx.arg<std::string>("url");
  const auto destination = ctx.arg<std::string>("destination");

  RUVO_RETURN_IF_ERROR(git::validate_remote_url(url));

  // Two results are nested: the outer one fails when the task itself ends abnormally, the inner
  // one when the path cannot be resolved. Both need their check before the double dereference
  // below.
  auto resolved = runtime::run_blocking([&] { return canonical_path(destination); });
  if (!resolved) return std::unexpected("Invalid clone destination: background task failed");
  if (!*resolved) return std::unexpected(fmt::format("Invalid clone destination: {}", resolved->error()));
  const std::filesystem::path parent = **resolved;

  struct stat info {};
  if (::stat(parent.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("Invalid clone destination: {}", text::os_error_text(errno)));
  }
  // A path that resolves may still be a plain file, so its type is checked separately.
  if (!S_ISDIR(info.st_mode)) return std::unexpected("Clone destination must be an existing directory");

  const std::string name = git::clone_folder_name(url);
  auto reserved = runtime::run_blocking([&] { return git::reserve_clone_folder(parent, name); });
  if (!reserved) return std::unexpected("Could not reserve clone destination: background task failed");
  if (!*reserved) return std::unexpected(fmt::format("Could not reserve clone destination: {}", reserved->error()));
  const std::filesystem::path folder = **reserved;

  std::optional<git::ProviderToken> token;
  // Having no valid token is not an error: the clone goes ahead with an empty optional.
  if (auto valid_token = ctx.state().auth_manager->get_valid_token()) token = *valid_token;

  auto events = ctx.events_handle();
  // The captures by reference hold because the outcome is awaited here, while the locals are still
  // alive.
  auto cloned = runtime::run_blocking([&] {
    return git::clone_into_folder(url, folder, token, [&events](const Json& payload) { events->emit("clone-progress", payload); });
  });
  // File names on disk need not be valid UTF-8 but JSON text must be, so odd bytes are replaced in
  // the answer. The clone itself uses the unchanged path.
  const std::string folder_text = text::to_utf8_lossy(folder.string());
  if (!cloned) return std::unexpected(runtime::task_join_error(cloned.error()));
  if (!*cloned) {
    // A remote URL can carry a user name and password, and the error may quote it, so it is
    // redacted before the text goes into both the event and the answer.
    const std::string message = platform::redact_url_in_text(cloned->error().display(), url);
    events->emit("clone-progress", Json{{"error", message}});
    return std::unexpected(fmt::format("Clone failed: {}. A partial clone may remain at {}", message, folder_text));
  }
  return Json(folder_text);
}

}  // namespace ruvo::commands
