#pragma once
// One modal GTK file chooser, run on the GTK main thread while the calling thread waits for the answer. The folder
// picker and the save panel are this chooser with their own action and button.
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

namespace ruvo::desktop {

struct FileChooserKind {
  GtkFileChooserAction action;
  const char* accept_label;       // "_Select", "_Save"
  bool confirm_overwrite = false;  // the chooser asks "Replace?" itself
};

// The chosen path as UTF-8 (bytes that are not become U+FFFD), or nothing when the user cancels.
std::optional<std::string> run_file_chooser(std::string_view title, FileChooserKind kind);

}  // namespace ruvo::desktop
