/*
 * Both functions use the same installed_slot<FolderPicker>(), which links the shell's install to
 * the later lookup.
 */
#include "platform/folder_picker.hpp"

#include "platform/installed_slot.hpp"

namespace ruvo::platform {

void install_folder_picker(std::shared_ptr<FolderPicker> picker) {
  installed_slot<FolderPicker>().install(std::move(picker));
}

std::shared_ptr<FolderPicker> installed_folder_picker() { return installed_slot<FolderPicker>().installed(); }

}  // namespace ruvo::platform
