#pragma once
// The GTK folder chooser behind platform::FolderPicker: created on the main thread, not attached to any window.
#include "platform/folder_picker.hpp"

namespace ruvo::gtk_shell {

class GtkFolderPicker final : public platform::FolderPicker {
 public:
  std::optional<std::string> pick_folder(std::string_view title) override;
};

}  // namespace ruvo::gtk_shell
