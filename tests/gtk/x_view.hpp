#pragma once
// A plain Xlib view of a window, as a window manager would see it (kept apart: Xlib's macros clash with GoogleTest).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ruvo::testing {

using XWindow = unsigned long;

class XView {
 public:
  XView();
  ~XView();
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;
  bool ok() const { return display_ != nullptr; }

  struct Info {
    std::string title;
    int width = 0, height = 0, min_width = 0, min_height = 0;
    bool viewable = false;
    bool popup = false;  // override-redirect: a menu or completion list, not a window of its own
  };
  Info info(XWindow window);
  // True when the keyboard focus is on `window` or inside it.
  bool has_focus(XWindow window);
  // Gives `window` the keyboard focus, as a click of a window manager would; true once the server has it there.
  bool focus(XWindow window);
  // What a window manager's close button does: WM_DELETE_WINDOW.
  void request_close(XWindow window);
  // The shown top-level windows (without a window manager, the root's mapped children).
  std::vector<XWindow> top_levels();
  // The window a dialog belongs to (WM_TRANSIENT_FOR), or 0.
  XWindow transient_for(XWindow window);
  // The text of the PRIMARY selection (what is selected in some text field), asked of its owner; none when nobody
  // owns it. The owner answers in turn with the input before the request, so its answer shows all keys sent before.
  std::optional<std::string> primary_selection();
  // Polls `pred` until it holds; the bound only guards against a hang.
  bool eventually(const std::function<bool()>& pred, std::chrono::seconds timeout = std::chrono::minutes(2));

 private:
  void* display_;
  XWindow requestor_ = 0;
};

}  // namespace ruvo::testing
