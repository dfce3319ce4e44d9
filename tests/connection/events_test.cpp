#include <gtest/gtest.h>

#include <chrono>

#include "connection/events.h"

namespace corvane::connection {
namespace {

using namespace std::chrono;

TEST(ToolCalledPayload, FourKeysOnSuccessFiveOnFailure) {
  const system_clock::time_point time{sys_days{2025y / January / 31} + 250ms};
  EXPECT_EQ(
      dump_compact(tool_called_payload("read_file", "read ~/a", true, "ignored", time)),
      R"({"ok":true,"summary":"read ~/a","tool":"read_file","ts":"2025-01-31T00:00:00.250+00:00"})");
  EXPECT_EQ(
      dump_compact(tool_called_payload("", "", false, "Unknown tool: ", time)),
      R"({"error":"Unknown tool: ","ok":false,"summary":"","tool":"","ts":"2025-01-31T00:00:00.250+00:00"})");
}

}  // namespace
}  // namespace corvane::connection
