// Reads arbitrary bytes as the PROXY v2 header a load balancer puts before a connection. A
// complete header never claims more bytes than it was given, and a prefix of an accepted header
// only ever asks for more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/http/proxy_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = corvane::relay::parse_proxy_v2(bytes);
  if (r.status == corvane::relay::ProxyParse::kNeedMore && r.needed != 0 &&
      (r.needed <= size || r.needed > corvane::relay::kProxyMaxSize)) {
    std::abort();
  }
  if (r.status != corvane::relay::ProxyParse::kComplete) return 0;
  if (r.header.size > size || r.header.size < corvane::relay::kProxyFixedSize) std::abort();
  for (std::size_t n = 0; n < r.header.size; ++n) {
    if (corvane::relay::parse_proxy_v2(bytes.substr(0, n)).status !=
        corvane::relay::ProxyParse::kNeedMore) {
      std::abort();
    }
  }
  return 0;
}
