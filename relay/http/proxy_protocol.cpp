#include "relay/http/proxy_protocol.h"

#include <array>
#include <charconv>
#include <cstring>
#include <string>

namespace corvane::relay {
namespace {

namespace ip = boost::asio::ip;

constexpr std::array<unsigned char, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                      0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

std::uint16_t read_be16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

ProxyParseResult invalid() { return ProxyParseResult{ProxyParse::kInvalid, 0, {}}; }

}  // namespace

ProxyParseResult parse_proxy_v2(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // A prefix that already differs from the signature is refused at once, so a client that
  // speaks TLS straight away is not kept waiting for bytes it will never send.
  std::size_t have = std::min(bytes.size(), kSignature.size());
  if (std::memcmp(p, kSignature.data(), have) != 0) return invalid();
  if (bytes.size() < kProxyFixedSize) return ProxyParseResult{ProxyParse::kNeedMore, 0, {}};

  unsigned version = p[12] >> 4, command = p[12] & 0x0F;
  unsigned family = p[13] >> 4, transport = p[13] & 0x0F;
  std::size_t total = kProxyFixedSize + read_be16(p + 14);
  if (version != 2 || command > 1 || family > 3 || transport > 2) return invalid();
  if (total > kProxyMaxSize) return invalid();
  if (bytes.size() < total) return ProxyParseResult{ProxyParse::kNeedMore, total, {}};

  ProxyParseResult result{ProxyParse::kComplete, total, {}};
  result.header.size = total;
  if (command == 0) return result;  // LOCAL: the balancer speaking for itself
  const unsigned char* block = p + kProxyFixedSize;
  std::size_t length = total - kProxyFixedSize;
  // Only TCP is proxied to us; a datagram header on a stream is a misconfigured balancer.
  if (family != 0 && transport != 1) return invalid();
  if (family == 1) {  // IPv4: source, destination, source port, destination port
    if (length < 12) return invalid();
    ip::address_v4::bytes_type source;
    std::memcpy(source.data(), block, 4);
    result.header.source = ip::address_v4(source);
    result.header.source_port = read_be16(block + 8);
  } else if (family == 2) {  // IPv6
    if (length < 36) return invalid();
    ip::address_v6::bytes_type source;
    std::memcpy(source.data(), block, 16);
    result.header.source = unmap_address(ip::address_v6(source));
    result.header.source_port = read_be16(block + 32);
  } else if (family == 3 && length < 216) {
    return invalid();
  }
  return result;
}

ip::address unmap_address(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

Result<std::vector<Cidr>> parse_cidr_list(std::string_view text) {
  std::vector<Cidr> blocks;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    std::string bad = "not an address block: \"" + std::string(entry) + "\"";
    auto slash = entry.find('/');
    boost::system::error_code ec;
    auto address = ip::make_address(std::string(entry.substr(0, slash)), ec);
    if (ec) return make_error(bad);
    unsigned width = address.is_v4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
      std::string_view digits = entry.substr(slash + 1);
      auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      if (digits.empty() || err != std::errc() || end != digits.data() + digits.size() ||
          prefix > width) {
        return make_error(bad);
      }
    }
    // An IPv4-mapped block is kept as the IPv4 block it covers, which peers are compared as.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      if (prefix < 96) return make_error(bad);
      address = unmap_address(address);
      prefix -= 96;
    }
    blocks.push_back(Cidr{address, prefix});
  }
  return blocks;
}

bool cidr_contains(const std::vector<Cidr>& blocks, const ip::address& raw) {
  ip::address address = unmap_address(raw);
  for (const Cidr& block : blocks) {
    if (block.network.is_v4() != address.is_v4()) continue;
    std::array<unsigned char, 16> a{}, n{};
    std::size_t size = 4;
    if (address.is_v4()) {
      auto ab = address.to_v4().to_bytes();
      auto nb = block.network.to_v4().to_bytes();
      std::memcpy(a.data(), ab.data(), 4);
      std::memcpy(n.data(), nb.data(), 4);
    } else {
      auto ab = address.to_v6().to_bytes();
      auto nb = block.network.to_v6().to_bytes();
      std::memcpy(a.data(), ab.data(), 16);
      std::memcpy(n.data(), nb.data(), 16);
      size = 16;
    }
    unsigned bits = block.prefix;
    bool inside = true;
    for (std::size_t i = 0; i < size && bits > 0 && inside; ++i) {
      unsigned take = std::min(bits, 8u);
      auto mask = static_cast<unsigned char>(0xFF << (8 - take));
      inside = (a[i] & mask) == (n[i] & mask);
      bits -= take;
    }
    if (inside) return true;
  }
  return false;
}

}  // namespace corvane::relay
