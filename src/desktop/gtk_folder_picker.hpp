#pragma once
// The GTK folder chooser behind platform::FolderPicker: created on the main thread, not attached to any window.
#include "platform/folder_picker.hpp"

namespace ruvo::desktop {

class GtkFolderPicker final : public platform::FolderPicker {
 public:
  std::optional<std::string> pick_folder(std::string_view title) override;
};

}  // namespace ruvo::desktop
