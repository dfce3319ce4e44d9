#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/input_backend.h"

namespace corvane::testing {

// An input backend that records calls ("move X Y", "click B double", "type TEXT") and answers
// with `status`. Calls may come from pool threads.
class FakeInput : public tools::InputBackend {
 public:
  Status status = Ok{};
  // Where a move leaves the pointer; unset: where it was sent.
  std::optional<tools::PointerPosition> moves_to;

  Result<tools::PointerPosition> mouse_move(std::int32_t x, std::int32_t y) override {
    record("move " + std::to_string(x) + " " + std::to_string(y));
    if (!status) return make_error(status.error());
    return moves_to.value_or(tools::PointerPosition{x, y});
  }
  Status mouse_click(int button, bool double_click) override {
    record("click " + std::to_string(button) + (double_click ? " double" : " single"));
    return status;
  }
  Status type_text(std::string_view text) override {
    record("type " + std::string(text));
    return status;
  }
  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace corvane::testing
