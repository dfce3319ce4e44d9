#include "relay/auth/oauth_text.h"

#include <gtest/gtest.h>

#include <variant>

#include "relay/auth/approvals.h"
#include "relay/auth/client_metadata.h"

namespace corvane::relay {
namespace {

TEST(FormFieldsTest, ReadsEachFieldOnceAndRefusesTheMalformed) {
  auto f = FormFields::parse("a=1&b=x%20y+z&&c=&d");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->get("a"), "1");
  EXPECT_EQ(f->get("b"), "x y z");
  ASSERT_NE(f->find("c"), nullptr);
  EXPECT_EQ(f->get("c"), "");
  EXPECT_NE(f->find("d"), nullptr);
  EXPECT_EQ(f->find("e"), nullptr);
  for (const char* bad : {"a=1&a=2", "a=%zz", "=v", "a=%4", "%3D=1&%3D=2"}) {
    EXPECT_FALSE(FormFields::parse(bad)) << bad;
  }
  EXPECT_FALSE(FormFields::parse("a=1&b=2&c=3", 2));
  EXPECT_EQ(target_query("/x?a=1#f"), "a=1");
  EXPECT_EQ(target_query("/x"), "");
}

TEST(OAuthTextTest, QueryBuildingRoundTrips) {
  std::string uri = with_query("http://127.0.0.1:1/cb", {{"code", "a b&c"}, {"state", "é=?"}});
  EXPECT_EQ(uri, "http://127.0.0.1:1/cb?code=a%20b%26c&state=%C3%A9%3D%3F");
  auto f = FormFields::parse(target_query(uri));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->get("state"), "é=?");
  EXPECT_EQ(with_query("https://a/cb?x=1", {{"y", "2"}}), "https://a/cb?x=1&y=2");
}

TEST(OAuthTextTest, BearerTokens) {
  EXPECT_EQ(bearer_token("Bearer abc-_1"), "abc-_1");
  EXPECT_EQ(bearer_token("bearer  abc "), "abc");
  for (const char* bad :
       {"", "Bearer", "Bearer ", "Basic abc", "Bearer a b", "Bearer a=b", "Bearerabc"}) {
    EXPECT_FALSE(bearer_token(bad)) << bad;
  }
}

TEST(OAuthTextTest, PkceS256) {
  // A verifier and its S256 challenge, computed apart.
  EXPECT_TRUE(pkce_s256_matches("corvane-test-verifier-0123456789-abcdefghijklm",
                                "W6Ji90MwacE5N2A58il3xwLPrMHIupe2VobVMY5SYYo"));
  EXPECT_FALSE(pkce_s256_matches("corvane-test-verifier-0123456789-abcdefghijkln",
                                 "W6Ji90MwacE5N2A58il3xwLPrMHIupe2VobVMY5SYYo"));
  // The verifier itself as challenge ("plain") never matches.
  std::string v(43, 'a');
  EXPECT_FALSE(pkce_s256_matches(v, v));
  EXPECT_FALSE(pkce_s256_matches("short", "W6Ji90MwacE5N2A58il3xwLPrMHIupe2VobVMY5SYYo"));
  EXPECT_FALSE(
      pkce_s256_matches(std::string(129, 'a'), "W6Ji90MwacE5N2A58il3xwLPrMHIupe2VobVMY5SYYo"));
  EXPECT_FALSE(is_s256_challenge("W6Ji90MwacE5N2A58il3xwLPrMHIupe2VobVMY5SYY"));
}

TEST(OAuthTextTest, RedirectUris) {
  struct Case {
    const char* registered;
    const char* asked;
    bool matches;
  };
  const Case cases[] = {
      {"https://app.example/cb", "https://app.example/cb", true},
      {"https://app.example/cb", "https://app.example/cb/", false},
      {"https://app.example/cb", "https://APP.example/cb", false},
      {"https://app.example:443/cb", "https://app.example:444/cb", false},
      {"http://127.0.0.1:1000/cb", "http://127.0.0.1:2000/cb", true},
      {"http://127.0.0.1/cb", "http://127.0.0.1:2000/cb", true},
      {"http://[::1]:1/cb", "http://[::1]:2/cb", true},
      {"http://localhost:1/cb", "http://localhost:2/cb", true},
      {"http://127.0.0.1:1/cb", "http://127.0.0.1:2/cb?x", false},
      {"http://127.0.0.1:1/cb", "http://localhost:1/cb", false},
      {"http://127.0.0.1:1/cb", "http://user@127.0.0.1:2/cb", false},
      {"myapp://cb", "myapp://cb", true},
      {"myapp://cb", "myapp://cb2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redirect_uri_matches(c.registered, c.asked), c.matches)
        << c.registered << " " << c.asked;
  }
  for (const char* ok : {"https://a.example/cb", "http://127.0.0.1:5/cb", "http://localhost/x",
                         "com.example.app:/oauth"}) {
    EXPECT_TRUE(acceptable_redirect_uri(ok)) << ok;
  }
  for (const char* bad : {"", "/relative", "http://a.example/cb", "https://a.example/#x",
                          "javascript:alert(1)", "data:text/html,x", "https://u@a.example/",
                          "https://a.example/ cb", "https://", "1http://x"}) {
    EXPECT_FALSE(acceptable_redirect_uri(bad)) << bad;
  }
  EXPECT_TRUE(is_metadata_document_url("https://client.example/oauth/metadata.json"));
  for (const char* bad : {"https://client.example", "https://client.example/", "http://c.example/x",
                          "https://c.example/x#f", "random-id"}) {
    EXPECT_FALSE(is_metadata_document_url(bad)) << bad;
  }
}

TEST(ClientMetadataTest, DocumentsMustNameTheirOwnUrl) {
  const std::string url = "https://client.example/meta.json";
  auto ok = parse_client_metadata(
      R"({"client_id":"https://client.example/meta.json","client_name":"C","redirect_uris":["http://127.0.0.1/cb"]})",
      MetadataSource::document, url);
  ASSERT_TRUE(std::holds_alternative<ClientMetadata>(ok));
  EXPECT_EQ(std::get<ClientMetadata>(ok).client_name, "C");
  auto other = parse_client_metadata(
      R"({"client_id":"https://evil.example/meta.json","redirect_uris":["http://127.0.0.1/cb"]})",
      MetadataSource::document, url);
  EXPECT_TRUE(std::holds_alternative<MetadataError>(other));
  auto long_name = parse_client_metadata(R"({"client_name":")" + std::string(201, 'n') +
                                             R"(","redirect_uris":["http://127.0.0.1/cb"]})",
                                         MetadataSource::registration);
  EXPECT_TRUE(std::holds_alternative<MetadataError>(long_name));
}

TEST(ApprovalsTest, ShortCodesUseAnAlphabetWithoutLookAlikes) {
  std::string code = make_short_code(std::string("\x00\x01\x1f\x20\xff\x7f", 6));
  EXPECT_EQ(code, "AB9-A99");
  for (char c : make_short_code("abcdef")) {
    EXPECT_EQ(std::string("0O1Il").find(c), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::relay
