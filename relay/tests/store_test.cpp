#include "relay/storage/store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_home.h"

namespace corvane::relay {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RelayStore, AnOldRegistrationFileIsReadAsWritten) {
  corvane::testing::TempHome home;
  auto path = home.path() / "devices.json";
  const std::string hash_a(64, 'a');
  const std::string hash_b(64, 'b');
  corvane::testing::write_file_bytes(
      path, R"({"version": 1, "devices": [
  {"username": "alpha", "token_sha256": ")" +
                hash_a +
                R"(", "plan": "free", "device_id": "d-1", "created": "2026-01-01T00:00:00+00:00"},
  {"username": "beta", "token_sha256": ")" +
                hash_b +
                R"(", "plan": "free", "device_id": "d-2", "created": "2026-01-02T00:00:00+00:00"}
]})");
  auto store = RegistrationStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error();
  ASSERT_EQ(store->size(), 2u);
  const Registration& b = store->records()[1];
  EXPECT_EQ(b.username, "beta");
  EXPECT_EQ(b.token_sha256, hash_b);
  EXPECT_EQ(b.plan, "free");
  EXPECT_EQ(b.device_id, "d-2");
  EXPECT_EQ(b.created, "2026-01-02T00:00:00+00:00");

  auto missing = RegistrationStore::open(home.path() / "none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->size(), 0u);
}

TEST(RelayStore, UnreadableFileIsAnErrorAndIsLeftAlone) {
  corvane::testing::TempHome home;
  auto path = home.path() / "devices.json";
  const char* bad[] = {"not json", "{\"devices\":{}}", "{\"devices\":[{\"username\":\"x\"}]}",
                       "{\"devices\":[],\"devices\":[]}"};
  for (const char* text : bad) {
    corvane::testing::write_file_bytes(path, text);
    auto store = RegistrationStore::open(path);
    EXPECT_FALSE(store.ok()) << text;
    EXPECT_EQ(slurp(path), text);
  }
}

}  // namespace
}  // namespace corvane::relay
