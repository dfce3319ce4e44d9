#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "connection/app_handle.h"

namespace corvane::shell {

class Notifier;
class PageHost;
class Tray;

// The core's view of the shell. Both operations hop to the GTK thread. After close() (GTK
// thread, when the main loop has ended) events are dropped and a tooltip's done is called at
// once, so that no core thread waits for a loop that no longer runs.
class GtkAppHandle : public connection::AppHandle {
 public:
  // The page, the tray and the notifier are attached once they exist (GTK thread); until then
  // events, tooltips, icons and notices are dropped.
  void attach(PageHost* page, Tray* tray, Notifier* notifier = nullptr);
  void close();

  void emit_event(std::string_view name, const Json& payload) override;
  void set_tray_tooltip(std::string text, std::function<void()> done) override;
  void set_tray_icon(std::string_view name) override;
  void notify_tool_enabled(connection::ToolNotice notice) override;
  void ask_approval(connection::ApprovalPrompt prompt, std::function<void(bool)> done) override;

 private:
  struct Waiter;
  bool is_closed();

  std::mutex mutex_;
  bool closed_ = false;           // guarded by mutex_
  std::set<Waiter*> waiting_;     // guarded by mutex_: tooltips queued but not yet applied
  PageHost* page_ = nullptr;      // GTK thread only
  Tray* tray_ = nullptr;          // GTK thread only
  Notifier* notifier_ = nullptr;  // GTK thread only
};

}  // namespace corvane::shell
