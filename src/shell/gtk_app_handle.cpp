#include "shell/gtk_app_handle.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/approval_dialog.h"
#include "shell/main_thread.h"
#include "shell/notifier.h"
#include "shell/page_host.h"
#include "shell/tray.h"

namespace corvane::shell {

struct GtkAppHandle::Waiter {
  std::function<void()> done;
};

void GtkAppHandle::attach(PageHost* page, Tray* tray, Notifier* notifier) {
  page_ = page;
  tray_ = tray;
  notifier_ = notifier;
}

void GtkAppHandle::close() {
  std::vector<std::function<void()>> dones;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    for (Waiter* waiter : waiting_) dones.push_back(std::move(waiter->done));
    waiting_.clear();
  }
  page_ = nullptr;
  tray_ = nullptr;
  notifier_ = nullptr;
  for (auto& done : dones) {
    if (done) done();
  }
}

namespace {

// What ends the consent a notification tells of: the tool turned off, or the connection gone.
// Returns the tool to withdraw the notification for ("" for every tool), or nullopt.
std::optional<std::string> consent_ended(std::string_view name, const Json& payload) {
  if (name == "tool-disabled" && payload.is_object()) {
    auto tool = payload.find("tool");
    if (tool != payload.end() && tool->is_string()) return tool->get<std::string>();
  }
  if (name == "connection-status" && !(payload.is_string() && payload == "connected")) {
    return std::string();
  }
  return std::nullopt;
}

}  // namespace

void GtkAppHandle::emit_event(std::string_view name, const Json& payload) {
  if (is_closed()) return;
  run_on_main_thread([this, name = std::string(name), text = dump_compact(payload),
                      ended = consent_ended(name, payload)] {
    if (page_ != nullptr) page_->dispatch_event(name, text);
    if (ended && notifier_ != nullptr) notifier_->withdraw(*ended);
  });
}

bool GtkAppHandle::is_closed() {
  const std::lock_guard lock(mutex_);
  return closed_;
}

void GtkAppHandle::set_tray_icon(std::string_view name) {
  if (is_closed()) return;
  run_on_main_thread([this, name = std::string(name)] {
    if (tray_ != nullptr) tray_->set_icon_name(name);
  });
}

void GtkAppHandle::notify_tool_enabled(connection::ToolNotice notice) {
  if (is_closed()) return;
  run_on_main_thread([this, notice = std::move(notice)] {
    if (notifier_ != nullptr) notifier_->show(notice);
  });
}

void GtkAppHandle::ask_approval(connection::ApprovalPrompt prompt, std::function<void(bool)> done) {
  if (is_closed()) {
    done(false);
    return;
  }
  run_on_main_thread([this, prompt = std::move(prompt), done = std::move(done)]() mutable {
    // The dialog stays above other windows; with the main window hidden, the owner may be
    // elsewhere (another workspace, away from the screen): the notification tells them too.
    GtkWidget* window = page_ != nullptr ? gtk_widget_get_toplevel(page_->widget()) : nullptr;
    const bool hidden = window == nullptr || !gtk_widget_get_visible(window);
    if (hidden && notifier_ != nullptr) {
      notifier_->show_approval(approval_summary(prompt), approval_body(prompt));
    }
    show_approval_dialog(prompt, [this, done = std::move(done)](bool allowed) {
      // close() clears notifier_ before the Notifier goes.
      if (notifier_ != nullptr) notifier_->withdraw_approval();
      done(allowed);
    });
  });
}

void GtkAppHandle::set_tray_tooltip(std::string text, std::function<void()> done) {
  auto waiter = std::make_shared<Waiter>(Waiter{std::move(done)});
  {
    const std::lock_guard lock(mutex_);
    if (!closed_) {
      waiting_.insert(waiter.get());
      run_on_main_thread([this, waiter, text = std::move(text)] {
        {
          const std::lock_guard lock(mutex_);
          // close() already answered this waiter.
          if (waiting_.erase(waiter.get()) == 0) return;
        }
        if (tray_ != nullptr) tray_->set_tooltip(text);
        if (waiter->done) waiter->done();
      });
      return;
    }
  }
  if (waiter->done) waiter->done();
}

}  // namespace corvane::shell
