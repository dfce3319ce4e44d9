#include "tools/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace corvane::tools {

std::string base64_encode(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  std::string out(prefix);
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  // EVP_EncodeBlock takes an int length: feed it pieces whose size is a multiple of 3, so that
  // only the last piece can carry padding.
  constexpr std::size_t kPiece = std::size_t{3} << 28;
  std::size_t in_pos = 0;
  std::size_t out_pos = start;
  while (in_pos < bytes.size()) {
    const std::size_t n = std::min(kPiece, bytes.size() - in_pos);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + out_pos),
                                        bytes.data() + in_pos, static_cast<int>(n));
    in_pos += n;
    out_pos += static_cast<std::size_t>(written);
  }
  // EVP_EncodeBlock writes a terminating NUL after each piece; resize drops the last one.
  out.resize(out_pos);
  return out;
}

}  // namespace corvane::tools
