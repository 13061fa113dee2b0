#pragma once
// A throw-away keychain for tests: gnome-keyring-daemon on a private D-Bus session bus (dbus-run-session) with its
// own HOME, XDG folders and XDG_RUNTIME_DIR under a temporary folder, its login keyring unlocked with a test
// password. The test process then talks to that bus only, so a real user's keyring is never touched.
//
// Started once per process, on first use; it points DBUS_SESSION_BUS_ADDRESS of this process at the private bus,
// which must happen before anything in the process connects to a session bus. Stopped when the process ends.
#include <string>

namespace ruvo::testing {

class PrivateKeyring {
 public:
  // Why no private keyring is available because a program is missing; empty when they are installed.
  virtual const std::string& skip_reason() const = 0;
  // Why the installed programs did not give a keyring; empty when it runs. A test fails on it.
  virtual const std::string& error() const = 0;

 protected:
  ~PrivateKeyring() = default;
};

PrivateKeyring& private_keyring();

}  // namespace ruvo::testing
