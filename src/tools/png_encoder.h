#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/result.h"
#include "tools/pixels.h"

namespace corvane::tools {

// A PNG file of the image: 8-bit RGBA (colour type 6), the full size, IHDR, IDAT and IEND only,
// a filter chosen per row (None, Sub, Up or Paeth, by the least sum of capped residual
// magnitudes, estimated on half of the row) and the fastest deflate level. Bands of rows are
// filtered and compressed on up to `threads` threads (0: one per CPU this process may run on, at
// most 8); each band ends on a full flush, so the bands together form one zlib stream. Blocks the
// calling thread until done. Never throws.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image, unsigned threads = 0);

// Returns once the first `rows` rows of the image's pixels are written (true), or false when they
// never will be. Called from the encoder's threads, several at once.
using RowsReady = std::function<bool(std::uint32_t rows)>;

// encode_png() of an image whose rows are still being written, top to bottom: each band waits
// for the rows it reads next, so encoding overlaps with the capture. The same bytes as
// encode_png() of the finished image. When `ready` gives up, fails with "PNG encoding failed:
// the image's rows did not arrive".
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image, unsigned threads,
                                             const RowsReady& ready);

// The Adler-32 of A followed by B, from the checksums of A and B and the length of B.
std::uint32_t adler32_combine(std::uint32_t adler_a, std::uint32_t adler_b, std::uint64_t len_b);

}  // namespace corvane::tools
