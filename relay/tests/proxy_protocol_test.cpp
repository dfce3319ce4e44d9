#include "relay/http/proxy_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::relay {
namespace {

const std::string kSig("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

std::string header(unsigned char ver_cmd, unsigned char family, const std::string& body) {
  std::string h = kSig;
  h += static_cast<char>(ver_cmd);
  h += static_cast<char>(family);
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xFF);
  return h + body;
}

const std::string kV4Body(
    "\xC0\x00\x02\x07"   // 192.0.2.7
    "\x0A\x00\x00\x01"   // 10.0.0.1
    "\xD4\x31\x01\xBB",  // ports 54321, 443
    12);

std::string v6_body() {
  std::string b(16, '\0');
  b[0] = '\x20';
  b[1] = '\x01';
  b[2] = '\x0d';
  b[3] = '\xb8';
  b[15] = '\x05';              // 2001:db8::5
  b += std::string(16, '\0');  // destination ::
  b += std::string("\x00\x50\x01\xBB", 4);
  return b;
}

TEST(ProxyProtocol, ReadsCompleteHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> source;  // nullopt: the peer address applies
    std::uint16_t port;
    std::size_t size;
  };
  std::string mapped(10, '\0');
  mapped += "\xFF\xFF\xC6\x33\x64\x01";  // ::ffff:198.51.100.1
  mapped += std::string(16, '\0') + std::string("\x00\x01\x00\x02", 4);
  const Case cases[] = {
      {"tcp4", header(0x21, 0x11, kV4Body), "192.0.2.7", 54321, 28},
      {"tcp4 with TLVs and the TLS hello behind",
       header(0x21, 0x11, kV4Body + std::string("\x04\x00\x01x", 4)) + "\x16\x03\x01", "192.0.2.7",
       54321, 32},
      {"tcp6", header(0x21, 0x21, v6_body()), "2001:db8::5", 80, 52},
      {"tcp6 carrying a mapped IPv4 address", header(0x21, 0x21, mapped), "198.51.100.1", 1, 52},
      {"local (health check)", header(0x20, 0x00, ""), std::nullopt, 0, 16},
      {"local ignores its address block", header(0x20, 0x11, kV4Body), std::nullopt, 0, 28},
      {"unspec", header(0x21, 0x00, "abc"), std::nullopt, 0, 19},
      {"unix stream", header(0x21, 0x31, std::string(216, 'u')), std::nullopt, 0, 232},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_proxy_v2(c.bytes);
    ASSERT_EQ(r.status, ProxyParse::kComplete);
    EXPECT_EQ(r.header.size, c.size);
    if (c.source) {
      ASSERT_TRUE(r.header.source);
      EXPECT_EQ(r.header.source->to_string(), *c.source);
      EXPECT_EQ(r.header.source_port, c.port);
    } else {
      EXPECT_FALSE(r.header.source);
    }
  }
}

TEST(ProxyProtocol, AsksForMoreUntilTheHeaderIsWholeAndRefusesEverythingElse) {
  std::string whole = header(0x21, 0x11, kV4Body);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    auto r = parse_proxy_v2(std::string_view(whole).substr(0, n));
    ASSERT_EQ(r.status, ProxyParse::kNeedMore) << n;
    EXPECT_EQ(r.needed, n < 16 ? 0u : 28u) << n;
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case refused[] = {
      {"a TLS client hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9)},
      {"the text form of version 1", "PROXY TCP4 192.0.2.7 10.0.0.1 1 2\r\n"},
      {"one wrong signature byte",
       std::string("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0B", 12)},
      {"version 1 in a binary header", header(0x11, 0x11, kV4Body)},
      {"unknown command", header(0x22, 0x11, kV4Body)},
      {"unknown family", header(0x21, 0x41, kV4Body)},
      {"unknown transport", header(0x21, 0x13, kV4Body)},
      {"datagram", header(0x21, 0x12, kV4Body)},
      {"tcp4 block too short", header(0x21, 0x11, kV4Body.substr(0, 11))},
      {"tcp6 block too short", header(0x21, 0x21, v6_body().substr(0, 35))},
      {"unix block too short", header(0x21, 0x31, std::string(215, 'u'))},
      {"longer than the cap", header(0x21, 0x11, kV4Body + std::string(1000, '\0'))},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(parse_proxy_v2(c.bytes).status, ProxyParse::kInvalid) << c.name;
  }
  // The cap is decided from the fixed part, before the rest is waited for.
  std::string huge = header(0x21, 0x11, std::string(2000, '\0')).substr(0, 16);
  EXPECT_EQ(parse_proxy_v2(huge).status, ProxyParse::kInvalid);
}

TEST(ProxyProtocol, AddressBlocks) {
  auto blocks = parse_cidr_list("10.0.0.0/8, 192.0.2.7,2001:db8::/32,::ffff:198.51.100.0/120");
  ASSERT_TRUE(blocks.ok()) << blocks.error();
  struct Case {
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"10.1.2.3", true},         {"11.0.0.1", false},
      {"192.0.2.7", true},        {"192.0.2.8", false},
      {"2001:db8:ffff::1", true}, {"2001:db9::1", false},
      {"::ffff:10.9.9.9", true},  {"198.51.100.200", true},
      {"198.51.101.1", false},    {"::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cidr_contains(*blocks, boost::asio::ip::make_address(c.address)), c.inside)
        << c.address;
  }
  auto all = parse_cidr_list("0.0.0.0/0,::/0");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(cidr_contains(*all, boost::asio::ip::make_address("203.0.113.9")));
  EXPECT_TRUE(cidr_contains(*all, boost::asio::ip::make_address("fe80::1")));
  EXPECT_TRUE(parse_cidr_list("")->empty());

  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "::/129", "host.example",
                          "10.0.0.0/8x", "10.0.0.0/-1", "::ffff:10.0.0.0/95"}) {
    auto r = parse_cidr_list(std::string("127.0.0.1,") + bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("not an address block: \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace corvane::relay
