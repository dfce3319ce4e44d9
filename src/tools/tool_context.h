#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>

namespace corvane::tools {

class ScreenBackend;
class InputBackend;

// What tool bodies need beyond their arguments. Owned by the core; copied freely.
struct ToolContext {
  // The pool for blocking work (file I/O, synthetic input).
  boost::asio::any_io_executor blocking;
  // May be null: the screen and desktop tools then answer with an error.
  ScreenBackend* screen = nullptr;
  InputBackend* input = nullptr;
  // The UTC clock read for the "ts" of each "tool-called" event.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

}  // namespace corvane::tools
