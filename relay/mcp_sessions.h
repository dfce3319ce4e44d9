#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "relay/clock.h"

namespace corvane::relay {

// Where the relay keeps its client sessions: the MCP sessions (Mcp-Session-Id) of AI clients.
// A cluster keeps them in a shared store so that any node can serve any request. Every member
// may be called from any io thread at once and never waits on I/O.
class McpSessionStore {
 public:
  virtual ~McpSessionStore() = default;
  virtual Result<std::string> create(const std::string& username, TimePoint now) = 0;
  // True when id is a live session of username; refreshes it.
  virtual bool touch(std::string_view id, std::string_view username, TimePoint now) = 0;
  // Ends a live session of username; false when there is none.
  virtual bool remove(std::string_view id, std::string_view username, TimePoint now) = 0;
  // Forgets every expired session.
  virtual void sweep(TimePoint now) = 0;
};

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

// McpSessionStore in this process's memory: one McpSessionTable behind a mutex.
class LocalSessionStore final : public McpSessionStore {
 public:
  explicit LocalSessionStore(Duration idle, std::size_t max_sessions = 100000)
      : table_(idle, max_sessions) {}
  Result<std::string> create(const std::string& username, TimePoint now) override {
    std::lock_guard lock(mutex_);
    return table_.create(username, now);
  }
  bool touch(std::string_view id, std::string_view username, TimePoint now) override {
    std::lock_guard lock(mutex_);
    return table_.touch(id, username, now);
  }
  bool remove(std::string_view id, std::string_view username, TimePoint now) override {
    std::lock_guard lock(mutex_);
    return table_.remove(id, username, now);
  }
  void sweep(TimePoint now) override {
    std::lock_guard lock(mutex_);
    table_.sweep(now);
  }

 private:
  std::mutex mutex_;
  McpSessionTable table_;
};

}  // namespace corvane::relay
