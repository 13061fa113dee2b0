#pragma once
// A plain Xlib view of a window, as a window manager would see it (kept apart: Xlib's macros clash with GoogleTest).
#include <chrono>
#include <functional>
#include <string>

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
  };
  Info info(XWindow window);
  // True when the keyboard focus is on `window` or inside it.
  bool has_focus(XWindow window);
  // What a window manager's close button does: WM_DELETE_WINDOW.
  void request_close(XWindow window);
  bool eventually(const std::function<bool()>& pred, std::chrono::seconds timeout = std::chrono::seconds(20));

 private:
  void* display_;
};

}  // namespace ruvo::testing
