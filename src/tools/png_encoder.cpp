#include "tools/png_encoder.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "common/vector_clones.h"

namespace corvane::tools {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr unsigned kMaxThreads = 8;
// Below this many rows per band the per-band overhead (a fresh deflate state, a flush block)
// outweighs the parallelism.
constexpr std::uint32_t kMinRowsPerBand = 32;
constexpr std::uint32_t kBpp = 4;

enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kPaeth = 4 };

// What a filtered byte counts when the filters of a row are weighed: its magnitude read as a
// signed value, capped at kCostCap. Past a few units every residual ends up as a literal of about
// the same length, so an uncapped sum lets a few sharp edges outweigh a whole row of small
// residuals and picks a filter that compresses worse (0.8% larger on the benchmark desktop).
constexpr std::uint8_t kCostCap = 4;
inline std::uint8_t cost8(std::uint8_t v) {
  const auto neg = static_cast<std::uint8_t>(0U - v);
  const std::uint8_t magnitude = v < neg ? v : neg;
  return magnitude < kCostCap ? magnitude : kCostCap;
}

inline std::uint8_t paeth_predict(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const auto bc = static_cast<std::int16_t>(b - c);
  const auto ac = static_cast<std::int16_t>(a - c);
  const auto sum = static_cast<std::int16_t>(bc + ac);
  const auto pa = static_cast<std::int16_t>(bc < 0 ? -bc : bc);
  const auto pb = static_cast<std::int16_t>(ac < 0 ? -ac : ac);
  const auto pc = static_cast<std::int16_t>(sum < 0 ? -sum : sum);
  const std::uint8_t bc_pick = pb <= pc ? b : c;
  return (pa <= pb && pa <= pc) ? a : bc_pick;
}

struct Costs {
  std::uint32_t none = 0;
  std::uint32_t sub = 0;
  std::uint32_t up = 0;
  std::uint32_t paeth = 0;
};

// The costs of the four filters over bytes [begin, end) of the row, begin >= kBpp. Sums stay far
// below 2^32: a row of a real screen has well under 2^24 bytes.
CORVANE_VECTOR_CLONES
Costs range_costs(const std::uint8_t* row, const std::uint8_t* prev, std::size_t begin,
                  std::size_t end) {
  std::uint32_t none = 0;
  std::uint32_t sub = 0;
  std::uint32_t up = 0;
  std::uint32_t paeth = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint8_t x = row[i];
    const std::uint8_t a = row[i - kBpp];
    const std::uint8_t b = prev[i];
    const std::uint8_t c = prev[i - kBpp];
    none += cost8(x);
    sub += cost8(static_cast<std::uint8_t>(x - a));
    up += cost8(static_cast<std::uint8_t>(x - b));
    paeth += cost8(static_cast<std::uint8_t>(x - paeth_predict(a, b, c)));
  }
  return {none, sub, up, paeth};
}

// The filter costs estimated on every other block of kSampleBlock bytes: half the work of the
// full sums, and close enough to pick the same filter on screen content.
constexpr std::size_t kSampleBlock = 256;
Costs row_costs(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  Costs total;
  for (std::size_t i = 0; i < kBpp && i < n; ++i) {
    total.none += cost8(row[i]);
    total.sub += cost8(row[i]);
    total.up += cost8(static_cast<std::uint8_t>(row[i] - prev[i]));
    total.paeth += cost8(static_cast<std::uint8_t>(row[i] - prev[i]));
  }
  for (std::size_t begin = kBpp; begin < n; begin += 2 * kSampleBlock) {
    const Costs c = range_costs(row, prev, begin, std::min(n, begin + kSampleBlock));
    total.none += c.none;
    total.sub += c.sub;
    total.up += c.up;
    total.paeth += c.paeth;
  }
  return total;
}

CORVANE_VECTOR_CLONES
std::uint32_t sub_cost(const std::uint8_t* row, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kBpp; ++i) sum += cost8(row[i]);
  for (std::size_t i = kBpp; i < n; ++i)
    sum += cost8(static_cast<std::uint8_t>(row[i] - row[i - kBpp]));
  return sum;
}

CORVANE_VECTOR_CLONES
std::uint32_t none_cost(const std::uint8_t* row, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += cost8(row[i]);
  return sum;
}

CORVANE_VECTOR_CLONES
void apply_sub(const std::uint8_t* row, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < kBpp; ++i) out[i] = row[i];
  for (std::size_t i = kBpp; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - kBpp]);
}

CORVANE_VECTOR_CLONES
void apply_up(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
}

CORVANE_VECTOR_CLONES
void apply_paeth(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                 std::uint8_t* out) {
  for (std::size_t i = 0; i < kBpp; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
  for (std::size_t i = kBpp; i < n; ++i) {
    out[i] =
        static_cast<std::uint8_t>(row[i] - paeth_predict(row[i - kBpp], prev[i], prev[i - kBpp]));
  }
}

// Filters one row into out[0] (the filter type) and out[1..n], choosing the filter with the
// least cost (the earlier of None, Sub, Up, Paeth on ties). Without a previous row Up equals None
// and Paeth equals Sub, so only those two are weighed.
void filter_row(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                std::uint8_t* out) {
  Filter best = kNone;
  if (prev == nullptr) {
    if (sub_cost(row, n) < none_cost(row, n)) best = kSub;
  } else {
    const Costs c = row_costs(row, prev, n);
    std::uint32_t best_cost = c.none;
    if (c.sub < best_cost) {
      best = kSub;
      best_cost = c.sub;
    }
    if (c.up < best_cost) {
      best = kUp;
      best_cost = c.up;
    }
    if (c.paeth < best_cost) best = kPaeth;
  }
  out[0] = best;
  switch (best) {
    case kNone:
      std::memcpy(out + 1, row, n);
      break;
    case kSub:
      apply_sub(row, n, out + 1);
      break;
    case kUp:
      apply_up(row, prev, n, out + 1);
      break;
    case kPaeth:
      apply_paeth(row, prev, n, out + 1);
      break;
  }
}

// The compressor's working memory, which sets how many tokens a deflate block holds: 24 Ki
// rather than the default 64 Ki. Each block gets Huffman codes of its own, and shorter blocks
// follow a desktop's changing content (wallpaper, text, a photo) more closely: 0.2% smaller
// on the benchmark desktop, at the same speed.
constexpr std::size_t kLevelBufSize = ISAL_DEF_LVL1_REQ + ISAL_DEF_LVL1_TOKEN_SIZE * 24 * 1024;

struct Band {
  std::uint32_t first_row = 0;
  std::uint32_t rows = 0;
  bool last = false;
  PixelBuffer deflated;
  std::uint32_t adler = 1;
  std::uint64_t filtered_size = 0;
  bool failed = false;
  bool rows_missing = false;
};

// Filters a band a few rows at a time into a small buffer that stays in cache and streams it
// through one deflate state; the whole filtered band never exists in memory.
void encode_band(const RgbaImage& image, const RowsReady& ready, Band& band) {
  try {
    const std::size_t stride = std::size_t{image.width} * kBpp;
    const std::size_t line = stride + 1;
    const std::uint32_t block_rows =
        static_cast<std::uint32_t>(std::clamp<std::size_t>(std::size_t{64} * 1024 / line, 1, 64));
    PixelBuffer block(line * block_rows);

    // Left uninitialised: the compressor initialises what it uses.
    std::unique_ptr<std::uint8_t[]> level_buf(new std::uint8_t[kLevelBufSize]);
    isal_zstream stream;
    isal_deflate_init(&stream);
    stream.level = 1;
    stream.level_buf = level_buf.get();
    stream.level_buf_size = kLevelBufSize;
    stream.gzip_flag = IGZIP_DEFLATE;

    band.deflated.resize(line * band.rows / 4 + 65536);
    std::size_t out_pos = 0;
    band.adler = 1;
    band.filtered_size = std::uint64_t{line} * band.rows;
    for (std::uint32_t r = 0; r < band.rows; r += block_rows) {
      const std::uint32_t rows = std::min(block_rows, band.rows - r);
      if (ready && !ready(band.first_row + r + rows)) {
        band.rows_missing = true;
        return;
      }
      for (std::uint32_t k = 0; k < rows; ++k) {
        const std::uint32_t y = band.first_row + r + k;
        const std::uint8_t* row = image.pixels.data() + stride * y;
        const std::uint8_t* prev = y == 0 ? nullptr : row - stride;
        filter_row(row, prev, stride, block.data() + line * k);
      }
      const std::size_t size = line * rows;
      band.adler = adler32_combine(band.adler, isal_adler32(1, block.data(), size), size);
      const bool final_block = r + rows == band.rows;
      stream.next_in = block.data();
      stream.avail_in = static_cast<std::uint32_t>(size);
      // The last band ends the deflate stream; every other band ends on a full flush, byte
      // aligned and without references into it, so the next band can follow it directly.
      stream.end_of_stream = final_block && band.last ? 1 : 0;
      stream.flush = final_block && !band.last ? FULL_FLUSH : NO_FLUSH;
      for (int calls = 0;; ++calls) {
        if (calls > 100000) {
          band.failed = true;
          return;
        }
        if (band.deflated.size() - out_pos < 65536) band.deflated.resize(band.deflated.size() * 2);
        const std::size_t room = std::min<std::size_t>(band.deflated.size() - out_pos,
                                                       std::numeric_limits<std::uint32_t>::max());
        stream.next_out = band.deflated.data() + out_pos;
        stream.avail_out = static_cast<std::uint32_t>(room);
        if (isal_deflate(&stream) != COMP_OK) {
          band.failed = true;
          return;
        }
        out_pos += room - stream.avail_out;
        if (stream.avail_in != 0 || stream.avail_out == 0) continue;
        if (!final_block) break;
        const bool finished = band.last ? stream.internal_state.state == ZSTATE_END
                                        : stream.internal_state.state == ZSTATE_NEW_HDR;
        if (finished) break;
      }
    }
    band.deflated.resize(out_pos);
  } catch (const std::exception&) {
    band.failed = true;
  }
}

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Appends a chunk whose data is already at the end of out, after its 8-byte length+type head.
void finish_chunk(std::vector<std::uint8_t>& out, std::size_t head) {
  const std::size_t length = out.size() - head - 8;
  out[head] = static_cast<std::uint8_t>(length >> 24);
  out[head + 1] = static_cast<std::uint8_t>(length >> 16);
  out[head + 2] = static_cast<std::uint8_t>(length >> 8);
  out[head + 3] = static_cast<std::uint8_t>(length);
  put_u32(out, crc32_gzip_refl(0, out.data() + head + 4, length + 4));
}

void begin_chunk(std::vector<std::uint8_t>& out, const char* type) {
  put_u32(out, 0);
  out.insert(out.end(), type, type + 4);
}

}  // namespace

std::uint32_t adler32_combine(std::uint32_t adler_a, std::uint32_t adler_b, std::uint64_t len_b) {
  constexpr std::uint64_t kBase = 65521;
  const std::uint64_t rem = len_b % kBase;
  std::uint64_t sum1 = adler_a & 0xFFFF;
  std::uint64_t sum2 = (rem * sum1) % kBase;
  sum1 += (adler_b & 0xFFFF) + kBase - 1;
  sum2 += (adler_a >> 16) + (adler_b >> 16) + kBase - rem;
  if (sum1 >= kBase) sum1 -= kBase;
  if (sum1 >= kBase) sum1 -= kBase;
  if (sum2 >= 2 * kBase) sum2 -= 2 * kBase;
  if (sum2 >= kBase) sum2 -= kBase;
  return static_cast<std::uint32_t>(sum1 | (sum2 << 16));
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image, unsigned threads) {
  return encode_png(image, threads, RowsReady());
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image, unsigned threads,
                                             const RowsReady& ready) {
  constexpr std::uint32_t kPngMax = 0x7FFFFFFF;
  if (image.width == 0 || image.height == 0 || image.width > kPngMax || image.height > kPngMax) {
    return make_error("PNG encoding failed: invalid image size " + std::to_string(image.width) +
                      "x" + std::to_string(image.height));
  }
  const std::uint64_t expected = std::uint64_t{image.width} * image.height * kBpp;
  if (image.pixels.size() != expected) {
    return make_error("PNG encoding failed: pixel buffer does not match the image size");
  }
  if (threads == 0) threads = std::min(usable_cpus(), kMaxThreads);
  const std::uint32_t band_count =
      std::max<std::uint32_t>(1, std::min<std::uint32_t>(threads, image.height / kMinRowsPerBand));

  try {
    std::vector<Band> bands(band_count);
    const std::uint32_t per_band = image.height / band_count;
    const std::uint32_t extra = image.height % band_count;
    std::uint32_t row = 0;
    for (std::uint32_t i = 0; i < band_count; ++i) {
      bands[i].first_row = row;
      bands[i].rows = per_band + (i < extra ? 1 : 0);
      bands[i].last = i + 1 == band_count;
      row += bands[i].rows;
    }

    std::vector<std::thread> workers;
    workers.reserve(band_count - 1);
    std::uint32_t inline_from = band_count;
    for (std::uint32_t i = 1; i < band_count; ++i) {
      try {
        workers.emplace_back(encode_band, std::cref(image), std::cref(ready), std::ref(bands[i]));
      } catch (const std::system_error&) {
        // No more threads: the calling thread does the rest.
        inline_from = i;
        break;
      }
    }
    encode_band(image, ready, bands[0]);
    for (std::uint32_t i = inline_from; i < band_count; ++i) encode_band(image, ready, bands[i]);
    for (auto& w : workers) w.join();

    std::size_t deflated_total = 0;
    std::uint32_t adler = 1;
    for (const auto& b : bands) {
      if (b.rows_missing) return make_error("PNG encoding failed: the image's rows did not arrive");
    }
    for (const auto& b : bands) {
      if (b.failed) return make_error("PNG encoding failed: the compressor reported an error");
      deflated_total += b.deflated.size();
      adler = adler32_combine(adler, b.adler, b.filtered_size);
    }

    std::vector<std::uint8_t> out;
    const std::size_t zlib_size = 2 + deflated_total + 4;
    out.reserve(8 + 25 + zlib_size + 12 * (zlib_size / kPngMax + 1) + 12);
    out.insert(out.end(), std::begin(kSignature), std::end(kSignature));

    std::size_t head = out.size();
    begin_chunk(out, "IHDR");
    put_u32(out, image.width);
    put_u32(out, image.height);
    out.push_back(8);  // bit depth
    out.push_back(6);  // colour type: RGBA
    out.push_back(0);  // deflate
    out.push_back(0);  // adaptive filtering
    out.push_back(0);  // no interlace
    finish_chunk(out, head);

    // The zlib stream: header (deflate, 32 KiB window, fastest), the bands, the Adler-32. One
    // IDAT holds it unless it exceeds the chunk length limit.
    std::vector<std::uint8_t> trailer(4);
    trailer[0] = static_cast<std::uint8_t>(adler >> 24);
    trailer[1] = static_cast<std::uint8_t>(adler >> 16);
    trailer[2] = static_cast<std::uint8_t>(adler >> 8);
    trailer[3] = static_cast<std::uint8_t>(adler);
    const std::uint8_t zlib_header[2] = {0x78, 0x01};
    std::vector<std::span<const std::uint8_t>> pieces;
    pieces.emplace_back(zlib_header, 2);
    for (const auto& b : bands) pieces.emplace_back(b.deflated);
    pieces.emplace_back(trailer);

    head = out.size();
    begin_chunk(out, "IDAT");
    for (auto piece : pieces) {
      while (!piece.empty()) {
        const std::size_t in_chunk = out.size() - head - 8;
        if (in_chunk == kPngMax) {
          finish_chunk(out, head);
          head = out.size();
          begin_chunk(out, "IDAT");
          continue;
        }
        const std::size_t n = std::min<std::size_t>(piece.size(), kPngMax - in_chunk);
        out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        piece = piece.subspan(n);
      }
    }
    finish_chunk(out, head);

    head = out.size();
    begin_chunk(out, "IEND");
    finish_chunk(out, head);
    return out;
  } catch (const std::bad_alloc&) {
    return make_error("PNG encoding failed: out of memory");
  } catch (const std::exception& e) {
    return make_error(std::string("PNG encoding failed: ") + e.what());
  }
}

}  // namespace corvane::tools
