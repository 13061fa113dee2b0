// The Ruvo account commands. None is bound to the open repository or takes a command lock: the account session has
// locks of its own (auth/account_session.hpp), so a slow account service never holds up repository commands.
#include "auth/account_session.hpp"
#include "commands/handlers.hpp"

namespace ruvo::commands {

CommandResult start_customer_sign_in(CommandContext&) {
  auto started = auth::account_session()->start_sign_in();
  if (!started) return std::unexpected(std::move(started.error()));
  return auth::to_json(*started);
}

CommandResult poll_customer_sign_in(CommandContext&) {
  auto done = auth::account_session()->poll_sign_in();
  if (!done) return std::unexpected(std::move(done.error()));
  return Json(*done);
}

CommandResult cancel_customer_sign_in(CommandContext&) {
  auth::account_session()->cancel_sign_in();
  return Json(nullptr);
}

CommandResult customer_session_status(CommandContext&) { return auth::to_json(auth::account_session()->session_status()); }

CommandResult customer_account_status(CommandContext&) {
  auto record = auth::account_session()->account_status();
  if (!record) return std::unexpected(std::move(record.error()));
  return std::move(*record);
}

CommandResult sign_out_customer(CommandContext&) {
  auto signed_out = auth::account_session()->sign_out();
  if (!signed_out) return std::unexpected(std::move(signed_out.error()));
  return Json(nullptr);
}

}  // namespace ruvo::commands
