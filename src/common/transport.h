#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/capabilities.h"
#include "common/json.h"
#include "common/result.h"

namespace corvane {

// One item delivered by an open WebSocket connection. Pings are answered inside the transport
// with a pong carrying the same payload, and pongs are swallowed there, so neither shows up.
struct WsItem {
  enum class Kind {
    Text,    // a complete text message (valid UTF-8, enforced by the WebSocket library)
    Binary,  // a complete binary message
    Closed,  // the peer's Close frame
    EndOfStream,
    Error,  // any other read failure; text holds its description
  };
  Kind kind = Kind::Error;
  std::string text;
};

// An established WebSocket connection. Used by one task at a time, on the executor it was
// connected from. At most one next() may be outstanding; next() may be cancelled (the read it
// started stays pending and its item is delivered by the following next() or consumed by
// close()).
class WsConnection {
 public:
  virtual ~WsConnection() = default;

  virtual boost::asio::awaitable<WsItem> next() = 0;

  // Sends one text message and waits until it is written. A failure is discarded: a broken
  // connection shows up on the next read.
  virtual boost::asio::awaitable<void> send_text(std::string text) = 0;

  // Sends text (exactly `size` bytes, as text.size() counts them) as one text message, like
  // send_text, produced while it is written: slices are escaped on `helper` (which may be empty)
  // while the one before goes out. text is used up; it must stay alive until the send completes.
  virtual boost::asio::awaitable<void> send_pieced(PiecedText& text, std::size_t size,
                                                   const boost::asio::any_io_executor& helper) {
    (void)size;
    (void)helper;
    co_await send_text(text.str());
  }

  // Sends a Close frame without status code or reason and waits for the closing handshake
  // (bounded by the transport); every error is discarded.
  virtual boost::asio::awaitable<void> close() = 0;

  // What the relay offered in its upgrade answer (empty when it sent no such header).
  virtual const Capabilities& relay_capabilities() const {
    static const Capabilities none;
    return none;
  }
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  // The Retry-After header as sent (empty without one): how long a 429 or 503 asks to wait.
  std::string retry_after;
  // Read only for statuses below 400.
  std::string body;
};

// The network as the relay loop and the registration see it. Implementations are safe to share
// between tasks.
class Transport {
 public:
  virtual ~Transport() = default;

  // Opens wss://authority/target: TCP (each resolved address in order), TLS with the system's
  // roots, SNI and host-name verification, then the WebSocket handshake. The upgrade request
  // carries no header of our own but the capabilities header, and that only when `offer` is
  // not empty. The attempt fails with a "…: timed out" text when TCP, TLS and the upgrade take
  // longer than the transport's connect limit together. Error texts never contain the target.
  virtual boost::asio::awaitable<Result<std::unique_ptr<WsConnection>>> connect(
      std::string url, Capabilities offer) = 0;

  // POST of body to https://authority/target with the given content type; only Host,
  // Content-Type and Content-Length are sent. No time limit of its own: cancel it to stop it.
  virtual boost::asio::awaitable<Result<HttpResponse>> post(std::string url, std::string body,
                                                            std::string content_type) = 0;
};

}  // namespace corvane
