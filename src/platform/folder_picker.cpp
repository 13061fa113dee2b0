#include "platform/folder_picker.hpp"

#include <mutex>

namespace ruvo::platform {
namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<FolderPicker> picker;
};

Slot& slot() {
  static Slot* instance = new Slot();
  return *instance;
}

}  // namespace

void install_folder_picker(std::shared_ptr<FolderPicker> picker) {
  std::lock_guard lock(slot().mutex);
  slot().picker = std::move(picker);
}

std::shared_ptr<FolderPicker> installed_folder_picker() {
  std::lock_guard lock(slot().mutex);
  return slot().picker;
}

}  // namespace ruvo::platform
