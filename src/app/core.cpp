#include "app/core.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/runtime.h"
#include "config/config_store.h"
#include "config/relay_host.h"
#include "connection/mcp.h"
#include "connection/tls_transport.h"
#include "tools/backends.h"
#include "tools/process.h"
#include "tools/tool_context.h"

namespace corvane::app {

namespace asio = boost::asio;

struct Core::Impl {
  Impl(AppHandle& h, CoreOptions options)
      : handle(h),
        screen(tools::make_screen_backend(options.wayland)),
        input(tools::make_input_backend(options.wayland)) {
    // An unreadable or invalid file counts as not registered, silently.
    if (auto loaded = config::load_config(); loaded.ok()) state.config = std::move(loaded.value());

    context.blocking = runtime.blocking();
    context.screen = screen.get();  // may be null: the tools then answer with an error
    context.input = input.get();
    auto transport = connection::make_tls_transport();
    env.executor = runtime.executor();
    env.deps.transport = transport;
    env.deps.sleeper = connection::make_timer_sleeper();
    env.deps.relay_host = std::string(config::relay_host());
    env.deps.log = connection::log_to_stderr;
    env.deps.helper = runtime.blocking();
    env.deps.handler = [this](connection::RpcRequest request, const config::AppConfig& config,
                              connection::SessionState& session) {
      return connection::handle_request_reply(std::move(request), handle, config, session, context);
    };
    registration.transport = transport;
  }

  ~Impl() {
    // Closing the stop channel while the runtime still runs lets a waiting loop finish instead
    // of leaving its completion for an executor that is gone.
    std::optional<connection::StopSender> sender;
    {
      const std::lock_guard lock(state.stop_mutex);
      sender = std::move(state.stop_tx);
    }
  }

  AppHandle& handle;
  AppState state;
  std::unique_ptr<tools::ScreenBackend> screen;
  std::unique_ptr<tools::InputBackend> input;
  tools::ToolContext context;
  ConnectionEnv env;
  config::RegistrationOptions registration;
  // Declared last: destroyed first, so that no task outlives what it refers to.
  Runtime runtime;
};

Core::Core(AppHandle& handle, CoreOptions options)
    : impl_(std::make_unique<Impl>(handle, options)) {}

Core::~Core() = default;

void Core::start() { spawn_startup_connection(impl_->handle, impl_->state, impl_->env); }

void Core::call(std::string_view command, const Json& args, Reply reply) {
  Impl& impl = *impl_;
  if (command == "get_config") {
    reply(get_config(impl.state));
    return;
  }
  if (command == "open_url") {
    auto url = decode_open_url(args);
    if (!url) {
      reply(make_error(url.error()));
      return;
    }
    auto started = tools::spawn_detached({"xdg-open", url.value()});
    reply(started ? Result<std::string>(std::string("null")) : make_error(started.error()));
    return;
  }
  if (command == "set_tool_auth_mode" || command == "set_tool_enabled") {
    auto decoded = command == "set_tool_auth_mode" ? decode_set_tool_auth_mode(args)
                                                   : decode_set_tool_enabled(args);
    if (!decoded) {
      reply(make_error(decoded.error()));
      return;
    }
    asio::post(impl.runtime.executor(), [&impl, decoded = std::move(decoded.value()),
                                         reply = std::move(reply)] {
      auto saved = set_tool_auth_mode(impl.state, decoded);
      reply(saved ? Result<std::string>(std::string("null")) : make_error(saved.error()));
    });
    return;
  }
  if (command == "get_session_tools") {
    get_session_tools(impl.state,
                      [reply = std::move(reply)](std::string names) { reply(std::move(names)); });
    return;
  }
  if (command == "end_session_tool") {
    auto tool = decode_end_session_tool(args);
    if (!tool) {
      reply(make_error(tool.error()));
      return;
    }
    app::end_session_tool(impl.handle, impl.state, std::move(tool.value()), 0,
                          [reply = std::move(reply)] { reply(std::string("null")); });
    return;
  }
  if (command == "register_device") {
    asio::co_spawn(
        impl.runtime.executor(),
        [&impl, reply = std::move(reply)]() -> asio::awaitable<void> {
          auto registered =
              co_await register_device(impl.handle, impl.state, impl.env, impl.registration);
          reply(registered ? Result<std::string>(config::to_json_compact(registered.value()))
                           : make_error(registered.error()));
        },
        asio::detached);
    return;
  }
  reply(make_error("unknown command: " + std::string(command)));
}

void Core::end_session_tool(std::string tool, std::uint64_t generation) {
  if (generation == 0) return;  // 0 would mean whichever connection is live
  app::end_session_tool(impl_->handle, impl_->state, std::move(tool), generation, nullptr);
}

}  // namespace corvane::app
