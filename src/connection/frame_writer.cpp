#include "connection/frame_writer.h"
#include "common/use_nothrow.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

namespace corvane::connection {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

// Large enough that a hop between threads is rare next to the work on a slice, small enough to
// stay in the core's cache between escaping, masking and encrypting.
constexpr std::size_t kSliceBytes = std::size_t{256} * 1024;
constexpr std::size_t kSlices = 3;

struct Slice {
  std::unique_ptr<char[]> data{new char[kSliceBytes]};
  std::size_t used = 0;
};

using SliceChannel = asio::experimental::concurrent_channel<void(error_code, Slice*)>;

// Everything both halves of the pipeline share; lives in write_text_frame's frame.
struct Pipeline {
  PiecedText& text;
  std::size_t size;
  std::array<unsigned char, 4> key;
  char header[14];
  std::size_t header_size;
  std::array<Slice, kSlices> slices;
  SliceChannel ready;  // filled slices, in order, toward the writer
  SliceChannel empty;  // written slices, back to the filler
};

std::array<unsigned char, 4> masking_key() {
  std::array<unsigned char, 4> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    std::random_device device;
    const auto value = device();
    std::memcpy(key.data(), &value, key.size());
  }
  return key;
}

// Fills slice with the next bytes of the frame; `offset` counts the payload bytes before it.
std::size_t fill_slice(Pipeline& p, Slice& slice, std::uint64_t offset) {
  std::size_t start = 0;
  if (offset == 0) {
    std::memcpy(slice.data.get(), p.header, p.header_size);
    start = p.header_size;
  }
  const std::size_t n = p.text.fill(slice.data.get() + start, kSliceBytes - start);
  mask_payload(slice.data.get() + start, n, p.key, offset);
  slice.used = start + n;
  return n;
}

// The filler, on the helper: takes an empty slice, fills it, hands it on, until the payload is
// complete. A fill that stops short of the counted size would cut the frame: it closes the
// pipeline instead of looping.
asio::awaitable<void> produce(Pipeline& p) {
  std::uint64_t done = 0;
  while (done < p.size) {
    auto [ec, slice] = co_await p.empty.async_receive(use_nothrow);
    if (ec) co_return;
    const std::size_t n = fill_slice(p, *slice, done);
    done += n;
    if (n == 0) {
      p.ready.close();
      co_return;
    }
    auto [sec] = co_await p.ready.async_send(error_code{}, slice, use_nothrow);
    if (sec) co_return;
  }
}

// The writer, on the caller's executor.
asio::awaitable<error_code> consume(Pipeline& p, RawSink& sink) {
  const std::uint64_t total = p.header_size + p.size;
  std::uint64_t written = 0;
  while (written < total) {
    auto [ec, slice] = co_await p.ready.async_receive(use_nothrow);
    if (ec) {
      p.empty.close();
      co_return ec;
    }
    const error_code wec = co_await sink.write(slice->data.get(), slice->used);
    written += slice->used;
    if (wec) {
      // Ends the filler at its next hand-over.
      p.empty.close();
      p.ready.close();
      co_return wec;
    }
    if (written < total) {
      auto [sec] = co_await p.empty.async_send(error_code{}, slice, use_nothrow);
      (void)sec;
    }
  }
  co_return error_code{};
}

}  // namespace

std::size_t text_frame_header(std::size_t size, const std::array<unsigned char, 4>& key,
                              char (&out)[14]) {
  std::size_t n = 0;
  out[n++] = static_cast<char>(0x81);  // FIN, text
  if (size < 126) {
    out[n++] = static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    out[n++] = static_cast<char>(0x80 | 126);
    out[n++] = static_cast<char>((size >> 8) & 0xFF);
    out[n++] = static_cast<char>(size & 0xFF);
  } else {
    out[n++] = static_cast<char>(0x80 | 127);
    const auto wide = static_cast<std::uint64_t>(size);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out[n++] = static_cast<char>((wide >> shift) & 0xFF);
    }
  }
  for (const unsigned char k : key) out[n++] = static_cast<char>(k);
  return n;
}

void mask_payload(char* data, std::size_t n, const std::array<unsigned char, 4>& key,
                  std::uint64_t offset) {
  // The key, rotated so that its first byte lines up with data[0], repeated over a word.
  unsigned char rotated[8];
  for (std::size_t j = 0; j < 8; ++j) rotated[j] = key[(offset + j) % 4];
  std::uint64_t word_key = 0;
  std::memcpy(&word_key, rotated, sizeof word_key);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + i, sizeof word);
    word ^= word_key;
    std::memcpy(data + i, &word, sizeof word);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ rotated[i % 8]);
}

asio::awaitable<error_code> write_text_frame(PiecedText& text, std::size_t size,
                                             const asio::any_io_executor& helper, RawSink& sink) {
  const auto home = co_await asio::this_coro::executor;
  Pipeline p{text,
             size,
             masking_key(),
             {},
             0,
             {},
             SliceChannel(home, kSlices),
             SliceChannel(home, kSlices)};
  p.header_size = text_frame_header(size, p.key, p.header);

  if (!helper) {
    std::uint64_t done = 0;
    do {
      const std::size_t n = fill_slice(p, p.slices[0], done);
      done += n;
      if (const error_code ec = co_await sink.write(p.slices[0].data.get(), p.slices[0].used))
        co_return ec;
      if (n == 0) break;
    } while (done < size);
    co_return done == size ? error_code{} : make_error_code(asio::error::no_buffer_space);
  }

  for (Slice& slice : p.slices) p.empty.try_send(error_code{}, &slice);
  co_return co_await (asio::co_spawn(helper, produce(p), asio::use_awaitable) && consume(p, sink));
}

}  // namespace corvane::connection
