#include "app/core.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <cstdio>
#include <string>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/runtime.h"
#include "config/config_store.h"
#include "config/relay_host.h"
#include "connection/mcp.h"
#include "connection/tls_transport.h"
#include "tools/backends.h"
#include "tools/tool_context.h"

namespace corvane::app {

namespace asio = boost::asio;

struct Core::Impl {
  Impl(connection::AppHandle& h, CoreOptions options) : handle(h) {
    std::string screen_choice;
    std::string input_choice;
    screen = tools::make_screen_backend(options.wayland, &screen_choice);
    input = tools::make_input_backend(options.wayland, &input_choice);
    // Which backends serve the desktop tools decides what the user sees (dialogs, failures):
    // said once, so that a user can tell.
    (void)std::fprintf(stderr, "%s\n", tools::backends_line(screen_choice, input_choice).c_str());
    // An unreadable or invalid file counts as not registered; the window says why.
    if (auto loaded = config::load_config(); loaded.ok()) {
      state.config = std::move(loaded.value());
      state.saved = state.config;
    } else {
      load_problem = loaded.error();
    }

    context.blocking = runtime.blocking();
    context.screen = screen.get();  // may be null: the tools then answer with an error
    context.input = input.get();
    auto transport = connection::make_tls_transport();
    env.executor = runtime.connection_executor();
    env.deps.transport = transport;
    env.deps.sleeper = connection::make_timer_sleeper();
    env.deps.relay_host = std::string(config::relay_host());
    env.deps.log = connection::log_to_stderr;
    env.deps.helper = runtime.blocking();
    env.deps.offer = connection::agent_offer();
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

  connection::AppHandle& handle;
  AppState state;
  // Why the configuration file at start could not be used; empty when it could, or was absent.
  // Written once, before any command runs.
  std::string load_problem;
  std::unique_ptr<tools::ScreenBackend> screen;
  std::unique_ptr<tools::InputBackend> input;
  tools::ToolContext context;
  ConnectionEnv env;
  config::RegistrationOptions registration;
  // Declared last: destroyed first, so that no task outlives what it refers to.
  Runtime runtime;
};

Core::Core(connection::AppHandle& handle, CoreOptions options)
    : impl_(std::make_unique<Impl>(handle, options)) {}

Core::~Core() = default;

void Core::start() { spawn_startup_connection(impl_->handle, impl_->state, impl_->env); }

namespace {

using Reply = Core::Reply;
using Impl = Core::Impl;

const Result<std::string> kNull = std::string("null");

void run_get_config(Impl& impl, const Json& /*args*/, Reply&& reply) {
  reply(get_config(impl.state));
}

// The problem with the file found at start, as a JSON string, or null.
void run_get_config_problem(Impl& impl, const Json& /*args*/, Reply&& reply) {
  reply(impl.load_problem.empty() ? std::string("null") : quote_json(impl.load_problem));
}

void run_open_url(Impl& /*impl*/, const Json& args, Reply&& reply) {
  auto url = decode_open_url(args);
  if (!url) return reply(make_error(url.error()));
  auto started = open_url(url.value());
  reply(started ? kNull : make_error(started.error()));
}

// set_tool_auth_mode and set_tool_enabled after their own decoding.
void run_mode_update(Impl& impl, Result<ModeArgs> decoded, Reply&& reply) {
  if (!decoded) return reply(make_error(decoded.error()));
  asio::post(impl.runtime.executor(),
             [&impl, decoded = std::move(decoded.value()), reply = std::move(reply)] {
               auto saved = set_tool_auth_mode(impl.state, decoded);
               reply(saved ? kNull : make_error(saved.error()));
             });
}

void run_set_tool_auth_mode(Impl& impl, const Json& args, Reply&& reply) {
  run_mode_update(impl, decode_set_tool_auth_mode(args), std::move(reply));
}

void run_set_tool_enabled(Impl& impl, const Json& args, Reply&& reply) {
  run_mode_update(impl, decode_set_tool_enabled(args), std::move(reply));
}

// The account page through the same opener as open_url; the link is made by the core, so the
// page never handles the device token.
void run_open_account_page(Impl& impl, const Json& /*args*/, Reply&& reply) {
  open_account_page(impl.state, std::string(config::relay_host()), open_url,
                    [reply = std::move(reply)](const Status& opened) {
                      reply(opened ? kNull : make_error(opened.error()));
                    });
}

void run_get_session_tools(Impl& impl, const Json& /*args*/, Reply&& reply) {
  get_session_tools(impl.state,
                    [reply = std::move(reply)](std::string names) { reply(std::move(names)); });
}

void run_end_session_tool(Impl& impl, const Json& args, Reply&& reply) {
  auto tool = decode_end_session_tool(args);
  if (!tool) return reply(make_error(tool.error()));
  end_session_tool(impl.handle, impl.state, std::move(tool.value()), 0,
                   [reply = std::move(reply)] { reply(std::string("null")); });
}

void run_allow_session_tool(Impl& impl, const Json& args, Reply&& reply) {
  auto tool = decode_end_session_tool(args);
  if (!tool) return reply(make_error(tool.error()));
  allow_session_tool(impl.handle, impl.state, tool.value());
  reply(kNull);
}

void run_get_turned_off_tools(Impl& impl, const Json& /*args*/, Reply&& reply) {
  reply(get_turned_off_tools(impl.state));
}

void run_get_ai_clients(Impl& impl, const Json& /*args*/, Reply&& reply) {
  get_ai_clients(impl.state, std::move(reply));
}

void run_remove_ai_client(Impl& impl, const Json& args, Reply&& reply) {
  auto id = decode_remove_ai_client(args);
  if (!id) return reply(make_error(id.error()));
  remove_ai_client(impl.handle, impl.state, std::move(id.value()), std::move(reply));
}

void run_set_address_only(Impl& impl, const Json& args, Reply&& reply) {
  auto allowed = decode_set_address_only(args);
  if (!allowed) return reply(make_error(allowed.error()));
  set_address_only(impl.handle, impl.state, allowed.value(), std::move(reply));
}

// "Try now": the next connection attempt starts at once instead of after the wait.
void run_retry_connection(Impl& impl, const Json& /*args*/, Reply&& reply) {
  impl.state.retry.poke();
  reply(kNull);
}

// Reads the file, so it runs on the runtime rather than on the UI thread.
void run_get_file_changed(Impl& impl, const Json& /*args*/, Reply&& reply) {
  asio::post(impl.runtime.executor(), [&impl, reply = std::move(reply)] {
    reply(std::string(file_changed_elsewhere(impl.state) ? "true" : "false"));
  });
}

void run_register_device(Impl& impl, const Json& /*args*/, Reply&& reply) {
  asio::co_spawn(
      impl.runtime.executor(),
      [&impl, reply = std::move(reply)]() -> asio::awaitable<void> {
        auto registered =
            co_await register_device(impl.handle, impl.state, impl.env, impl.registration);
        reply(registered ? Result<std::string>(config::to_json_compact(registered.value()))
                         : make_error(registered.error()));
      },
      asio::detached);
}

// A page command: decodes its arguments, runs (or posts) its body and calls reply exactly once.
struct PageCommand {
  std::string_view name;
  void (*run)(Impl& impl, const Json& args, Reply&& reply);
};

// get_config and open_url answer on the calling (UI) thread; the others run on the runtime.
constexpr PageCommand kPageCommands[] = {
    {"get_config", run_get_config},
    {"get_config_problem", run_get_config_problem},
    {"register_device", run_register_device},
    {"set_tool_auth_mode", run_set_tool_auth_mode},
    {"set_tool_enabled", run_set_tool_enabled},
    {"open_url", run_open_url},
    {"open_account_page", run_open_account_page},
    {"get_session_tools", run_get_session_tools},
    {"end_session_tool", run_end_session_tool},
    {"allow_session_tool", run_allow_session_tool},
    {"get_turned_off_tools", run_get_turned_off_tools},
    {"get_file_changed", run_get_file_changed},
    {"retry_connection", run_retry_connection},
    {"get_ai_clients", run_get_ai_clients},
    {"remove_ai_client", run_remove_ai_client},
    {"set_address_only", run_set_address_only},
};

}  // namespace

void Core::call(std::string_view command, const Json& args, Reply reply) {
  for (const PageCommand& page_command : kPageCommands) {
    if (page_command.name == command) return page_command.run(*impl_, args, std::move(reply));
  }
  reply(make_error("unknown command: " + std::string(command)));
}

void Core::end_session_tool(std::string tool, std::uint64_t generation) {
  if (generation == 0) return;  // 0 would mean whichever connection is live
  app::end_session_tool(impl_->handle, impl_->state, std::move(tool), generation, nullptr);
}

}  // namespace corvane::app
