#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "tools/pixels.h"

namespace corvane::tools {

// A PNG file of the image: 8-bit RGBA (colour type 6), the full size, IHDR, IDAT and IEND only,
// a filter chosen per row (None, Sub, Up or Paeth, by the least sum of absolute values estimated
// on half of the row) and the
// fastest deflate level. Bands of rows are filtered and compressed on up to `threads` threads
// (0: one per CPU this process may run on, at most 8); each band ends on a full flush, so the
// bands together form one zlib stream. Blocks the calling thread until done. Never throws.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image, unsigned threads = 0);

// The Adler-32 of A followed by B, from the checksums of A and B and the length of B.
std::uint32_t adler32_combine(std::uint32_t adler_a, std::uint32_t adler_b, std::uint64_t len_b);

}  // namespace corvane::tools
