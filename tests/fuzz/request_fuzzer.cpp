// Drives arbitrary frame text through decoding and the whole request handler (and, on the raw
// bytes, compares the fast string escaper with the library's writer): every decoded
// request must get exactly one well-formed response carrying its id, and every "tools/call"
// exactly one "tool-called" event. Sensitive tools are disabled; HOME and the working directory
// are an empty temporary folder; there are no screen or input backends.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "config/app_config.h"
#include "connection/app_handle.h"
#include "connection/mcp.h"
#include "connection/rpc.h"
#include "connection/session.h"
#include "tools/tool_context.h"

namespace {

using namespace corvane;

// Counts events and checks that each payload can be written.
class CountingAppHandle : public connection::AppHandle {
 public:
  void emit_event(std::string_view name, const Json& payload) override {
    if (!parse_json_strict(dump_compact(payload))) std::abort();
    if (name == "tool-called") ++tool_called;
  }
  void set_tray_tooltip(std::string, std::function<void()> done) override {
    if (done) done();
  }
  int tool_called = 0;
};

struct Environment {
  Environment() : pool(2) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("HOME", pattern.c_str(), 1);
    if (::chdir(pattern.c_str()) != 0) std::abort();
    for (const char* name : {"write_file", "shell_exec", "desktop_control"}) {
      config.tool_auth_modes[name] = config::ToolAuthMode::Disabled;
    }
    context.blocking = pool.get_executor();
    context.now = [] { return std::chrono::system_clock::time_point{}; };
  }
  boost::asio::thread_pool pool;
  config::AppConfig config;
  tools::ToolContext context;
};

Environment& environment() {
  static Environment env;
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Environment& env = environment();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The response writer's string escaper must agree with the library's writer on any bytes.
  if (quote_json(text) != dump_compact(Json(std::string(text)))) std::abort();
  auto request = connection::decode_request(text);
  if (!request) return 0;
  const Json id = request->id;
  const bool is_call = request->method == "tools/call";

  CountingAppHandle handle;
  connection::SessionState session;
  boost::asio::io_context io;
  std::optional<std::string> response;
  boost::asio::co_spawn(
      io, connection::handle_request(std::move(*request), handle, env.config, session, env.context),
      [&](std::exception_ptr error, std::string text) {
        if (error) std::abort();
        response = std::move(text);
      });
  io.run();

  if (!response) std::abort();
  auto parsed = parse_json_strict(*response);
  if (!parsed || !parsed->is_object() || (*parsed)["id"] != id) std::abort();
  if (handle.tool_called != (is_call ? 1 : 0)) std::abort();
  // Every sensitive tool is off, so nothing may have been consented.
  for (const auto& name : session.consented_tools) {
    if (name == "write_file" || name == "shell_exec" || name == "desktop_control") std::abort();
  }
  return 0;
}
