#include "platform/save_panel.hpp"

#include "platform/installed_slot.hpp"

namespace ruvo::platform {

void install_save_panel(std::shared_ptr<SavePanel> panel) { installed_slot<SavePanel>().install(std::move(panel)); }

std::shared_ptr<SavePanel> installed_save_panel() { return installed_slot<SavePanel>().installed(); }

}  // namespace ruvo::platform
