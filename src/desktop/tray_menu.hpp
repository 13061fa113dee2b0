#pragma once
// The status-bar item (Ayatana AppIndicator) with its menu "Show Ruvo" / separator / "Quit". Without a
// status-notifier host the item simply never appears.
#include <memory>

namespace ruvo::desktop {

class ShellApp;

class TrayMenu {
 public:
  // None when the item cannot be made; the caller runs on without it.
  static std::unique_ptr<TrayMenu> create(ShellApp& app);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

 private:
  TrayMenu() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruvo::desktop
