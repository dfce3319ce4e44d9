#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "relay/clock.h"

namespace corvane::relay {

// Streamable HTTP sessions (Mcp-Session-Id) of the AI clients. A session belongs to one
// endpoint (user name) and expires after `idle` without a request.
class McpSessionTable {
 public:
  McpSessionTable(Duration idle, std::size_t max_sessions = 100000);

  Result<std::string> create(const std::string& username, TimePoint now);
  // True when id is a live session of username; refreshes it. An expired session is removed.
  bool touch(std::string_view id, std::string_view username, TimePoint now);
  // Ends a live session of username; false when there is none.
  bool remove(std::string_view id, std::string_view username, TimePoint now);
  void sweep(TimePoint now);
  std::size_t size() const { return sessions_.size(); }

 private:
  struct Session {
    std::string username;
    TimePoint last_used;
  };
  Duration idle_;
  std::size_t max_sessions_;
  std::unordered_map<std::string, Session> sessions_;
};

}  // namespace corvane::relay
