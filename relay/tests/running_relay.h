#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <thread>

#include "relay/server.h"

namespace corvane::relay {

// A relay on a loopback port, run by its own thread; server is null when it could not start
// (the test has failed then).
struct RunningRelay {
  boost::asio::io_context io;
  std::unique_ptr<Server> server;
  std::thread runner;

  explicit RunningRelay(ServerOptions options) {
    auto made = Server::create(io, std::move(options));
    EXPECT_TRUE(made.ok()) << made.error();
    if (!made) return;
    server = std::move(made.value());
    server->start();
    runner = std::thread([this] { io.run(); });
  }
  ~RunningRelay() {
    if (!server) return;
    boost::asio::post(io, [this] { server->stop(); });
    // Connections still open finish their own time-outs; the test does not wait for them.
    io.stop();
    runner.join();
  }
  RunningRelay(const RunningRelay&) = delete;
  RunningRelay& operator=(const RunningRelay&) = delete;
};

}  // namespace corvane::relay
