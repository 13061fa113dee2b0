/*
 * Looks at X windows, and acts on them, over a connection of its own, so that tests see an
 * application as other clients do. The constructor opens the display and a small window that is
 * never shown, which serves only to receive selections. Window ids come from top_levels and go
 * into the other methods, which ask the server anew each time. Methods that talk to the server
 * need an open display.
 */
#include "x_view.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <thread>

namespace ruvo::testing {

#define DPY static_cast<Display*>(display_)

namespace {
// Windows come and go while they are looked at: a window gone in between is an answer, not a fatal error.
int ignore_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

XView::XView() : display_(XOpenDisplay(nullptr)) {
  // Set for the whole process. Xlib's default handler would end the program when a window vanishes
  // between two requests.
  XSetErrorHandler(ignore_error);
  if (display_ != nullptr) requestor_ = XCreateSimpleWindow(DPY, DefaultRootWindow(DPY), 0, 0, 1, 1, 0, 0, 0);
}
XView::~XView() {
  if (display_ == nullptr) return;
  XDestroyWindow(DPY, requestor_);
  XCloseDisplay(DPY);
}

// Each part is filled only if its request succeeds, so a window that is gone leaves the defaults
// of Info.
XView::Info XView::info(XWindow window) {
  Info info;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(DPY, window, &attributes)) {
    info.width = attributes.width;
    info.height = attributes.height;
    info.viewable = attributes.map_state == IsViewable;
    info.popup = attributes.override_redirect;
  }
  char* name = nullptr;
  if (XFetchName(DPY, window, &name) && name != nullptr) {
    info.title = name;
    XFree(name);
  }
  XSizeHints hints{};
  long supplied = 0;
  // The minimum size has meaning only when the window set its flag.
  if (XGetWMNormalHints(DPY, window, &hints, &supplied) && (hints.flags & PMinSize)) {
    info.min_width = hints.min_width;
    info.min_height = hints.min_height;
  }
  return info;
}

// Focus often lies on a child, so the search climbs from the focused window to the top. With focus
// on B inside A, B is compared first, then A, and has_focus(A) is true.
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

bool XView::focus(XWindow window) {
  XSetInputFocus(DPY, window, RevertToParent, CurrentTime);
  // Waits until the server has handled the request. A refused one is swallowed by the error
  // handler and shows as false below.
  XSync(DPY, False);
  return has_focus(window);
}

std::vector<XWindow> XView::top_levels() {
  std::vector<XWindow> shown;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(DPY, DefaultRootWindow(DPY), &root, &parent, &children, &count)) return shown;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(DPY, children[i], &attributes) && attributes.map_state == IsViewable) {
      shown.push_back(children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  return shown;
}

XWindow XView::transient_for(XWindow window) {
  Window owner = 0;
  return XGetTransientForHint(DPY, window, &owner) ? owner : 0;
}

// Sends the message a window manager sends for its close button, so the application decides what
// to do.
void XView::request_close(XWindow window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(DPY, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(DPY, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(DPY, window, False, NoEventMask, &event);
  // No reply is read here, so without the flush the message could stay in the buffer.
  XFlush(DPY);
}

// Asks the selection's owner to store its text in a property of requestor_, waits for the notice,
// then reads and deletes the property. A refusal or a missing owner is announced by the property
// None.
std::optional<std::string> XView::primary_selection() {
  const Atom utf8 = XInternAtom(DPY, "UTF8_STRING", False);
  const Atom target = XInternAtom(DPY, "RUVO_TEST_PRIMARY", False);
  XConvertSelection(DPY, XA_PRIMARY, utf8, target, requestor_, CurrentTime);
  XFlush(DPY);
  XEvent event{};
  // The owner may be busy; the bound only guards against one that never answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // The check does not block; poll then sleeps for at most 100 ms, so the deadline is looked at
  // regularly.
  while (!XCheckTypedWindowEvent(DPY, requestor_, SelectionNotify, &event)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    pollfd readable{ConnectionNumber(DPY), POLLIN, 0};
    ::poll(&readable, 1, 100);
  }
  if (event.xselection.property == None) return std::nullopt;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> text;
  // The length counts units of 4 bytes, so up to 4 MiB are read.
  if (XGetWindowProperty(DPY, requestor_, target, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &left,
                         &data) == Success &&
      data != nullptr) {
    text = std::string(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return text;
}

// The condition is tried before the clock, so it is tested at least once even with a timeout of
// zero.
bool XView::eventually(const std::function<bool()>& pred, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace ruvo::testing
