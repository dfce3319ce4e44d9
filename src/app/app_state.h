#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "config/app_config.h"
#include "connection/relay_loop.h"
#include "connection/session_control.h"

namespace corvane::connection {
class AppHandle;
}

namespace corvane::app {

// The process-wide state. Two independent locks: never hold both, never across network I/O.
struct AppState {
  std::mutex config_mutex;
  std::optional<config::AppConfig> config;  // absent: not registered
  // What the file held when Corvane last read or wrote it; absent before either. Guarded by
  // config_mutex.
  std::optional<config::AppConfig> saved;

  std::mutex stop_mutex;
  std::optional<connection::StopSender> stop_tx;  // the task started last
  // Counts every start under stop_mutex, so that a start-up task that waited can tell whether
  // a newer task was started meanwhile.
  std::uint64_t start_generation = 0;

  // The live connection's consent, as the window and the notifications reach it.
  connection::SessionControl sessions;

  // The window's "Try now" for the live connection task.
  connection::RetrySignal retry;

  // A copy of the current configuration, taken under its lock.
  std::optional<config::AppConfig> config_copy();
};

// What starting a connection task needs besides the state.
struct ConnectionEnv {
  // Where connection tasks run (the runtime's io_context).
  boost::asio::any_io_executor executor;
  // The loop's collaborators; current_config is filled in from AppState by each start.
  connection::LoopDeps deps;
  // The start-up task's wait before its first attempt.
  std::chrono::milliseconds startup_delay{500};
  // Connection tasks currently running (started and not yet returned).
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  // Start-up tasks that have finished their wait and connected or stood down.
  std::shared_ptr<std::atomic<int>> startups_finished = std::make_shared<std::atomic<int>>(0);
};

// Tells the task started last to stop, stores a new stop sender, and spawns a new task with a
// copy of the current configuration when there is one. Does not wait for either task. handle
// and state must outlive the tasks.
void start_connection(connection::AppHandle& handle, AppState& state, const ConnectionEnv& env);

// The start-up hook's part: when a configuration is held, spawns the start-up task, which waits
// env.startup_delay and then connects with the copy taken now — unless a newer task was started
// in the meantime, in which case it stands down.
void spawn_startup_connection(connection::AppHandle& handle, AppState& state,
                              const ConnectionEnv& env);

}  // namespace corvane::app
