#pragma once
// The system's file-save panel, behind a narrow interface like the folder picker: the desktop shell installs its
// panel at start-up; without one (the command-line tools) commands that need it answer that no dialog is available.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ruvo::platform {

class SavePanel {
 public:
  virtual ~SavePanel() = default;
  // Blocks the calling thread (never the GTK main thread) until the user confirms a file name (its absolute path as
  // UTF-8; the panel has asked before replacing an existing file) or cancels (none). No suggested name, filter or
  // starting folder.
  virtual std::optional<std::string> choose_save_path(std::string_view title) = 0;
};

void install_save_panel(std::shared_ptr<SavePanel> panel);
std::shared_ptr<SavePanel> installed_save_panel();

}  // namespace ruvo::platform
