#include "desktop/gtk_save_panel.hpp"

#include "desktop/gtk_file_chooser.hpp"

namespace ruvo::desktop {

std::optional<std::string> GtkSavePanel::choose_save_path(std::string_view title) {
  // "Replace?" is asked by the chooser itself; the download then replaces the file only with a verified one.
  return run_file_chooser(title, {GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", true});
}

}  // namespace ruvo::desktop
