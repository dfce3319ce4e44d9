#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvane::relay {

// The fixed part of a PROXY protocol version 2 header: signature, command, family, length.
inline constexpr std::size_t kProxyFixedSize = 16;
// Headers above this are refused: addresses take at most 216 bytes, and the TLVs a load
// balancer adds (ALPN, SNI, unique id) are small. Bounds what a header may make us buffer.
inline constexpr std::size_t kProxyMaxSize = 1024;

// What a complete header says.
struct ProxyHeader {
  // The client as the load balancer saw it; empty for a LOCAL header (the balancer's own
  // health check) or an address family the relay does not route by (unix sockets, UNSPEC):
  // the connection's own peer address applies then.
  std::optional<boost::asio::ip::address> source;
  std::uint16_t source_port = 0;
  std::size_t size = 0;  // bytes of the header, TLVs included; the TLS stream starts after them
};

enum class ProxyParse { kNeedMore, kComplete, kInvalid };

struct ProxyParseResult {
  ProxyParse status = ProxyParse::kInvalid;
  // kNeedMore: how many bytes the whole header has, once the fixed part is known (0 before).
  std::size_t needed = 0;
  ProxyHeader header;
};

// Reads a PROXY v2 header from the start of bytes, which may hold only part of it (or more:
// what follows belongs to the next protocol). Pure; never reads past bytes.
ProxyParseResult parse_proxy_v2(std::string_view bytes);

// An address block, "10.0.0.0/8" or "2001:db8::/32"; a bare address is a /32 or /128.
struct Cidr {
  boost::asio::ip::address network;
  unsigned prefix = 0;
};

// A comma-separated list of blocks; an error names the first bad entry.
Result<std::vector<Cidr>> parse_cidr_list(std::string_view text);

// True when address lies in one of the blocks. An IPv4-mapped IPv6 address (a dual-stack
// socket's view of an IPv4 peer) matches IPv4 blocks.
bool cidr_contains(const std::vector<Cidr>& blocks, const boost::asio::ip::address& address);

// The address with IPv4-mapped IPv6 turned into IPv4; others unchanged.
boost::asio::ip::address unmap_address(const boost::asio::ip::address& address);

}  // namespace corvane::relay
