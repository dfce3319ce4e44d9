#include "relay/http/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace corvane::relay {

std::string address_key(std::string_view address) {
  std::string text(address);
  std::array<unsigned char, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return text;
  static constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), v6.begin())) {
    char out[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, v6.data() + 12, out, sizeof out) != nullptr) return out;
    return text;
  }
  std::fill(v6.begin() + 8, v6.end(), 0);
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, v6.data(), out, sizeof out) == nullptr) return text;
  return std::string(out) + "/64";
}

}  // namespace corvane::relay
