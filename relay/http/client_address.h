#pragma once

#include <string>
#include <string_view>

namespace corvane::relay {

// The key under which per-address rules (rates, connection caps) count a client: the IPv4
// address itself, or the /64 prefix of an IPv6 address, since one subscriber usually holds a
// whole /64 and could otherwise change address at will. An IPv4-mapped IPv6 address counts as
// its IPv4 address. Text that is no address is its own key.
std::string address_key(std::string_view address);

}  // namespace corvane::relay
