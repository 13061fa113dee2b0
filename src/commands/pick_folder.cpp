// pick_folder: the system's folder dialog. Takes no lock and touches no state, so other commands keep running while
// the dialog is open; the wait parks only this call's own blocking thread.
#include "commands/handlers.hpp"
#include "platform/folder_picker.hpp"

namespace ruvo::commands {

CommandResult pick_folder(CommandContext&) {
  auto picker = platform::installed_folder_picker();
  if (!picker) return std::unexpected(std::string("No folder dialog is available in this mode"));
  auto chosen = picker->pick_folder("Select a folder");
  if (!chosen) return Json(nullptr);
  return Json(*chosen);
}

}  // namespace ruvo::commands
