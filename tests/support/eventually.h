#pragma once

#include <chrono>
#include <thread>

namespace corvane::testing {

// Polls pred until it holds; false after the timeout, so that a lost update fails the test
// instead of hanging it. For conditions that no fixture can signal (another process, a file,
// a count the kernel keeps).
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace corvane::testing
