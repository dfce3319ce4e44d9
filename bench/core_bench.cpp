// In-process cost of one request: decoded text in, response text out.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "connection/app_handle.h"
#include "connection/mcp.h"
#include "connection/rpc.h"

namespace {

using namespace corvane;

class NullHandle : public connection::AppHandle {
 public:
  void emit_event(std::string_view, const Json&) override {}
  void set_tray_tooltip(std::string, std::function<void()> done) override { done(); }
};

// Runs handle_request on one io_context thread with a separate blocking pool, as the agent does.
class Harness {
 public:
  Harness() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    context_.blocking = pool_.get_executor();
    // Whole strings, not char-pointer assignment: GCC 12 at -O3 raises a false -Wrestrict on
    // assigning short literals here.
    config_.device_id = std::string("d");
    config_.username = std::string("u");
    config_.token = std::string("t");
    config_.plan = std::string("free");
    config_.tool_auth_modes["write_file"] = config::ToolAuthMode::PreAuthorized;
    config_.tool_auth_modes["shell_exec"] = config::ToolAuthMode::PreAuthorized;
  }
  ~Harness() {
    work_.reset();
    io_.stop();
    thread_.join();
    pool_.join();
  }

  // Runs the benchmark's loop on the io thread itself, so that each request pays only the
  // thread hops the agent makes (read_file's trip to the pool), not a hand-off from the
  // benchmark's thread and back. Returns the bytes of all responses.
  std::size_t loop(benchmark::State& state, const std::string& text) {
    auto body = [&]() -> boost::asio::awaitable<std::size_t> {
      std::size_t bytes = 0;
      for (auto _ : state) {
        auto request = connection::decode_request(text);
        const std::string response = co_await connection::handle_request(
            std::move(*request), handle_, config_, session_, context_);
        bytes += response.size();
        benchmark::DoNotOptimize(response);
      }
      co_return bytes;
    };
    return boost::asio::co_spawn(io_, body(), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool pool_{2};
  std::thread thread_;
  NullHandle handle_;
  config::AppConfig config_;
  connection::SessionState session_;
  tools::ToolContext context_;
};

std::filesystem::path bench_file(std::size_t size) {
  const auto path =
      std::filesystem::temp_directory_path() / ("corvane-bench-" + std::to_string(size));
  if (!std::filesystem::exists(path) || std::filesystem::file_size(path) != size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string line = "The quick brown fox jumps over the lazy dog \"quoted\"\tand tabbed.\n";
    for (std::size_t written = 0; written < size; written += line.size()) {
      out.write(line.data(), static_cast<std::streamsize>(std::min(line.size(), size - written)));
    }
  }
  return path;
}

void BM_ToolsList(benchmark::State& state) {
  Harness h;
  const std::string text = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  h.loop(state, text);
}
BENCHMARK(BM_ToolsList)->UseRealTime()->ComputeStatistics("p50", [](const std::vector<double>& v) {
  auto c = v;
  std::nth_element(c.begin(), c.begin() + c.size() / 2, c.end());
  return c[c.size() / 2];
});

void BM_ReadFile(benchmark::State& state) {
  Harness h;
  const auto path = bench_file(static_cast<std::size_t>(state.range(0)));
  const std::string text =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":{"path":")" +
      path.string() + R"("}}})";
  state.SetBytesProcessed(static_cast<std::int64_t>(h.loop(state, text)));
}
BENCHMARK(BM_ReadFile)->Arg(1024)->Arg(50 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 10 MiB of text on stdout. cat of a cached file is the producer: it writes at several GB/s, so
// the figure is the agent's (a tr pipeline tops out near the target rate by itself).
// 10 MiB of text on stdout. cat of a cached file is the producer: it writes at several GB/s, so
// the figure is the agent's (a tr pipeline tops out near the target rate by itself).
void BM_ShellOutput(benchmark::State& state) {
  Harness h;
  const auto path = bench_file(std::size_t{10} << 20);
  const std::string text =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"shell_exec","arguments":{"command":"cat )" +
      path.string() + R"("}}})";
  state.SetBytesProcessed(static_cast<std::int64_t>(h.loop(state, text)));
}
BENCHMARK(BM_ShellOutput)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
