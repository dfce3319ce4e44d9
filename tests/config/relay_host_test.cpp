#include <gtest/gtest.h>

#include "config/relay_host.h"

namespace corvane::config {
namespace {

TEST(RelayAddresses, BuiltFromTheHostSetting) {
  EXPECT_EQ(registration_url("relay.example"), "https://relay.example/auth/register");
  EXPECT_EQ(device_session_url("a+b/c=", "relay.example"),
            "wss://relay.example/ws?token=a%2Bb%2Fc%3D");
  EXPECT_EQ(device_session_url("plain-token_1.~", "relay.example:8443"),
            "wss://relay.example:8443/ws?token=plain-token_1.~");
}

TEST(RelayAddresses, DefaultHostIsTheBuildSetting) {
  EXPECT_FALSE(relay_host().empty());
  EXPECT_EQ(registration_url(), "https://" + std::string(relay_host()) + "/auth/register");
}

TEST(PercentEncode, EveryByteOutsideTheUnreservedSet) {
  EXPECT_EQ(percent_encode(""), "");
  EXPECT_EQ(percent_encode(" %é"), "%20%25%C3%A9");
  EXPECT_EQ(percent_encode(std::string("\0\xFF", 2)), "%00%FF");
}

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* setting;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"relay.example", "relay.example", "443"},
      {"localhost:8443", "localhost", "8443"},
      {"[::1]:9000", "::1", "9000"},
      {"[::1]", "::1", "443"},
  };
  for (const auto& c : cases) {
    const auto hp = split_host_port(c.setting);
    EXPECT_EQ(hp.host, c.host) << c.setting;
    EXPECT_EQ(hp.port, c.port) << c.setting;
  }
}

}  // namespace
}  // namespace corvane::config
