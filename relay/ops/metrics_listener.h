#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace corvane::relay {

// The operator's plain-HTTP listener, apart from the public TLS port: GET /metrics answers
// metrics() in the Prometheus text format, GET /healthz "ok" (200) while healthy() holds and
// "unhealthy" (503) otherwise, followed by ": " and why_unhealthy() when that is given, and
// "draining" (503) while draining() holds, whatever the rest. One request
// per connection, headers bounded in size and time. It is meant for loopback or a private network:
// it carries no secret, but it needs no TLS.
//
// Threads: the callbacks run on whichever thread runs io; they must be safe to call there.
class MetricsListener {
 public:
  struct Handlers {
    std::function<std::string()> metrics;
    std::function<bool()> healthy;
    std::function<std::string()> why_unhealthy;  // may be empty
    std::function<bool()> draining;              // may be empty
  };
  static Result<std::unique_ptr<MetricsListener>> create(boost::asio::io_context& io,
                                                         const std::string& address,
                                                         std::uint16_t port, Handlers handlers);
  ~MetricsListener();

  std::uint16_t port() const;
  void start();
  void stop();

  struct Impl;

 private:
  explicit MetricsListener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::relay
