#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/use_nothrow.h"

namespace corvane::relay {

// The rest of a response body while it still arrives: one side (a device session) sends it in
// slices, the HTTP session writes each to the client as it comes, so the relay holds a few
// slices of a large answer instead of all of it. The two sides run on different strands.
//
// Bounded: the sender waits while kDepth slices are unread, so a slow client slows the device
// instead of filling the relay's memory. The body ends with an empty slice; a stream that ends
// without it (the device went away) failed, and the client must not take what it got as whole.
// When the reading side is dropped (the client left, the answer was never written) the stream
// closes and every send from then on returns false at once.
class BodyStream {
 public:
  static constexpr std::size_t kDepth = 2;
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

  // The reading side; its last owner's release closes the stream.
  class Reader {
   public:
    explicit Reader(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // A sender waiting for room is woken (cancel) before the channel refuses every later send.
    ~Reader() {
      channel_->cancel();
      channel_->close();
    }

    // The next slice; an empty one: the body is complete. nullopt: it never will be.
    boost::asio::awaitable<std::optional<std::string>> next() {
      auto [ec, slice] = co_await channel_->async_receive(use_nothrow);
      if (ec) co_return std::nullopt;
      co_return std::move(slice);
    }

   private:
    std::shared_ptr<Channel> channel_;
  };

  explicit BodyStream(const boost::asio::any_io_executor& executor)
      : channel_(std::make_shared<Channel>(executor, kDepth)),
        reader_(std::make_shared<Reader>(channel_)) {}
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  // A stream given up before finish() fails on the reading side. After finish() the channel
  // stays open: closing it would drop the slices still queued.
  ~BodyStream() {
    if (!finished_) channel_->close();
  }

  // The reading side, handed over once with the response that carries the body's start.
  std::shared_ptr<Reader> take_reader() { return std::move(reader_); }

  // Waits until the slice (never empty) is queued. False: nobody reads any more.
  boost::asio::awaitable<bool> send(std::string slice) {
    auto [ec] =
        co_await channel_->async_send(boost::system::error_code{}, std::move(slice), use_nothrow);
    co_return !ec;
  }
  // The body is complete.
  boost::asio::awaitable<void> finish() {
    auto [ec] =
        co_await channel_->async_send(boost::system::error_code{}, std::string(), use_nothrow);
    finished_ = !ec;
  }

 private:
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<Reader> reader_;
  bool finished_ = false;
};

}  // namespace corvane::relay
