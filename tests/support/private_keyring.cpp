/*
 * Starts a private keyring session as a child process on first use and keeps it until the test
 * process exits. The child's standard output carries one line, the bus address, which start()
 * copies into this process's environment; its standard input is the lifeline, and closing it ends
 * the session. Each failure is kept as text for the caller to read, not thrown.
 */
#include "support/private_keyring.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/process.hpp"
#include "support/child_output.hpp"
#include "support/program_lookup.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace fs = std::filesystem;
namespace {

// Inside the private session: unlock a new login keyring with the test password, say where the bus is, then hold the
// session open until the test process closes our standard input (dbus-run-session then ends the bus, and the
// keyring daemon, which lives on it, ends with it).
constexpr const char* kSessionScript = R"sh(
set -e
exec 2>"$RUVO_KEYRING_DIR/session.log"
eval "$(printf %s "$RUVO_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
printf 'bus=%s\n' "$DBUS_SESSION_BUS_ADDRESS"
exec cat >/dev/null
)sh";

// start() leaves one of three states: skip_ set when a program is missing, error_ set when the
// session did not come up, or both empty when it runs. The destructor's guard covers the paths on
// which no child was ever stored in session_.
class GnomeKeyringSession final : public PrivateKeyring {
 public:
  GnomeKeyringSession() { start(); }
  ~GnomeKeyringSession() {
    if (session_.pid() <= 0 || session_.reaped()) return;
    // End of file on standard input makes the script's `cat` exit, so this has to come before the
    // wait, which would otherwise wait for a child with no reason to end.
    session_.close_stdin();
    platform::RunLimits limits;
    limits.timeout = std::chrono::seconds(5);
    (void)session_.wait(limits);
  }
  const std::string& skip_reason() const override { return skip_; }
  const std::string& error() const override { return error_; }

 private:
  void start() {
    // Looked up before a folder is filled or a child started; only the first missing program is
    // named.
    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"}) {
      if (!find_program(program)) {
        skip_ = std::string(program) + " is not installed (scripts/setup.sh installs dbus and gnome-keyring)";
        return;
      }
    }
    const fs::path home = dir_.path() / "home";
    // The run folder becomes XDG_RUNTIME_DIR, which has to be accessible to its owner alone, hence
    // mode 0700 below.
    for (const char* sub : {"home", "data", "cache", "config", "run"}) fs::create_directories(dir_.path() / sub);
    ::chmod((dir_.path() / "run").c_str(), 0700);

    platform::ProcessOptions options;
    options.program = "dbus-run-session";
    options.args = {"--", "sh", "-c", kSessionScript};
    // Dropped so the child inherits no way to the user's own display, bus or keyring daemon.
    options.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL"};
    options.env_set = {{"HOME", home.string()},
                       {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                       {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
                       {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                       {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
                       {"RUVO_KEYRING_DIR", dir_.path().string()},
                       {"RUVO_KEYRING_PASSWORD", "test-keyring-password"}};
    options.stdin_mode = platform::StreamMode::pipe;
    // The script sends its own stderr to session.log, so this discards only what is written before
    // or outside that redirect.
    options.stderr_mode = platform::StreamMode::null_device;
    auto started = platform::spawn_process(options);
    if (!started) {
      error_ = "could not start dbus-run-session: " + started.error().message();
      return;
    }
    session_ = std::move(*started);
    const auto line = read_child_line(session_.stdout_fd(), std::chrono::seconds(30));
    // "bus=" is four characters, so a line of just that carries no address. "bus=unix:path=/tmp/x"
    // passes, and substr(4) below gives "unix:path=/tmp/x".
    if (!line || !line->starts_with("bus=") || line->size() <= 4) {
      std::error_code ec;
      error_ = "gnome-keyring-daemon did not start on a private bus: " +
               (fs::exists(dir_.path() / "session.log", ec) ? read_file(dir_.path() / "session.log") : "no log");
      return;
    }
    // Only this process's own session-bus address changes; nothing here has connected to a session bus yet.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", line->substr(4).c_str(), 1);
    ::unsetenv("DISPLAY");
  }

  // Declared before session_ and so destroyed after it: the folders still exist while the session
  // shuts down.
  TempDir dir_;
  platform::ChildProcess session_;
  std::string skip_;
  std::string error_;
};

}  // namespace

PrivateKeyring& private_keyring() {
  // Concurrent first callers wait until start() has returned. A failed start is not tried again;
  // later callers get the same object with the same reason.
  static GnomeKeyringSession session;
  return session;
}

}  // namespace ruvo::testing
