#include "platform/save_panel.hpp"

#include <mutex>

namespace ruvo::platform {
namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<SavePanel> panel;
};

Slot& slot() {
  static Slot* instance = new Slot();
  return *instance;
}

}  // namespace

void install_save_panel(std::shared_ptr<SavePanel> panel) {
  std::lock_guard lock(slot().mutex);
  slot().panel = std::move(panel);
}

std::shared_ptr<SavePanel> installed_save_panel() {
  std::lock_guard lock(slot().mutex);
  return slot().panel;
}

}  // namespace ruvo::platform
