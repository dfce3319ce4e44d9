#include "relay/text_util.h"

#include <gtest/gtest.h>

#include <set>

namespace corvane::relay {
namespace {

TEST(RelayText, UsernamesAreUnguessableDnsLabels) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto name = random_username();
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name->size(), 16u);
    EXPECT_TRUE(is_dns_label(*name));
    EXPECT_EQ(name->find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
    seen.insert(*name);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RelayText, TokensAre32BytesOfBase64Url) {
  auto token = random_token();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->size(), 43u);
  EXPECT_TRUE(is_token_text(*token));
  auto sid = random_session_id();
  ASSERT_TRUE(sid.ok());
  EXPECT_EQ(sid->size(), 32u);
}

TEST(RelayText, Base64UrlWithoutPadding) {
  EXPECT_EQ(base64url_encode(""), "");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_encode("fo"), "Zm8");
  EXPECT_EQ(base64url_encode("foo"), "Zm9v");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(RelayText, Sha256Hex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RelayText, HostHeaders) {
  struct Case {
    const char* header;
    const char* host;
  } cases[] = {
      {"localhost", "localhost"},
      {"LocalHost:8443", "localhost"},
      {"abc.localhost:8443", "abc.localhost"},
      {"abc.example.org.", "abc.example.org"},
      {" example.org ", "example.org"},
      {"[::1]:8443", "[::1]"},
      {"", ""},
      {"a:b:c", ""},
      {"host:80x", ""},
      {"ho st", ""},
      {"user@host", ""},
      {"[::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_host(c.header), c.host) << c.header;
}

TEST(RelayText, QueryParameters) {
  EXPECT_EQ(query_param("/ws?token=abc", "token"), "abc");
  EXPECT_EQ(query_param("/ws?x=1&token=a%2Bb%3D", "token"), "a+b=");
  EXPECT_EQ(query_param("/ws?tokenx=1", "token"), std::nullopt);
  EXPECT_EQ(query_param("/ws", "token"), std::nullopt);
  EXPECT_EQ(query_param("/ws?token=%zz", "token"), std::nullopt);
  EXPECT_EQ(query_param("/ws?token=%4", "token"), std::nullopt);
  EXPECT_EQ(query_param("/ws?token", "token"), "");
  EXPECT_EQ(target_path("/account?token=1"), "/account");
}

TEST(RelayText, HtmlEscape) {
  EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(RelayText, Labels) {
  EXPECT_TRUE(is_dns_label("abc-1"));
  EXPECT_FALSE(is_dns_label("-abc"));
  EXPECT_FALSE(is_dns_label("abc-"));
  EXPECT_FALSE(is_dns_label("a.b"));
  EXPECT_FALSE(is_dns_label("ABC"));
  EXPECT_FALSE(is_dns_label(std::string(64, 'a')));
  EXPECT_FALSE(is_token_text("a b"));
  EXPECT_FALSE(is_token_text("a\r\nSet-Cookie: x"));
  EXPECT_EQ(cookie_value("a=1; corvane_account=tok; b=2", "corvane_account"), "tok");
  EXPECT_EQ(cookie_value("xcorvane_account=tok", "corvane_account"), std::nullopt);
}

}  // namespace
}  // namespace corvane::relay
