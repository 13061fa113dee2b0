#include "x_view.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <thread>

namespace ruvo::testing {

#define DPY static_cast<Display*>(display_)

XView::XView() : display_(XOpenDisplay(nullptr)) {}
XView::~XView() {
  if (display_ != nullptr) XCloseDisplay(DPY);
}

XView::Info XView::info(XWindow window) {
  Info info;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(DPY, window, &attributes)) {
    info.width = attributes.width;
    info.height = attributes.height;
    info.viewable = attributes.map_state == IsViewable;
  }
  char* name = nullptr;
  if (XFetchName(DPY, window, &name) && name != nullptr) {
    info.title = name;
    XFree(name);
  }
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(DPY, window, &hints, &supplied) && (hints.flags & PMinSize)) {
    info.min_width = hints.min_width;
    info.min_height = hints.min_height;
  }
  return info;
}

bool XView::has_focus(XWindow window) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(DPY, &focus, &revert);
  while (focus != None && focus != PointerRoot) {
    if (focus == window) return true;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(DPY, focus, &root, &parent, &children, &count)) break;
    if (children != nullptr) XFree(children);
    if (parent == root) break;
    focus = parent;
  }
  return false;
}

void XView::request_close(XWindow window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(DPY, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(DPY, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(DPY, window, False, NoEventMask, &event);
  XFlush(DPY);
}

bool XView::eventually(const std::function<bool()>& pred, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace ruvo::testing
