#pragma once
// The GTK file chooser in save mode behind platform::SavePanel: created on the main thread, not attached to any
// window, asking before it replaces an existing file.
#include "platform/save_panel.hpp"

namespace ruvo::desktop {

class GtkSavePanel final : public platform::SavePanel {
 public:
  std::optional<std::string> choose_save_path(std::string_view title) override;
};

}  // namespace ruvo::desktop
