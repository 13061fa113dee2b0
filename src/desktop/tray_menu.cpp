/*
 * Builds the status-bar menu and carries out its choices and the pointer events on its icon. Each
 * choice travels as an id string stored on the menu item: activation finds the running shell and
 * passes the id to the menu handler, which shows the window or requests the exit. Showing from the
 * menu leaves focus alone, while start-up and an icon click present the window.
 */
#include "desktop/tray_menu.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "desktop/shell_app.hpp"

namespace ruvo::desktop {

struct TrayMenu::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  ~Impl() {
    // Either pointer may be null, since creation can give up halfway. Passive status hides the
    // item before its reference is dropped.
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu != nullptr) g_object_unref(menu);
  }
};

namespace {

struct ItemSpec {
  const char* id;
  const char* text;
};

void on_item_activated(GtkMenuItem* item, gpointer) {
  auto* app = ShellApp::current();
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ruvo-menu-id"));
  if (app != nullptr && id != nullptr) on_tray_menu_event(*app, id);
}

GtkWidget* make_item(const ItemSpec& entry) {
  GtkWidget* item = gtk_menu_item_new_with_label(entry.text);
  // Only the pointer is stored, so the id must outlive the item; the string literals passed in do.
  g_object_set_data(G_OBJECT(item), "ruvo-menu-id", const_cast<char*>(entry.id));
  g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), nullptr);
  return item;
}

}  // namespace

std::unique_ptr<TrayMenu> TrayMenu::create(ShellApp& app) {
  std::unique_ptr<TrayMenu> tray(new TrayMenu());
  tray->impl_ = std::make_unique<Impl>();
  auto& impl = *tray->impl_;
  const std::string id(app.context().identity.identifier);

  GtkWidget* show = make_item({"show", "Show Ruvo"});
  GtkWidget* separator = gtk_separator_menu_item_new();
  GtkWidget* quit = make_item({"quit", "Quit"});
  impl.menu = gtk_menu_new();
  // A new widget's reference is floating; sinking it gives the reference that the destructor
  // releases. The items need no such step, because the menu sinks theirs on append.
  g_object_ref_sink(impl.menu);
  for (GtkWidget* entry : {show, separator, quit}) gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), entry);
  gtk_widget_show_all(impl.menu);

  // The identifier serves as both the indicator's id and its icon name.
  impl.indicator = app_indicator_new(id.c_str(), id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl.indicator == nullptr) return nullptr;
  app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
  // AppIndicator reports no click on the icon itself; a middle click activates this item instead.
  app_indicator_set_secondary_activate_target(impl.indicator, show);
  // A new indicator starts out passive and stays hidden until this call.
  app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

// Defined here, where Impl is complete, because unique_ptr cannot destroy an incomplete type.
TrayMenu::~TrayMenu() = default;

void setup_app(ShellApp& app, std::unique_ptr<TrayMenu>& tray) {
  if (GtkWindow* window = app.get_main_window()) {
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
  }
  // A failure here is dropped without a word: the application runs without a status-bar item.
  tray = TrayMenu::create(app);
}

void on_tray_menu_event(ShellApp& app, std::string_view id) {
  if (id == "show") {
    if (GtkWindow* window = app.get_main_window()) {
      // Shown, but focus stays where it is.
      const gboolean focus_on_map = gtk_window_get_focus_on_map(window);
      // GTK reads this flag when the window is mapped, so it must be off before the show.
      // Restoring the saved value keeps later maps unaffected.
      gtk_window_set_focus_on_map(window, FALSE);
      gtk_widget_show(GTK_WIDGET(window));
      gtk_window_set_focus_on_map(window, focus_on_map);
    }
  } else if (id == "quit") {
    app.request_exit(0);
  }
}

void on_tray_icon_event(ShellApp& app, TrayIconEvent event) {
  if (event != TrayIconEvent::click) return;
  if (GtkWindow* window = app.get_main_window()) {
    gtk_widget_show(GTK_WIDGET(window));
    // Showing does nothing to a window that is already visible; presenting also raises it and asks
    // for focus.
    gtk_window_present(window);
  }
}

}  // namespace ruvo::desktop
