// The anchor for corvane-relay's throughput: a bare Beast server that does the same four TLS
// legs (client → server over HTTPS, server → device over WebSocket, and back) with no logic of
// its own: registration hands out "u<n>"/"t<n>", a device is found by the number in its token
// or Host name, a client's body goes to the device as it is, and the device's answers are
// matched to requests in order. What corvane-relay adds beyond this is the relay's own cost.
//
//   corvane-relay-anchor --port P --cert FILE --key FILE [--threads T]
//
// Prints "listening PORT" once it accepts; runs until killed.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include "common/use_nothrow.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using corvane::use_nothrow;

// A client request waiting for its answer, on the client's own thread.
struct Waiter {
  explicit Waiter(asio::any_io_executor executor) : timer(executor) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
  std::string answer;
  bool answered = false;
};

// One device's WebSocket; used only on its own thread (executor).
struct Device : std::enable_shared_from_this<Device> {
  Device(websocket::stream<TlsStream> s) : ws(std::move(s)), wake(ws.get_executor()) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  websocket::stream<TlsStream> ws;
  asio::steady_timer wake;
  std::deque<std::string> outbox;
  std::deque<std::shared_ptr<Waiter>> waiting;  // in the order the frames went out
  bool closed = false;

  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    while (!closed) {
      if (outbox.empty()) {
        auto [ec] = co_await wake.async_wait(use_nothrow);
        (void)ec;
        continue;
      }
      std::string frame = std::move(outbox.front());
      outbox.pop_front();
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(frame), use_nothrow);
      (void)n;
      if (ec) closed = true;
    }
  }

  asio::awaitable<void> reader() {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    while (!closed) {
      auto [ec, n] = co_await ws.async_read(buffer, use_nothrow);
      (void)n;
      if (ec) break;
      if (waiting.empty()) {
        buffer.consume(buffer.size());
        continue;
      }
      auto waiter = std::move(waiting.front());
      waiting.pop_front();
      std::string answer = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      asio::post(waiter->timer.get_executor(), [waiter, answer = std::move(answer)]() mutable {
        waiter->answer = std::move(answer);
        waiter->answered = true;
        waiter->timer.cancel();
      });
    }
    closed = true;
    wake.cancel();
    for (auto& w : waiting) {
      asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
    }
    waiting.clear();
  }

  // Any thread: hands a frame to this device and its answer to waiter.
  void submit(std::string frame, std::shared_ptr<Waiter> waiter) {
    asio::post(ws.get_executor(), [self = shared_from_this(), frame = std::move(frame),
                                   waiter = std::move(waiter)]() mutable {
      if (self->closed) {
        asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
        return;
      }
      self->waiting.push_back(std::move(waiter));
      self->outbox.push_back(std::move(frame));
      self->wake.cancel();
    });
  }
};

struct Shared {
  std::atomic<long> next_user{0};
  std::mutex mutex;
  std::unordered_map<long, std::shared_ptr<Device>> devices;

  std::shared_ptr<Device> find(long n) {
    std::lock_guard lock(mutex);
    auto it = devices.find(n);
    return it == devices.end() ? nullptr : it->second;
  }
};

// The number after the first occurrence of marker in text; -1 when there is none.
long number_after(std::string_view text, std::string_view marker) {
  auto at = text.find(marker);
  if (at == std::string_view::npos) return -1;
  long n = -1;
  for (std::size_t i = at + marker.size(); i < text.size() && text[i] >= '0' && text[i] <= '9';
       ++i) {
    n = (n < 0 ? 0 : n * 10) + (text[i] - '0');
  }
  return n;
}

asio::awaitable<void> serve(tcp::socket socket, ssl::context& tls, Shared& shared) {
  auto executor = socket.get_executor();
  socket.set_option(tcp::no_delay(true));
  TlsStream stream(beast::tcp_stream(std::move(socket)), tls);
  auto [hs] = co_await stream.async_handshake(ssl::stream_base::server, use_nothrow);
  if (hs) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, use_nothrow);
    (void)n;
    if (ec) co_return;
    if (websocket::is_upgrade(req)) {
      long user = number_after(req.target(), "token=t");
      websocket::stream<TlsStream> ws(std::move(stream));
      auto [aec] = co_await ws.async_accept(req, use_nothrow);
      if (aec || user < 0) co_return;
      auto device = std::make_shared<Device>(std::move(ws));
      {
        std::lock_guard lock(shared.mutex);
        shared.devices[user] = device;
      }
      asio::co_spawn(executor, device->writer(), asio::detached);
      co_await device->reader();
      std::lock_guard lock(shared.mutex);
      if (shared.devices[user] == device) shared.devices.erase(user);
      co_return;
    }
    http::response<http::string_body> res(http::status::ok, 11);
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    if (req.target() == "/auth/register") {
      long user = shared.next_user++;
      res.body() = R"({"username":"u)" + std::to_string(user) + R"(","token":"t)" +
                   std::to_string(user) + R"(","plan":"free"})";
    } else {
      auto device = shared.find(number_after(req[http::field::host], "u"));
      auto waiter = std::make_shared<Waiter>(executor);
      if (device) {
        device->submit(std::move(req.body()), waiter);
        auto [wec] = co_await waiter->timer.async_wait(use_nothrow);
        (void)wec;
      }
      if (waiter->answered) {
        res.body() = std::move(waiter->answer);
      } else {
        res.result(http::status::bad_gateway);
      }
    }
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, use_nothrow);
    (void)wn;
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ssl::context& tls, Shared& shared) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), tls, shared), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  std::string cert, key;
  int threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--port") port = static_cast<unsigned short>(std::stoi(value));
    if (flag == "--cert") cert = value;
    if (flag == "--key") key = value;
    if (flag == "--threads") threads = std::stoi(value);
  }
  if (cert.empty() || key.empty() || threads < 1) {
    std::cerr << "usage: corvane-relay-anchor --port P --cert FILE --key FILE [--threads T]\n";
    return 2;
  }
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain_file(cert);
  tls.use_private_key_file(key, ssl::context::pem);
  Shared shared;
  // One io_context and one acceptor per thread on the same port (SO_REUSEPORT): the kernel
  // spreads connections, and each connection stays on the thread that accepted it.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (int t = 0; t < threads; ++t) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    auto acceptor = std::make_unique<tcp::acceptor>(*ios.back());
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    int one = 1;
    ::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    acceptor->bind(endpoint);
    acceptor->listen(4096);
    if (port == 0) port = acceptor->local_endpoint().port();
    asio::co_spawn(*ios.back(), accept_loop(*acceptor, tls, shared), asio::detached);
    acceptors.push_back(std::move(acceptor));
  }
  std::cout << "listening " << port << std::endl;
  std::vector<std::thread> runners;
  for (auto& io : ios) runners.emplace_back([&io] { io->run(); });
  for (auto& r : runners) r.join();
  return 0;
}
