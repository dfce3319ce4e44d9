#include "shell/script_dialog.h"

#include <gtk/gtk.h>

namespace corvane::shell {

namespace {

// The page's dialog, answered when the GTK dialog goes away: OK confirms, anything else
// (Cancel, Escape, the window closing, the program ending) declines.
struct Pending {
  WebKitScriptDialog* script;
  bool confirm;
  bool confirmed = false;
};

void answer(GtkWidget*, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (pending->confirm) {
    webkit_script_dialog_confirm_set_confirmed(pending->script, pending->confirmed);
  }
  // Closing returns control to the page's script, which waits until then.
  webkit_script_dialog_close(pending->script);
  webkit_script_dialog_unref(pending->script);
  delete pending;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<Pending*>(data)->confirmed = response == GTK_RESPONSE_OK;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

DialogText split_dialog_text(std::string_view message) {
  const auto blank = message.find("\n\n");
  if (blank == std::string_view::npos) return {std::string(message), std::string()};
  return {std::string(message.substr(0, blank)), std::string(message.substr(blank + 2))};
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* script, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  if (type != WEBKIT_SCRIPT_DIALOG_CONFIRM && type != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  const char* message = webkit_script_dialog_get_message(script);
  const DialogText text = split_dialog_text(message != nullptr ? message : "");

  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  // A message dialog: the question stands out, the detail under it, both wrapping to the
  // dialog's width in the theme's fonts and colours.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      text.primary.c_str());
  if (!text.secondary.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             text.secondary.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(dialog), "Corvane");
  GtkWidget* focus = nullptr;
  GtkWidget* other = nullptr;
  if (confirm) {
    focus = gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
    other = gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  } else {
    focus = gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }

  // The default theme's focus ring, a thin dotted line in the text's colour, is hard to see: the
  // focused button (the one Enter presses) gets a solid ring in the page's accent colour.
  GtkCssProvider* ring = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      ring, "button:focus { outline: 2px solid #58a6ff; outline-offset: -3px; }", -1, nullptr);
  for (GtkWidget* button : {focus, other}) {
    if (button == nullptr) continue;
    gtk_style_context_add_provider(gtk_widget_get_style_context(button), GTK_STYLE_PROVIDER(ring),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(ring);

  // A screen reader announces the question as the dialog's name and the detail as its
  // description, as it would for the page's own text.
  AtkObject* accessible = gtk_widget_get_accessible(dialog);
  atk_object_set_name(accessible, text.primary.c_str());
  atk_object_set_description(
      accessible, text.secondary.empty() ? text.primary.c_str() : text.secondary.c_str());

  auto* pending = new Pending{webkit_script_dialog_ref(script), confirm};
  g_signal_connect(dialog, "destroy", G_CALLBACK(answer), pending);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(focus);
  gtk_window_present(GTK_WINDOW(dialog));
  // The focused button is the one Enter presses: show it from the start, not only after the
  // first key press.
  gtk_window_set_focus_visible(GTK_WINDOW(dialog), TRUE);
  return TRUE;
}

}  // namespace corvane::shell
