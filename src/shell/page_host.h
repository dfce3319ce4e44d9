#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace corvane::shell {

// The page's background (--bg in ui/style.css). The window and the view paint it until the page's
// first frame, so the window never shows a light flash while the web process starts.
inline constexpr const char* kPageBackground = "#0d1117";

// The embedded page: a WebKit view that shows only the app:// origin, served from the
// GResource bundle, and the page bridge (commands in, events out). Lives on the GTK thread.
class PageHost {
 public:
  // Runs a page command; reply may be called on any thread, exactly once.
  using CommandRunner = std::function<void(std::string command, Json args,
                                           std::function<void(Result<std::string>)> reply)>;

  explicit PageHost(CommandRunner run_command);
  ~PageHost();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  WebKitWebView* view() const { return view_; }

  // Calls the shim's __dispatch(name, payloadText) with both as arguments (never as script
  // text). Delivery failures are ignored.
  void dispatch_event(std::string_view name, const std::string& payload_json);

  // Stops answering the page: replies that arrive later are dropped.
  void close() { *open_ = false; }

 private:
  static void serve_page_file(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);

  CommandRunner run_command_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Shared with replies still in flight, which may outlive the host.
  std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
};

}  // namespace corvane::shell
