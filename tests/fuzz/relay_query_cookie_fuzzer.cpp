// Request targets and Cookie headers through the relay's query and cookie readers: no input
// crashes them, a found value is a substring (cookies) or the decoding of one (queries), and
// percent-encoding round-trips through the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/text_util.h"

using namespace corvane::relay;

namespace {

std::string percent_encode(std::string_view bytes) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string_view path = target_path(text);
  if (text.substr(0, path.size()) != path) std::abort();
  if (auto token = query_param(text, "token")) {
    if (token->size() > text.size()) std::abort();
  }
  if (percent_decode(percent_encode(text)) != std::string(text)) std::abort();
  if (auto value = query_param("/ws?a=1&token=" + percent_encode(text) + "&b", "token")) {
    if (*value != text) std::abort();
  } else {
    std::abort();
  }

  if (auto cookie = cookie_value(text, "corvane_account")) {
    if (text.find(*cookie) == std::string_view::npos) std::abort();
  }
  return 0;
}
