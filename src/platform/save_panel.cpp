#include "platform/save_panel.hpp"

#include <mutex>

namespace ruvo::platform {
namespace {

struct PanelSlot {
  std::mutex mutex;
  std::shared_ptr<SavePanel> panel;
};

PanelSlot& panel_slot() {
  static PanelSlot* instance = new PanelSlot();
  return *instance;
}

}  // namespace

void install_save_panel(std::shared_ptr<SavePanel> panel) {
  std::lock_guard lock(panel_slot().mutex);
  panel_slot().panel = std::move(panel);
}

std::shared_ptr<SavePanel> installed_save_panel() {
  std::lock_guard lock(panel_slot().mutex);
  return panel_slot().panel;
}

}  // namespace ruvo::platform
