#include "relay/devices/device_session.h"
#include "relay/ops/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>

#include "common/dead_peer.h"
#include "relay/devices/frame_buffer.h"
#include "relay/devices/relay_requests.h"
#include "relay/devices/router.h"
#include "relay/devices/timing.h"
#include "relay/http/body_stream.h"
#include "relay/mcp/json_scan.h"

namespace corvane::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A frame larger than this is an answer passed on as it arrives, when its request allows that;
// it then goes on in slices of about kSlice bytes, at most BodyStream::kDepth of them queued.
constexpr std::size_t kStreamFrom = std::size_t{256} << 10;
constexpr std::size_t kSlice = std::size_t{256} << 10;

// One device's WebSocket. Every member runs on the stream's strand; send_text and close, which
// the router calls from any thread, post onto it.
class DeviceSession final : public DeviceLink, public std::enable_shared_from_this<DeviceSession> {
 public:
  DeviceSession(const DeviceSessionContext& ctx, std::string username, TlsStream stream,
                std::unique_ptr<ConnectionTable::Ticket> ticket)
      : ctx_(ctx),
        username_(std::move(username)),
        ticket_(std::move(ticket)),
        ws_(std::move(stream)),
        wake_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        last_seen_(Clock::now()) {}

  void send_text(std::string frame) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame),
                                    queued = Clock::now()]() mutable {
      self->out_.push_back(Out{false, std::move(frame), queued});
      self->wake_.cancel();
    });
  }
  void close() override { close_with(websocket::close_code::going_away); }
  void close_for_restart() override { close_with(websocket::close_code::service_restart); }
  const Capabilities& capabilities() const override { return capabilities_; }
  std::size_t max_in_flight() const override { return max_in_flight_; }
  void request_expired() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (!self->closing_) self->drop_if_dead();
    });
  }

  asio::awaitable<void> run(http::request<http::empty_body> upgrade) {
    auto self = shared_from_this();
    ws_.next_layer().expires_never();
    // As the agent does from its side: a computer that vanished without closing is noticed.
    watch_for_dead_peer(ws_.next_layer().socket().native_handle());
    websocket::stream_base::timeout t{};
    t.handshake_timeout = ctx_.settings.handshake_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(ctx_.settings.max_frame);
    capabilities_ = Capabilities::parse(upgrade[kCapabilitiesHeader]);
    const auto device_takes = capabilities_.number(kCapConcurrent);
    const auto relay_sends = ctx_.settings.offer.number(kCapConcurrent);
    if (device_takes && relay_sends) max_in_flight_ = std::min(*device_takes, *relay_sends);
    answers_device_requests_ = ctx_.device_requests && capabilities_.has(kCapClients) &&
                               ctx_.settings.offer.has(kCapClients);
    ws_.set_option(websocket::stream_base::decorator(
        [offer = ctx_.settings.offer.str()](websocket::response_type& res) {
          res.set(http::field::server, "corvane-relay");
          if (!offer.empty()) res.set(kCapabilitiesHeader, offer);
        }));
    // Attached before the handshake's answer goes out, so that the device is online as soon as
    // it sees its session open; what is routed to it meanwhile waits for the writer.
    ctx_.links->attach(username_, self);
    auto [ec] = co_await ws_.async_accept(upgrade, use_nothrow);
    upgrade = {};  // its header fields would stay in this frame for the whole session
    if (ec) {
      ctx_.links->detach(username_, this);
      co_return;
    }
    if (ctx_.relay_requests != nullptr) ctx_.relay_requests->attach(username_, self);
    log_line("device " + device_tag(username_) + " connected");
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) last_seen_ = Clock::now();
      // A device that sent Close answers nothing more; the read completes only after the
      // close handshake and the TLS teardown, and a request routed to the device meanwhile
      // would be lost. From here on the device is offline.
      if (kind == websocket::frame_type::close) ctx_.links->detach(username_, this);
    });
    asio::co_spawn(ws_.get_executor(), writer(), asio::detached);
    asio::co_spawn(ws_.get_executor(), pinger(), asio::detached);
    co_await reader();
  }

 private:
  struct Out {
    bool ping;
    std::string payload;
    TimePoint queued;
  };

  // The writer sends what is queued, then a Close frame with code.
  void close_with(websocket::close_code code) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code] {
      if (!self->closing_) self->close_code_ = code;
      self->closing_ = true;
      self->wake_.cancel();
      self->ping_timer_.cancel();
    });
  }

  asio::awaitable<void> reader() {
    auto self = shared_from_this();
    for (;;) {
      // A small frame comes whole, read straight into the string that becomes the client's
      // response: one copy of it at a time. A large one is read whole only when its answer is
      // rewritten on the way; otherwise it goes on to the client slice by slice as it arrives.
      FrameBuffer buffer;
      auto ec = co_await read_up_to(buffer, kStreamFrom);
      if (ec) break;
      if (!ws_.is_message_done()) {
        auto streamed = ws_.got_text() ? co_await pass_on(buffer) : std::optional<bool>();
        if (streamed) {
          if (*streamed) continue;
          break;
        }
        std::size_t n = 0;
        std::tie(ec, n) = co_await ws_.async_read(buffer, use_nothrow);
        if (ec) break;
        last_seen_ = Clock::now();
      }
      std::string frame = buffer.take();
      if (!ws_.got_text()) continue;
      // Frames that answer no request are dropped; one that cannot be read answers the
      // request at the device with the fault at once.
      auto answer = scan_device_answer(frame);
      if (!answer) {
        if (ctx_.relay_requests != nullptr && ctx_.relay_requests->on_frame(username_, frame)) {
          continue;
        }
        if (answers_device_requests_) {
          if (auto reply = ctx_.device_requests(username_, frame)) {
            send_text(std::move(*reply));
            continue;
          }
        }
        if (ctx_.settings.offer.has(kCapLoginCode) &&
            serve_login_code_request(ctx_.login_codes, username_, self, frame, last_seen_)) {
          continue;
        }
        if (auto why = device_frame_fault(frame)) {
          ctx_.router->on_malformed_answer(username_, this, *why, leading_answer_id(frame));
        }
        continue;
      }
      answer->read_at = last_seen_;
      ctx_.router->on_device_answer(username_, this, std::move(frame), *answer);
    }
    finished_ = true;
    closing_ = true;
    wake_.cancel();
    ping_timer_.cancel();
    ctx_.links->detach(username_, this);
    if (ctx_.relay_requests != nullptr) ctx_.relay_requests->detach(username_, this);
    log_line("device " + device_tag(username_) + " disconnected");
  }

  // Reads the current message into buffer until it holds at least size bytes or the message
  // is complete; never prepares more than that (a buffer sized to a whole large frame is what
  // streaming avoids).
  asio::awaitable<boost::system::error_code> read_up_to(FrameBuffer& buffer, std::size_t size) {
    do {
      auto [ec, n] = co_await ws_.async_read_some(buffer, size - buffer.size(), use_nothrow);
      (void)n;
      if (ec) co_return ec;
      last_seen_ = Clock::now();
    } while (!ws_.is_message_done() && buffer.size() < size);
    co_return boost::system::error_code{};
  }

  // A large text frame, of which buffer holds the start: when it answers a request that takes
  // its answer as it comes, the answer goes to the client now and the rest follows slice by
  // slice. nullopt: not such an answer (buffer is untouched); false: the session ended meanwhile.
  asio::awaitable<std::optional<bool>> pass_on(FrameBuffer& buffer) {
    auto head = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto answer = scan_answer_head(head);
    if (!answer) co_return std::nullopt;
    auto request = ctx_.router->take_streamed(username_, this, answer->relay_id);
    if (!request) co_return std::nullopt;
    std::string start = buffer.take();
    start.replace(answer->id.begin, answer->id.end - answer->id.begin, request->id_text);
    BodyStream rest(ws_.get_executor());
    request->reply(RouterReply{ReplyOutcome::answered, std::move(start), std::nullopt, last_seen_,
                               rest.take_reader()});
    request->reply = nullptr;
    // Whether the client still reads: once it has gone, the rest is read and dropped.
    bool open = true;
    while (!ws_.is_message_done()) {
      FrameBuffer slice;
      if (co_await read_up_to(slice, kSlice)) co_return false;
      if (!open) continue;
      sending_ = true;
      open = co_await rest.send(slice.take());
      sending_ = false;
    }
    if (open) co_await rest.finish();
    co_return true;
  }

  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    while (!finished_) {
      if (out_.empty()) {
        if (closing_) break;
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(use_nothrow);
        continue;
      }
      Out item = std::move(out_.front());
      out_.pop_front();
      boost::system::error_code ec;
      if (item.ping) {
        std::tie(ec) = co_await ws_.async_ping({}, use_nothrow);
      } else {
        ws_.text(true);
        std::size_t n = 0;
        std::tie(ec, n) = co_await ws_.async_write(asio::buffer(item.payload), use_nothrow);
        ctx_.timings->add(RequestTimings::kWrite, Clock::now() - item.queued);
      }
      if (ec) {
        drop();
        co_return;
      }
    }
    if (!finished_) {
      auto [ec] = co_await ws_.async_close(close_code_, use_nothrow);
      (void)ec;
    }
  }

  asio::awaitable<void> pinger() {
    auto self = shared_from_this();
    while (!closing_) {
      ping_timer_.expires_after(ctx_.settings.ping_interval);
      auto [ec] = co_await ping_timer_.async_wait(use_nothrow);
      if (closing_) break;
      (void)ec;
      if (drop_if_dead()) break;
      out_.push_back(Out{true, {}, Clock::now()});
      wake_.cancel();
    }
  }

  // A device of the original protocol runs one tool at a time and reads nothing meanwhile, so
  // silence while a request is out is expected; silence while nothing unexpired is out means the
  // link (or the computer) is dead.
  bool drop_if_dead() {
    // While an answer waits for its slow client, the device is not the one that is silent; the
    // client's write deadline ends that wait.
    if (sending_ || ctx_.links->busy(username_, this) ||
        Clock::now() - last_seen_ < ctx_.settings.ping_timeout) {
      return false;
    }
    drop();
    return true;
  }

  // Ends a dead session at once, without a close handshake that it cannot answer.
  void drop() {
    closing_ = true;
    ctx_.links->detach(username_, this);
    boost::system::error_code ec;
    ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().socket().close(ec);
    wake_.cancel();
    ping_timer_.cancel();
  }

  const DeviceSessionContext& ctx_;
  std::string username_;
  std::unique_ptr<ConnectionTable::Ticket> ticket_;
  websocket::stream<TlsStream> ws_;
  asio::steady_timer wake_;
  asio::steady_timer ping_timer_;
  std::deque<Out> out_;
  Capabilities capabilities_;
  std::size_t max_in_flight_ = 1;
  bool answers_device_requests_ = false;
  TimePoint last_seen_;
  bool closing_ = false;
  bool finished_ = false;
  websocket::close_code close_code_ = websocket::close_code::going_away;
  bool sending_ = false;  // an answer passed on as it arrives waits for room at its reader
};

}  // namespace

Capabilities relay_offer(bool clients, bool login_codes) {
  Capabilities offer;
  offer.add(kCapConcurrent, "8").add(kCapCancel);
  if (clients) offer.add(kCapClients);
  if (login_codes) offer.add(kCapLoginCode);
  return offer;
}

asio::awaitable<void> run_device_session(const DeviceSessionContext& ctx, std::string username,
                                         TlsStream stream, http::request<http::empty_body> upgrade,
                                         std::unique_ptr<ConnectionTable::Ticket> ticket) {
  auto session = std::make_shared<DeviceSession>(ctx, std::move(username), std::move(stream),
                                                 std::move(ticket));
  co_await session->run(std::move(upgrade));
}

}  // namespace corvane::relay
