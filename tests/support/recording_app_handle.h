#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection/app_handle.h"

namespace corvane::testing {

// Records every event and tooltip, in call order, from any thread.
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
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> tooltips_;
  std::vector<std::string> calls_;
};

}  // namespace corvane::testing
