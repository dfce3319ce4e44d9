#include "shell/approval_dialog.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace corvane::shell {
namespace {

struct Open {
  GtkWidget* dialog = nullptr;
  std::function<void(bool)> done;
  guint timeout = 0;
};

// The questions on screen; the relay asks one per endpoint at a time.
std::vector<Open*>& open_questions() {
  static std::vector<Open*> open;
  return open;
}

void finish(Open* open, bool allowed) {
  auto& all = open_questions();
  std::erase(all, open);
  if (open->timeout != 0) g_source_remove(open->timeout);
  auto done = std::move(open->done);
  GtkWidget* dialog = open->dialog;
  delete open;
  gtk_widget_destroy(dialog);
  if (done) done(allowed);
}

void on_response(GtkDialog*, gint response, gpointer data) {
  finish(static_cast<Open*>(data), response == GTK_RESPONSE_ACCEPT);
}

gboolean on_timeout(gpointer data) {
  auto* open = static_cast<Open*>(data);
  open->timeout = 0;
  finish(open, false);
  return G_SOURCE_REMOVE;
}

// The client as the question names it: its name, and its site when that says more.
std::string client_words(const connection::ApprovalPrompt& prompt) {
  std::string who = prompt.client_name;
  if (!prompt.client_site.empty() && prompt.client_site != prompt.client_name)
    who += " (" + prompt.client_site + ")";
  return who;
}

}  // namespace

std::string approval_summary(const connection::ApprovalPrompt& /*prompt*/) {
  return "An AI client asks to use this computer";
}

std::string approval_body(const connection::ApprovalPrompt& prompt) {
  // A server that takes markup in the body must not take it from the client's own name.
  std::string who;
  for (const char c : client_words(prompt)) {
    if (c != '<' && c != '>' && c != '&') who += c;
  }
  return who + " asks to use the tools you allowed in Corvane. Code: " + prompt.code +
         ". Answer in the Corvane dialog.";
}

void show_approval_dialog(const connection::ApprovalPrompt& prompt,
                          std::function<void(bool)> done) {
  const std::string who = client_words(prompt);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                             GTK_BUTTONS_NONE, "Allow an AI client to use this computer?");
  gtk_window_set_title(GTK_WINDOW(dialog), "Corvane");
  // Plain text, never markup: the client names itself.
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog),
      "%s asks to use the tools you allowed in Corvane.\n\nCode: %s\n\nAllow it only if you are "
      "signing in this client now and its sign-in page shows the same code.",
      who.c_str(), prompt.code.c_str());
  GtkWidget* deny = gtk_dialog_add_button(GTK_DIALOG(dialog), "Deny", GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Allow", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
  auto* open = new Open{dialog, std::move(done), 0};
  open_questions().push_back(open);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
  open->timeout =
      g_timeout_add_seconds(static_cast<guint>(prompt.timeout.count()), on_timeout, open);
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(deny);
  gtk_window_present(GTK_WINDOW(dialog));
}

std::size_t open_approvals() { return open_questions().size(); }

bool answer_open_approval(bool allow) {
  auto& all = open_questions();
  if (all.empty()) return false;
  finish(all.front(), allow);
  return true;
}

}  // namespace corvane::shell
