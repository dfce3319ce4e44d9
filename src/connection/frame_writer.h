#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/json.h"

namespace corvane::connection {

// Where a frame's bytes go: the TLS stream under an open WebSocket, written to directly.
class RawSink {
 public:
  virtual ~RawSink() = default;
  // Writes all n bytes, or fails.
  virtual boost::asio::awaitable<boost::system::error_code> write(const char* data,
                                                                  std::size_t n) = 0;
};

// The header of a final client-to-server text frame of `size` payload bytes with this masking
// key (RFC 6455 5.2); returns its length (6, 8 or 14 bytes).
std::size_t text_frame_header(std::size_t size, const std::array<unsigned char, 4>& key,
                              char (&out)[14]);

// XORs data[0, n) with the masking key, data[0] being payload byte `offset` of the frame.
void mask_payload(char* data, std::size_t n, const std::array<unsigned char, 4>& key,
                  std::uint64_t offset);

// Writes `text` (exactly `size` bytes, as text.size() counts them) as one masked text frame
// into `sink`: the header, then slices that are escaped and masked on `helper` while the slice
// before is written on the caller's executor (with no helper, one after the other on the
// caller's). The caller must start no other write on the stream meanwhile, and no read that
// could answer a ping. On an error the frame is cut short: the connection is then unusable.
boost::asio::awaitable<boost::system::error_code> write_text_frame(
    PiecedText& text, std::size_t size, const boost::asio::any_io_executor& helper, RawSink& sink);

}  // namespace corvane::connection
