#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace corvane::shell {

// The page's confirm() and alert() as GTK dialogs of the desktop's theme, titled "Corvane" and
// modal to the window, instead of WebKit's own (titled with the page address, its text cut at
// the window's width, OK focused). A confirmation focuses Cancel, so that Enter never grants
// what the page asks for. Other dialog kinds are left to WebKit. GTK thread only; connect it
// to the view's "script-dialog" signal.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer);

// The message split for the dialog: the first paragraph (up to the first blank line) as its
// question, the remaining paragraphs as its detail; the detail is empty for one paragraph.
struct DialogText {
  std::string primary;
  std::string secondary;
};
DialogText split_dialog_text(std::string_view message);

}  // namespace corvane::shell
