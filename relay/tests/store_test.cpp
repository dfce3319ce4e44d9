#include "relay/storage/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "relay/text_util.h"
#include "support/temp_home.h"

namespace corvane::relay {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(RelayStore, RegistrationsSurviveARestartAndKeepOnlyHashes) {
  corvane::testing::TempHome home;
  auto path = home.path() / "a" / "b" / "devices.json";
  std::vector<NewRegistration> made;
  {
    auto store = RegistrationStore::open(path);
    ASSERT_TRUE(store.ok()) << store.error();
    for (int i = 0; i < 3; ++i) {
      auto r = store->register_device("device-" + std::to_string(i));
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->plan, "free");
      made.push_back(*r);
    }
  }
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0700u);
  std::string text = slurp(path);
  for (const auto& r : made) {
    EXPECT_EQ(text.find(r.token), std::string::npos);
    EXPECT_NE(text.find(sha256_hex(r.token)), std::string::npos);
  }
  // No temporary file is left behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);

  auto again = RegistrationStore::open(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 3u);
  for (const auto& r : made) {
    const Registration* found = again->find_by_token(r.token);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->username, r.username);
    EXPECT_EQ(again->find_by_username(r.username), found);
  }
  EXPECT_EQ(again->find_by_token("wrong"), nullptr);
}

TEST(RelayStore, SameDeviceIdGetsASeparateRegistration) {
  corvane::testing::TempHome home;
  auto store = RegistrationStore::open(home.path() / "devices.json");
  ASSERT_TRUE(store.ok());
  auto a = store->register_device("same");
  auto b = store->register_device("same");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->username, b->username);
  EXPECT_NE(a->token, b->token);
  EXPECT_NE(store->find_by_token(a->token), nullptr);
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

TEST(RelayStore, AtomicWriteReplacesTheWholeFile) {
  corvane::testing::TempHome home;
  auto path = home.path() / "f.json";
  ASSERT_TRUE(write_file_atomic(path, "first version, longer").ok());
  ASSERT_TRUE(write_file_atomic(path, "second").ok());
  EXPECT_EQ(slurp(path), "second");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(write_file_atomic(home.path() / "missing" / "f.json", "x").ok());
}

}  // namespace
}  // namespace corvane::relay
