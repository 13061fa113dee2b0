/*
 * Turns an asynchronous GTK dialog into a blocking call: run_file_chooser hands the dialog's
 * creation to run_on_main and sleeps on a future, and on_response fulfils the matching promise
 * from the main loop. The waiting caller and the signal connection share ownership of that
 * promise.
 */
#include "desktop/gtk_file_chooser.hpp"

#include <future>
#include <memory>

#include "desktop/main_thread.hpp"

namespace ruvo::desktop {
namespace {

using Answer = std::promise<std::optional<std::string>>;

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<std::shared_ptr<Answer>*>(data);
  std::optional<std::string> chosen;
  // Any other response, such as Cancel or closing the dialog, leaves the answer empty.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      // File names are bytes; the page gets UTF-8 with U+FFFD for anything else.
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

std::optional<std::string> run_file_chooser(std::string_view title, FileChooserKind kind) {
  auto answer = std::make_shared<Answer>();
  auto chosen = answer->get_future();
  run_on_main([answer, kind, title = std::string(title)] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, kind.action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    kind.accept_label, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    if (kind.confirm_overwrite) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    // The handler needs its own heap-held shared_ptr because this lambda and its captures are gone
    // before the user responds; the closure's notifier deletes it.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<Answer>(answer),
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(data); },
                          GConnectFlags(0));
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  // Call this off the main thread only: waiting there would block the loop that must deliver the
  // response.
  return chosen.get();
}

}  // namespace ruvo::desktop
