// Host headers through the relay's normalisation and the routing decisions built on it: the
// normalised name is lower-case, holds no separator a URL could smuggle, and an endpoint's label
// is exactly what precedes ".<relay host>".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/http/routes.h"
#include "relay/text_util.h"

using namespace corvane::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  std::string host = normalize_host(header);
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || (c >= 'A' && c <= 'Z') || c == '/' || c == '@' || c == '?' ||
        c == '#') {
      std::abort();
    }
  }
  for (std::string_view relay_host : {"localhost", "relay.example.org"}) {
    std::string label = user_label(host, relay_host);
    if (!label.empty() && label + "." + std::string(relay_host) != host) std::abort();
    if (label.empty() && host.size() > relay_host.size() + 1 && host.ends_with(relay_host) &&
        host[host.size() - relay_host.size() - 1] == '.') {
      std::abort();
    }
  }
  RouteContext ctx;
  ctx.host = "localhost";
  BodyPlan plan = plan_body(ctx, header, "/mcp", true);
  if (plan.device_upgrade && host != "localhost") std::abort();
  return 0;
}
