/*
 * Runs the shared chooser in folder mode; confirm_overwrite stays false, as nothing is saved.
 */
#include "desktop/gtk_folder_picker.hpp"

#include "desktop/gtk_file_chooser.hpp"

namespace ruvo::desktop {

std::optional<std::string> GtkFolderPicker::pick_folder(std::string_view title) {
  return run_file_chooser(title, {GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select"});
}

}  // namespace ruvo::desktop
