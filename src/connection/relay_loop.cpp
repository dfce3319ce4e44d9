#include "connection/relay_loop.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>

#include "common/use_nothrow.h"
#include "config/relay_host.h"
#include "connection/app_handle.h"
#include "connection/relay_calls.h"
#include "connection/status.h"

namespace corvane::connection {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

constexpr std::uint64_t kFirstDelayMs = 1000;
constexpr std::uint64_t kLargestDelayMs = 30000;
constexpr std::string_view kIconConnected = "corvane-connected";
constexpr std::string_view kIconDisconnected = "corvane-disconnected";
constexpr std::string_view kIconActive = "corvane-active";

class TimerSleeper final : public Sleeper {
 public:
  asio::awaitable<void> sleep(std::chrono::milliseconds delay) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    (void)ec;
  }
};

// The stop receiver as the loop races it. One watcher receives from the channel for the loop's
// whole life and turns the outcome into a flag and a cancelled timer; the races wait on that
// timer. The channel's own receive is never cancelled: Asio 1.81's channel then refuses
// try_send on an empty buffer until the next receive starts, which would lose a stop message.
class StopWatch {
 public:
  StopWatch(const asio::any_io_executor& executor, StopReceiver stop)
      : stop_(std::move(stop)), event_(executor, asio::steady_timer::time_point::max()) {}

  // Runs on the loop's strand until the channel yields a message or is closed.
  static asio::awaitable<void> watch(std::shared_ptr<StopWatch> self) {
    auto [ec] = co_await self->stop_.channel->async_receive(use_nothrow);
    (void)ec;
    self->stopped_ = true;
    self->event_.cancel();
  }

  // Completes once a stop was requested; cancellable.
  asio::awaitable<void> wait() {
    if (stopped_) co_return;
    auto [ec] = co_await event_.async_wait(use_nothrow);
    (void)ec;
  }

 private:
  StopReceiver stop_;
  asio::steady_timer event_;
  bool stopped_ = false;
};

class Loop {
 public:
  Loop(AppHandle& handle, config::AppConfig config, StopReceiver stop, LoopDeps deps)
      : handle_(handle),
        config_(std::move(config)),
        stop_(std::move(stop)),
        deps_(std::move(deps)),
        random_(std::random_device{}()) {
    if (!deps_.log) deps_.log = log_to_stderr;
    if (!deps_.sleeper) deps_.sleeper = make_timer_sleeper();
  }

  asio::awaitable<void> run() {
    auto executor = co_await asio::this_coro::executor;
    stop_watch_ = std::make_shared<StopWatch>(executor, std::move(stop_));
    asio::co_spawn(executor, StopWatch::watch(stop_watch_), asio::detached);
    auto wake = std::make_shared<RetryWake>(executor);
    const RetryAttachment retry(deps_.retry, executor, wake);
    std::uint64_t delay = kFirstDelayMs;
    for (;;) {
      co_await emit_status(handle_, "connecting");
      show_presence(nullptr);
      auto connected = co_await deps_.transport->connect(session_url(), deps_.offer);
      std::string what;
      if (!connected) {
        log("[ws] connection failed: " + connected.error());
        what = "Cannot connect to the relay: " + connected.error();
        co_await emit_status(handle_, "disconnected");
      } else {
        delay = kFirstDelayMs;
        std::unique_ptr<WsConnection> connection = std::move(connected.value());
        // Consent lives exactly as long as this connection.
        SessionState session;
        session.relay_capabilities = connection->relay_capabilities();
        // Before "connected" is told: the window then asks the relay at once.
        // The agent asks the relay about its AI clients, and for login codes of the account
        // page, only when both sides offered them.
        const auto both = [&](std::string_view name) {
          return deps_.offer.has(name) && session.relay_capabilities.has(name);
        };
        if (both(kCapClients) || both(kCapLoginCode)) {
          session.relay_calls = std::make_shared<RelayCalls>(
              executor, [this] { handle_.emit_event("ai-clients-changed", Json::object()); });
        }
        const Attachment attachment(deps_.sessions, executor, session,
                                    [this, &session] { show_presence(&session); });
        co_await emit_status(handle_, "connected");
        show_presence(&session);
        auto lost = co_await serve(*connection, session);
        if (!lost) {
          co_await connection->close();
          co_await emit_status(handle_, "disconnected");
          show_presence(nullptr);
          co_return;
        }
        what = std::move(*lost);
        co_await emit_status(handle_, "disconnected");
      }
      show_presence(nullptr);

      const std::uint64_t wait = delay;
      delay = std::min(2 * delay, kLargestDelayMs);
      Json detail = Json::object();
      detail["error"] = scrub(std::move(what));
      detail["retry_in_ms"] = wait;
      wake->poked = false;
      handle_.emit_event("connection-detail", detail);
      auto waited = co_await (deps_.sleeper->sleep(std::chrono::milliseconds(wait)) ||
                              stop_watch_->wait() || wait_for_poke(*wake));
      if (waited.index() == 1) co_return;
    }
  }

 private:
  // Numbers the live session for the window's commands for as long as it lives.
  class Attachment {
   public:
    Attachment(SessionControl* control, const asio::any_io_executor& strand, SessionState& session,
               std::function<void()> changed)
        : control_(control) {
      if (control_ != nullptr) control_->attach(strand, session, std::move(changed));
      generation_ = session.generation;
    }
    ~Attachment() {
      if (control_ != nullptr) control_->detach(generation_);
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

   private:
    SessionControl* control_;
    std::uint64_t generation_ = 0;
  };

  // Makes wake the timer that "Try now" cancels, for as long as the loop runs.
  class RetryAttachment {
   public:
    RetryAttachment(RetrySignal* signal, const asio::any_io_executor& strand,
                    const std::shared_ptr<RetryWake>& wake)
        : signal_(signal) {
      if (signal_ != nullptr) number_ = signal_->attach(strand, wake);
    }
    ~RetryAttachment() {
      if (signal_ != nullptr) signal_->detach(number_);
    }
    RetryAttachment(const RetryAttachment&) = delete;
    RetryAttachment& operator=(const RetryAttachment&) = delete;

   private:
    RetrySignal* signal_;
    std::uint64_t number_ = 0;
  };

  // Completes once "Try now" was pressed during this wait (the timer's expiry is never reached:
  // only a poke's cancel, or the race's own once another branch won, ends the wait).
  static asio::awaitable<void> wait_for_poke(RetryWake& wake) {
    if (wake.poked) co_return;
    auto [ec] = co_await wake.timer.async_wait(use_nothrow);
    (void)ec;
  }

  std::string session_url() const {
    return config::device_session_url(config_.token, deps_.relay_host);
  }

  // The tray icon for the state: no session, a session, or a session in which a sensitive tool
  // may run (consented or "Always on" by the current configuration).
  void show_presence(const SessionState* session) {
    std::string_view icon = kIconDisconnected;
    if (session != nullptr) {
      auto current = deps_.current_config ? deps_.current_config() : std::nullopt;
      const config::AppConfig& config = current ? *current : config_;
      icon = any_sensitive_usable(*session, config) ? kIconActive : kIconConnected;
    }
    if (icon == shown_icon_) return;
    shown_icon_ = icon;
    handle_.set_tray_icon(icon);
  }

  // Serves frames until the stop receiver yields (nullopt) or the connection is lost (what
  // happened, for the user). Requests are handled one at a time, in order, unless both sides
  // offered to take them side by side.
  asio::awaitable<std::optional<std::string>> serve(WsConnection& connection,
                                                    SessionState& session) {
    // Both sides must offer an extension for it to be used.
    const auto both = [&](std::string_view name) {
      return deps_.offer.has(name) && session.relay_capabilities.has(name);
    };
    const bool concurrent = both(kCapConcurrent) && deps_.offer.number(kCapConcurrent) &&
                            session.relay_capabilities.number(kCapConcurrent);
    const bool cancel = both(kCapCancel);
    const bool asks = both(kCapClients) || both(kCapLoginCode);
    if (!concurrent && !cancel && !asks)
      co_return co_await serve_frames(connection, session, nullptr);
    // Cancellation alone still needs the frames read while a call runs, and the agent's own
    // requests need a writer that takes turns with the answers; the calls then run one at a
    // time, in order, as in the plain protocol.
    const std::size_t limit = concurrent ? *deps_.offer.number(kCapConcurrent) : 1;
    SideBySide::Env env;
    env.handler = deps_.handler;
    env.current_config = [this] {
      auto current = deps_.current_config ? deps_.current_config() : std::nullopt;
      return current ? std::move(*current) : config_;
    };
    env.session = &session;
    env.connection = &connection;
    env.helper = deps_.helper;
    env.after_each = [this, &session] { show_presence(&session); };
    env.cancellable = cancel;
    auto strand = co_await asio::this_coro::executor;
    SideBySide side(strand, std::move(env), limit);
    // The agent's own requests go out between the answers; theirs come back while calls run.
    if (session.relay_calls)
      session.relay_calls->start([&side](std::string frame) { side.send(std::move(frame)); });
    auto outcome = co_await serve_frames(connection, session, &side);
    if (session.relay_calls) {
      session.relay_calls->end();
      session.relay_calls.reset();
    }
    co_await side.stop();
    co_return outcome;
  }

  asio::awaitable<std::optional<std::string>> serve_frames(WsConnection& connection,
                                                           SessionState& session,
                                                           SideBySide* side) {
    for (;;) {
      // Which of the two is awaited first is chosen at random, so that neither a busy relay
      // nor a stop request can starve the other.
      std::optional<WsItem> item;
      if (coin_(random_) == 0) {
        auto next = co_await (connection.next() || stop_watch_->wait());
        if (next.index() == 1) co_return std::nullopt;
        item = std::get<0>(std::move(next));
      } else {
        auto next = co_await (stop_watch_->wait() || connection.next());
        if (next.index() == 0) co_return std::nullopt;
        item = std::get<1>(std::move(next));
      }

      switch (item->kind) {
        case WsItem::Kind::Text: {
          auto request = decode_request(item->text);
          if (!request) {
            if (session.relay_calls && session.relay_calls->on_frame(item->text)) break;
            if (side != nullptr) side->notified(item->text);
            break;
          }
          if (side != nullptr) {
            side->take(std::move(request.value()));
            break;
          }
          auto current = deps_.current_config ? deps_.current_config() : std::nullopt;
          const config::AppConfig& config = current ? *current : config_;
          std::optional<Reply> response;
          try {
            response = co_await deps_.handler(std::move(request.value()), config, session);
          } catch (...) {
            // A handler must not throw; if one does, this request gets no answer.
          }
          show_presence(&session);
          if (response) co_await send_reply(connection, std::move(*response), deps_.helper);
          break;
        }
        case WsItem::Kind::Binary:
          break;
        case WsItem::Kind::Closed:
          co_return "The relay closed the connection";
        case WsItem::Kind::EndOfStream:
          co_return "The connection to the relay ended";
        case WsItem::Kind::Error:
          log("[ws] error: " + item->text);
          co_return "Lost the connection to the relay: " + item->text;
      }
    }
  }

  // No text for the user or the log may carry the address (it holds the token) or the token.
  std::string scrub(std::string text) const {
    const std::string url = session_url();
    for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at)) {
      text.replace(at, url.size(), "the relay");
    }
    return scrub_token(std::move(text), config_.token);
  }

  void log(std::string line) { deps_.log(scrub(std::move(line))); }

  AppHandle& handle_;
  config::AppConfig config_;
  StopReceiver stop_;
  std::shared_ptr<StopWatch> stop_watch_;
  LoopDeps deps_;
  std::minstd_rand random_;
  std::uniform_int_distribution<int> coin_{0, 1};
  std::string_view shown_icon_;
};

asio::awaitable<void> run_loop(AppHandle& handle, config::AppConfig config, StopReceiver stop,
                               LoopDeps deps) {
  Loop loop(handle, std::move(config), std::move(stop), std::move(deps));
  co_await loop.run();
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

StopSender::~StopSender() {
  if (channel_) channel_->close();
}

bool StopSender::try_send() { return channel_ && channel_->try_send(error_code{}); }

std::pair<StopSender, StopReceiver> make_stop_channel(const asio::any_io_executor& executor) {
  auto channel = std::make_shared<StopChannel>(executor, 1);
  return {StopSender(channel), StopReceiver{channel}};
}

std::shared_ptr<Sleeper> make_timer_sleeper() { return std::make_shared<TimerSleeper>(); }

Capabilities agent_offer() {
  Capabilities offer;
  offer.add(kCapConcurrent, "8").add(kCapCancel);
  // The relay may ask the owner to approve an AI client (connection/approval.h), and answers
  // the window's requests about the clients allowed (connection/relay_calls.h).
  offer.add(kCapApproval).add(kCapClients);
  // The agent asks the relay for one-time codes for the account page (app/commands.h).
  offer.add(kCapLoginCode);
  return offer;
}

void log_to_stderr(const std::string& line) {
  const std::string out = line + "\n";
  std::size_t done = 0;
  while (done < out.size()) {
    const auto n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string scrub_token(std::string text, std::string_view token) {
  // Short tokens would turn every diagnostic into noise; real device tokens are long.
  constexpr std::size_t kShortest = 6;
  if (token.size() < kShortest) return text;
  replace_all(text, config::percent_encode(token), "<token>");
  replace_all(text, token, "<token>");
  return text;
}

asio::awaitable<void> run_connection(AppHandle& handle, config::AppConfig config, StopReceiver stop,
                                     LoopDeps deps) {
  // The loop and the reads its connection leaves pending must never run at the same time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand,
                          run_loop(handle, std::move(config), std::move(stop), std::move(deps)),
                          asio::use_awaitable);
}

}  // namespace corvane::connection
