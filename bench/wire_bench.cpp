// Device-side request throughput over loopback TLS WebSocket.
//
// Small relay stand-ins (Beast, TLS, one session each) send the next request as soon as the
// previous answer has arrived, and count round trips. One run drives, kept open side by side:
//   - a bare Beast TLS WebSocket client written the usual asynchronous way (coroutines on one
//     io_context thread), which either echoes every frame (the bare echo) or answers with a
//     prebuilt frame as large as the agent's answer (the sized echo; for large answers, the
//     ceiling of the transport); a blocking echo is measured once at the start;
//   - the agent's real connection loop, started through the Core facade from a prepared
//     configuration in a private HOME, against the build's relay host (which must name
//     127.0.0.1's port this program listens on).
// The echo and the agent are measured in alternating phases (A, B, A, B), so that a change of
// the machine's load between phases shows in the spread of the ratios, not in one of them.
// Output: one "name value unit" line per figure on stdout.
//
//   corvane-wire-bench throughput --cert-dir DIR [--seconds S] [--pairs N] [--large-reps N]
//     [--only tools_list|read_file_1k]
//     (--pairs 0: the large answers only, --large-reps 0: the small ones only, --only: one
//     small request only; for profiling)
//   corvane-wire-bench serve --cert-dir DIR [--lifetime S]
//   corvane-wire-bench startup --cert-dir DIR [--reps N] -- COMMAND [ARGS...]
//
// "serve" only accepts sessions (answering pings), prints READY <port> and CONNECTED <target>
// lines, and ends after S seconds (default 600): the idle measurement uses it.
// "startup" runs COMMAND N times and measures from just before its exec to the completed
// WebSocket handshake of its first session, then ends it with SIGTERM.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include "app/core.h"
#include "common/use_nothrow.h"
#include "config/app_config.h"
#include "config/build_settings.h"
#include "config/config_store.h"
#include "connection/app_handle.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Socket = websocket::stream<ssl::stream<tcp::socket>>;

class NullHandle : public corvane::connection::AppHandle {
 public:
  void emit_event(std::string_view, const corvane::Json&) override {}
  void set_tray_tooltip(std::string, std::function<void()> done) override { done(); }
};

[[noreturn]] void die(const std::string& what, const beast::error_code& ec = {}) {
  std::cerr << "corvane-wire-bench: " << what;
  if (ec) std::cerr << ": " << ec.message();
  std::cerr << "\n";
  std::exit(1);
}

unsigned short relay_port() {
  const std::string host = corvane::config::kRelayHost;
  const auto colon = host.rfind(':');
  if (colon == std::string::npos) return 443;
  return static_cast<unsigned short>(std::stoi(host.substr(colon + 1)));
}

struct Options {
  std::string mode;
  std::filesystem::path cert_dir;
  double seconds = 3.0;
  int large_reps = 5;
  int pairs = 4;
  int reps = 5;
  double lifetime = 600;
  std::string only;  // one small request's figures only (profiling), or all
  std::vector<std::string> command;
};

// One accepted relay session.
class Server {
 public:
  Server(const std::filesystem::path& cert_dir, unsigned short port)
      : tls_(ssl::context::tls_server), acceptor_(io_) {
    beast::error_code ec;
    tls_.use_certificate_chain_file((cert_dir / "server.pem").string(), ec);
    if (!ec)
      tls_.use_private_key_file((cert_dir / "server-key.pem").string(), ssl::context::pem, ec);
    if (ec) die("cannot load the server certificate from " + cert_dir.string(), ec);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) die("cannot listen on 127.0.0.1:" + std::to_string(port), ec);
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // Blocks until a client has completed the WebSocket handshake; returns its request target.
  std::string accept(std::chrono::seconds limit = std::chrono::seconds(30)) {
    beast::error_code ec;
    tcp::socket socket(io_);
    std::atomic<bool> accepted{false};
    std::thread watchdog([&accepted, limit] {
      const auto end = Clock::now() + limit;
      while (!accepted && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!accepted) {
        std::fprintf(stderr, "corvane-wire-bench: no client connected within %llds\n",
                     static_cast<long long>(limit.count()));
        std::fflush(stdout);
        _exit(3);
      }
    });
    acceptor_.accept(socket, ec);
    accepted = true;
    watchdog.join();
    if (ec) die("accept", ec);
    socket.set_option(tcp::no_delay(true));
    ws_.emplace(std::move(socket), tls_);
    ws_->next_layer().handshake(ssl::stream_base::server, ec);
    if (ec) die("TLS handshake", ec);
    beast::http::request<beast::http::string_body> request;
    beast::flat_buffer buffer;
    beast::http::read(ws_->next_layer(), buffer, request, ec);
    if (ec) die("reading the upgrade request", ec);
    ws_->read_message_max(0);
    ws_->accept(request, ec);
    if (ec) die("WebSocket accept", ec);
    return std::string(request.target());
  }

  // Sends text and waits for the next text frame; returns its size.
  std::size_t round_trip(const std::string& text) {
    beast::error_code ec;
    ws_->text(true);
    ws_->write(asio::buffer(text), ec);
    if (ec) die("write", ec);
    buffer_.clear();
    ws_->read(buffer_, ec);
    if (ec) die("read", ec);
    return buffer_.size();
  }

  std::string last_text() const { return beast::buffers_to_string(buffer_.data()); }

  // Reads until the peer goes away (pings are answered inside read).
  void drain() {
    beast::error_code ec;
    while (!ec) {
      buffer_.clear();
      ws_->read(buffer_, ec);
    }
  }

  void close() {
    beast::error_code ec;
    ws_->close(websocket::close_code::normal, ec);
    ws_.reset();
  }

 private:
  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::optional<Socket> ws_;
  beast::flat_buffer buffer_;
};

// A TLS context that trusts only the stand-in's test CA.
ssl::context echo_tls(const std::filesystem::path& cert_dir) {
  ssl::context tls(ssl::context::tls_client);
  beast::error_code ec;
  tls.load_verify_file((cert_dir / "ca.pem").string(), ec);
  if (ec) die("cannot load the test CA", ec);
  tls.set_verify_mode(ssl::verify_peer);
  return tls;
}

// Connects the echo client and completes the TLS and WebSocket handshakes as the agent does.
void open_echo_session(Socket& ws, asio::io_context& io, unsigned short port) {
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve("127.0.0.1", std::to_string(port), ec);
  if (!ec) asio::connect(beast::get_lowest_layer(ws), results, ec);
  if (ec) die("echo connect", ec);
  beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  ws.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
  ws.next_layer().handshake(ssl::stream_base::client, ec);
  if (!ec) ws.handshake("localhost:" + std::to_string(port), "/ws?token=echo", ec);
  if (ec) die("echo handshake", ec);
}

// The ceiling: a bare Beast TLS WebSocket client that sends every frame straight back.
void run_echo_client(const std::filesystem::path& cert_dir, unsigned short port) {
  asio::io_context io;
  ssl::context tls = echo_tls(cert_dir);
  Socket ws(io, tls);
  open_echo_session(ws, io, port);
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    ws.read(buffer, ec);
    if (ec) return;
    ws.text(ws.got_text());
    ws.write(buffer.data(), ec);
    if (ec) return;
  }
}

// What the asynchronous echo answers: the frame it read (null), or this prebuilt text, sized
// like the agent's answer to the same request. Set by the stand-in's thread between phases;
// the frame that follows orders the store before the echo's next read.
std::atomic<const std::string*> g_echo_answer{nullptr};

// The same echo written the usual asynchronous way: C++20 coroutines on one io_context thread,
// like the agent's transport, without the agent's loop, channels or pools.
asio::awaitable<void> async_echo(Socket& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [rec, read] = co_await ws.async_read(buffer, corvane::use_nothrow);
    if (rec) co_return;
    const std::string* answer = g_echo_answer.load();
    ws.text(answer != nullptr || ws.got_text());
    auto [wec, written] = answer != nullptr
                              ? co_await ws.async_write(asio::buffer(*answer), corvane::use_nothrow)
                              : co_await ws.async_write(buffer.data(), corvane::use_nothrow);
    if (wec) co_return;
  }
}

// Masking buffer of the echo's writes: as large as the agent's, so that the ceiling of large
// answers is the transport's, not the 4 KiB default's.
constexpr std::size_t kEchoWriteBufferBytes = std::size_t{256} * 1024;

void run_async_echo_client(const std::filesystem::path& cert_dir, unsigned short port) {
  asio::io_context io;
  ssl::context tls = echo_tls(cert_dir);
  Socket ws(io, tls);
  open_echo_session(ws, io, port);
  ws.write_buffer_bytes(kEchoWriteBufferBytes);
  asio::co_spawn(io, async_echo(ws), asio::detached);
  io.run();
}

struct Rate {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

Rate measure_rate(Server& server, const std::string& text, double seconds) {
  // Warm-up: connections, caches, the allocator's arenas.
  const auto warm_end = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < warm_end) server.round_trip(text);

  std::vector<double> latencies;
  latencies.reserve(200000);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  auto now = start;
  while (now < end) {
    const auto before = now;
    server.round_trip(text);
    now = Clock::now();
    latencies.push_back(std::chrono::duration<double, std::micro>(now - before).count());
  }
  Rate rate;
  rate.per_second =
      static_cast<double>(latencies.size()) / std::chrono::duration<double>(now - start).count();
  std::sort(latencies.begin(), latencies.end());
  rate.p50_us = latencies[latencies.size() / 2];
  rate.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return rate;
}

void print_rate(const std::string& name, const Rate& rate) {
  std::printf("%s_rps %.0f requests/s\n", name.c_str(), rate.per_second);
  std::printf("%s_p50 %.1f us\n", name.c_str(), rate.p50_us);
  std::printf("%s_p99 %.1f us\n", name.c_str(), rate.p99_us);
  std::fflush(stdout);
}

std::filesystem::path make_file(const std::filesystem::path& dir, const std::string& name,
                                std::size_t size) {
  const auto path = dir / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string line = "The quick brown fox jumps over the lazy dog \"quoted\"\tand tabbed.\n";
  for (std::size_t written = 0; written < size; written += line.size()) {
    out.write(line.data(), static_cast<std::streamsize>(std::min(line.size(), size - written)));
  }
  return path;
}

std::string tool_call(const std::string& name, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments + "}}";
}

// Round trips of one phase, for interleaving: a fixed time, after a short warm-up.
double phase_rate(Server& server, const std::string& text, double seconds) {
  return measure_rate(server, text, seconds).per_second;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void print_spread(const std::string& name, std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  std::printf("%s %.3f %s\n", name.c_str(), values[values.size() / 2], unit);
  std::printf("%s_min %.3f %s\n", name.c_str(), values.front(), unit);
  std::printf("%s_max %.3f %s\n", name.c_str(), values.back(), unit);
  std::fflush(stdout);
}

// The agent against the echo in A, B, A, B pairs of phases: the bare echo (the request sent
// back), the echo answering with a prebuilt frame as large as the agent's answer, the agent.
// Each pair gives a ratio; the median and the spread of the ratios are reported.
void compare_rates(Server& echo, Server& agent, const std::string& name, const std::string& request,
                   double seconds, int pairs) {
  // The agent's answer, so that the sized echo answers with a frame of exactly its size.
  agent.round_trip(request);
  const std::string answer = agent.last_text();
  std::vector<double> bare, sized, mine, vs_bare, vs_sized;
  const double slice = seconds / pairs;
  for (int i = 0; i < pairs; ++i) {
    g_echo_answer = nullptr;
    const double b = phase_rate(echo, request, slice);
    g_echo_answer = &answer;
    const double z = phase_rate(echo, request, slice);
    g_echo_answer = nullptr;
    const double a = phase_rate(agent, request, slice);
    bare.push_back(b);
    sized.push_back(z);
    mine.push_back(a);
    vs_bare.push_back(a / b);
    vs_sized.push_back(a / z);
  }
  std::printf("%s_answer_bytes %zu bytes\n", name.c_str(), answer.size());
  print_spread("echo_" + name + "_rps", bare, "requests/s");
  print_spread("echo_sized_" + name + "_rps", sized, "requests/s");
  print_spread("agent_" + name + "_rps", mine, "requests/s");
  print_spread("agent_" + name + "_vs_echo", vs_bare, "x");
  print_spread("agent_" + name + "_vs_sized_echo", vs_sized, "x");
  // The agent's own latency, from one more phase of its own.
  const Rate rate = measure_rate(agent, request, slice);
  std::printf("agent_%s_p50 %.1f us\n", name.c_str(), rate.p50_us);
  std::printf("agent_%s_p99 %.1f us\n", name.c_str(), rate.p99_us);
  std::fflush(stdout);
}

// Request sent to the moment the last byte of the answer has been read, interleaved with the
// ceiling: the echo answering the same request with a prebuilt frame of the agent's answer.
void compare_large(Server& echo, Server& agent, const std::string& name, const std::string& request,
                   int reps) {
  if (reps <= 0) return;
  agent.round_trip(request);
  const std::string answer = agent.last_text();
  if (answer.find(R"("isError":false)") == std::string::npos) {
    die(name + " failed: " + answer.substr(0, 300));
  }
  const auto timed = [&request](Server& server) {
    const auto before = Clock::now();
    server.round_trip(request);
    return std::chrono::duration<double>(Clock::now() - before).count();
  };
  g_echo_answer = &answer;
  std::vector<double> ceiling, mine, ratio;
  for (int i = 0; i < reps; ++i) {
    const double c = timed(echo);
    const double a = timed(agent);
    ceiling.push_back(c * 1000);
    mine.push_back(a * 1000);
    ratio.push_back(c / a);
  }
  g_echo_answer = nullptr;
  const double bytes = static_cast<double>(answer.size());
  std::printf("%s_bytes %zu bytes\n", name.c_str(), answer.size());
  print_spread(name + "_ceiling_ms", ceiling, "ms");
  print_spread(name + "_wire_ms", mine, "ms");
  print_spread(name + "_vs_ceiling", ratio, "x");
  std::printf("%s_ceiling_mbps %.0f MB/s\n", name.c_str(), bytes / median_of(ceiling) / 1e3);
  std::printf("%s_wire_mbps %.0f MB/s\n", name.c_str(), bytes / median_of(mine) / 1e3);
  std::fflush(stdout);
}

int throughput(const Options& options) {
  const unsigned short port = relay_port();
  Server server(options.cert_dir, port);
  // The echo's own stand-in on a port of its own, so that both sessions stay open and the
  // phases can alternate.
  Server echo_server(options.cert_dir, 0);

  std::thread echo([&] { run_echo_client(options.cert_dir, echo_server.port()); });
  echo_server.accept();
  const std::string tools_list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  print_rate("echo_sync", measure_rate(echo_server, tools_list, options.seconds / 2));
  echo_server.close();
  echo.join();

  std::thread async_echo_client(
      [&] { run_async_echo_client(options.cert_dir, echo_server.port()); });
  echo_server.accept();

  // The agent, from a registered configuration in a private HOME.
  char home_template[] = "/tmp/corvane-wire-bench-XXXXXX";
  if (!mkdtemp(home_template)) die("mkdtemp");
  const std::filesystem::path home = home_template;
  setenv("HOME", home.c_str(), 1);
  setenv("SSL_CERT_FILE", (options.cert_dir / "ca.pem").c_str(), 1);
  corvane::config::AppConfig config;
  config.device_id = "00000000-0000-4000-8000-000000000000";
  config.username = "bench";
  config.token = "bench-token";
  config.plan = "free";
  config.tool_auth_modes["shell_exec"] = corvane::config::ToolAuthMode::PreAuthorized;
  if (auto saved = corvane::config::save_config(config); !saved) die(saved.error());
  const auto small = make_file(home, "small.txt", 1024);
  const auto large = make_file(home, "large.txt", std::size_t{50} << 20);
  // cat of a cached file writes at several GB/s: the figure is the agent's, not the producer's.
  const auto output = make_file(home, "output.txt", std::size_t{10} << 20);

  NullHandle handle;
  corvane::app::Core core(handle, {});
  core.start();
  server.accept();

  const int pairs = options.pairs;
  const auto wanted = [&options](const std::string& name) {
    return options.only.empty() || options.only == name;
  };
  if (pairs > 0) {
    if (wanted("tools_list"))
      compare_rates(echo_server, server, "tools_list", tools_list, options.seconds, pairs);
    const auto read_small = tool_call("read_file", R"({"path":")" + small.string() + R"("})");
    if (wanted("read_file_1k"))
      compare_rates(echo_server, server, "read_file_1k", read_small, options.seconds, pairs);
  }

  compare_large(echo_server, server, "read_file_50m",
                tool_call("read_file", R"({"path":")" + large.string() + R"("})"),
                options.large_reps);
  compare_large(echo_server, server, "shell_10m",
                tool_call("shell_exec", R"({"command":"cat )" + output.string() + R"("})"),
                options.large_reps);

  server.close();
  echo_server.close();
  async_echo_client.join();
  std::filesystem::remove_all(home);
  // The Core's loop reconnects to a closed listener; leave without waiting for it.
  std::fflush(stdout);
  _exit(0);
}

int serve(const Options& options) {
  Server server(options.cert_dir, relay_port());
  std::printf("READY %u\n", server.port());
  std::fflush(stdout);
  // Bounded life, so that a measurement that dies cannot leave it listening.
  std::thread lifetime([seconds = options.lifetime] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    _exit(0);
  });
  lifetime.detach();
  for (;;) {
    const auto target = server.accept(std::chrono::hours(24));
    std::printf("CONNECTED %s\n", target.c_str());
    std::fflush(stdout);
    server.drain();
    std::printf("DISCONNECTED\n");
    std::fflush(stdout);
  }
}

int startup(const Options& options) {
  if (options.command.empty()) die("startup needs a command after --");
  Server server(options.cert_dir, relay_port());
  std::vector<char*> argv;
  for (const auto& arg : options.command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<double> seconds;
  for (int i = 0; i < options.reps; ++i) {
    pid_t pid = 0;
    const auto before = Clock::now();
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      die("cannot run " + options.command[0]);
    }
    server.accept();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - before).count());
    server.close();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // Let the WebKit helpers of the ended process go before the next start.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("startup_median %.3f s\n", seconds[seconds.size() / 2]);
  std::printf("startup_min %.3f s\n", seconds.front());
  std::printf("startup_max %.3f s\n", seconds.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc > 1) options.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--") {
      options.command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (i + 1 >= argc) die("missing value for " + flag);
    if (flag == "--cert-dir")
      options.cert_dir = argv[i + 1];
    else if (flag == "--seconds")
      options.seconds = std::stod(argv[i + 1]);
    else if (flag == "--large-reps")
      options.large_reps = std::stoi(argv[i + 1]);
    else if (flag == "--pairs")
      options.pairs = std::stoi(argv[i + 1]);
    else if (flag == "--only")
      options.only = argv[i + 1];
    else if (flag == "--reps")
      options.reps = std::stoi(argv[i + 1]);
    else if (flag == "--lifetime")
      options.lifetime = std::stod(argv[i + 1]);
    else
      die("unknown option " + flag);
  }
  if (options.cert_dir.empty()) die("--cert-dir is required");
  if (options.mode == "throughput") return throughput(options);
  if (options.mode == "serve") return serve(options);
  if (options.mode == "startup") return startup(options);
  die("usage: corvane-wire-bench throughput|serve|startup --cert-dir DIR [--seconds S] "
      "[--large-reps N] [--reps N] [-- COMMAND...]");
}
