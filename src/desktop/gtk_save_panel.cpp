#include "desktop/gtk_save_panel.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "desktop/main_thread.hpp"

namespace ruvo::gtk_shell {
namespace {

using Answer = std::promise<std::optional<std::string>>;

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<std::shared_ptr<Answer>*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      char* text = g_utf8_make_valid(name, -1);
      chosen = std::string(text);
      g_free(text);
      g_free(name);
    }
  }
  (*answer)->set_value(std::move(chosen));
  // Destroying the dialog drops the signal data, so the promise is answered exactly once.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

std::optional<std::string> GtkSavePanel::choose_save_path(std::string_view title) {
  auto answer = std::make_shared<Answer>();
  auto chosen = answer->get_future();
  run_on_main([answer, title = std::string(title)] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // "Replace?" is asked by the chooser itself; the download then replaces the file only with a verified one.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<Answer>(answer),
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(data); },
                          GConnectFlags(0));
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  return chosen.get();
}

}  // namespace ruvo::gtk_shell
