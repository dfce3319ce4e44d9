#include "app/app_state.h"
#include "common/use_nothrow.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::app {

namespace asio = boost::asio;

std::optional<config::AppConfig> AppState::config_copy() {
  const std::lock_guard lock(config_mutex);
  return config;
}

namespace {

connection::LoopDeps deps_for(AppState& state, const ConnectionEnv& env) {
  connection::LoopDeps deps = env.deps;
  deps.current_config = [&state] { return state.config_copy(); };
  deps.sessions = &state.sessions;
  deps.retry = &state.retry;
  return deps;
}

asio::awaitable<void> connection_task(connection::AppHandle& handle, config::AppConfig config,
                                      connection::StopReceiver stop, connection::LoopDeps deps,
                                      std::shared_ptr<std::atomic<int>> running) {
  ++*running;
  co_await connection::run_connection(handle, std::move(config), std::move(stop), std::move(deps));
  --*running;
}

// Stores tx as the running task's sender unless a newer task was started since generation was
// read: a registration during the start-up wait started a task with the new configuration, and
// replacing its sender would stop it and reconnect with the old token.
bool claim_startup(AppState& state, std::uint64_t generation, connection::StopSender tx) {
  std::optional<connection::StopSender> replaced;
  const std::lock_guard lock(state.stop_mutex);
  if (state.start_generation != generation) return false;
  ++state.start_generation;
  replaced = std::move(state.stop_tx);
  state.stop_tx = std::move(tx);
  return true;
}

// After the start-up wait: claims the sender slot and spawns the connection task, or stands down.
void finish_startup(connection::AppHandle& handle, AppState& state, const ConnectionEnv& env,
                    config::AppConfig config, std::uint64_t generation) {
  auto [tx, rx] = connection::make_stop_channel(env.executor);
  if (!claim_startup(state, generation, std::move(tx))) return;
  asio::co_spawn(
      env.executor,
      connection_task(handle, std::move(config), std::move(rx), deps_for(state, env), env.running),
      asio::detached);
}

asio::awaitable<void> startup_task(connection::AppHandle& handle, AppState& state,
                                   ConnectionEnv env, config::AppConfig config,
                                   std::uint64_t generation) {
  asio::steady_timer timer(env.executor, env.startup_delay);
  auto [ec] = co_await timer.async_wait(use_nothrow);
  (void)ec;
  finish_startup(handle, state, env, std::move(config), generation);
  ++*env.startups_finished;
}

}  // namespace

void start_connection(connection::AppHandle& handle, AppState& state, const ConnectionEnv& env) {
  auto [tx, rx] = connection::make_stop_channel(env.executor);
  std::optional<connection::StopSender> previous;
  {
    const std::lock_guard lock(state.stop_mutex);
    ++state.start_generation;
    previous = std::move(state.stop_tx);
    state.stop_tx = std::move(tx);
  }
  if (previous) {
    (void)previous->try_send();
    previous.reset();
  }
  auto config = state.config_copy();
  if (!config) return;  // rx is dropped here; the new sender stays stored
  asio::co_spawn(
      env.executor,
      connection_task(handle, std::move(*config), std::move(rx), deps_for(state, env), env.running),
      asio::detached);
}

void spawn_startup_connection(connection::AppHandle& handle, AppState& state,
                              const ConnectionEnv& env) {
  auto config = state.config_copy();
  if (!config) return;
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(state.stop_mutex);
    generation = state.start_generation;
  }
  asio::co_spawn(env.executor, startup_task(handle, state, env, std::move(*config), generation),
                 asio::detached);
}

}  // namespace corvane::app
