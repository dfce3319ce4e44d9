#pragma once

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace corvane::relay {

// A dynamic buffer (Asio's first form, the one Beast's readers use) over a std::string that
// zero-fills each byte at most once. Beast's WebSocket reader prepares the whole rest of a frame
// before every read from the socket; asio::dynamic_buffer(std::string) resizes the string to
// that and back down each time, zero-filling everything still to come on every read, so a large
// frame costs time quadratic in its size. Here the string only grows, and what lies past size()
// stays for the next prepare. take() hands the text over at its content's size.
class FrameBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  std::size_t size() const noexcept { return size_; }
  std::size_t max_size() const noexcept { return text_.max_size(); }
  std::size_t capacity() const noexcept { return text_.size(); }
  const_buffers_type data() const noexcept { return {text_.data(), size_}; }

  mutable_buffers_type prepare(std::size_t n) {
    if (text_.size() - size_ < n) text_.resize(size_ + n);
    return {text_.data() + size_, n};
  }
  void commit(std::size_t n) noexcept { size_ += std::min(n, text_.size() - size_); }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    text_.erase(0, n);
    size_ -= n;
  }

  // The bytes committed so far; the buffer is empty afterwards.
  std::string take() {
    text_.resize(size_);
    size_ = 0;
    return std::exchange(text_, {});
  }

 private:
  std::string text_;
  std::size_t size_ = 0;
};

}  // namespace corvane::relay
