// The Ruvo account commands. None is bound to the open repository or takes a command lock: the account session has
// locks of its own (auth/account_session.hpp), so a slow account service never holds up repository commands.
#include "auth/account_session.hpp"
#include "commands/handlers.hpp"

namespace ruvo::commands {

CommandResult start_customer_sign_in(CommandContext&) {
  RUVO_ASSIGN_OR_RETURN(started, auth::account_session()->start_sign_in());
  return auth::to_json(*started);
}

CommandResult poll_customer_sign_in(CommandContext&) {
  RUVO_ASSIGN_OR_RETURN(done, auth::account_session()->poll_sign_in());
  return Json(*done);
}

CommandResult cancel_customer_sign_in(CommandContext&) {
  auth::account_session()->cancel_sign_in();
  return Json(nullptr);
}

CommandResult customer_session_status(CommandContext&) { return auth::to_json(auth::account_session()->session_status()); }

CommandResult customer_account_status(CommandContext&) {
  RUVO_ASSIGN_OR_RETURN(record, auth::account_session()->account_status());
  return std::move(*record);
}

CommandResult sign_out_customer(CommandContext&) {
  RUVO_RETURN_IF_ERROR(auth::account_session()->sign_out());
  return Json(nullptr);
}

}  // namespace ruvo::commands
