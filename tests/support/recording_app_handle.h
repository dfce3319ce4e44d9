#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection/app_handle.h"

namespace corvane::testing {

// Records every event and tooltip, in call order, from any thread; tray icons and notices apart.
class RecordingAppHandle : public connection::AppHandle {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  void emit_event(std::string_view name, const Json& payload) override {
    const std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
    calls_.push_back("event " + std::string(name) + " " + dump_compact(payload));
  }

  void set_tray_tooltip(std::string text, std::function<void()> done) override {
    {
      const std::lock_guard lock(mutex_);
      tooltips_.push_back(text);
      calls_.push_back("tooltip " + text);
    }
    if (done) done();
  }

  void set_tray_icon(std::string_view name) override {
    const std::lock_guard lock(mutex_);
    icons_.emplace_back(name);
  }

  void notify_tool_enabled(connection::ToolNotice notice) override {
    const std::lock_guard lock(mutex_);
    notices_.push_back(std::move(notice));
  }

  std::vector<std::string> tray_icons() const {
    const std::lock_guard lock(mutex_);
    return icons_;
  }
  std::vector<connection::ToolNotice> notices() const {
    const std::lock_guard lock(mutex_);
    return notices_;
  }

  std::vector<Event> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> events_named(std::string_view name) const {
    const std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> tooltips() const {
    const std::lock_guard lock(mutex_);
    return tooltips_;
  }
  // Events and tooltips interleaved as "event NAME PAYLOAD" and "tooltip TEXT".
  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    events_.clear();
    tooltips_.clear();
    calls_.clear();
    icons_.clear();
    notices_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> tooltips_;
  std::vector<std::string> calls_;
  std::vector<std::string> icons_;
  std::vector<connection::ToolNotice> notices_;
};

}  // namespace corvane::testing
