#pragma once
// The system's folder-selection dialog, behind a narrow interface: the commands live in ruvo_core, which has no GTK,
// so the desktop shell installs its picker at start-up. Without one (tests, the command-line tools) pick_folder
// answers that no dialog is available.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ruvo::platform {

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Blocks the calling thread (never the GTK main thread) until the user confirms (the folder's absolute path as
  // UTF-8, invalid bytes replaced by U+FFFD) or cancels (none).
  virtual std::optional<std::string> pick_folder(std::string_view title) = 0;
};

void install_folder_picker(std::shared_ptr<FolderPicker> picker);
std::shared_ptr<FolderPicker> installed_folder_picker();

}  // namespace ruvo::platform
