#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/private_file.h"
#include "support/temp_home.h"

namespace corvane {
namespace {

using corvane::testing::file_mode;
using corvane::testing::read_file_bytes;
using corvane::testing::TempHome;
using corvane::testing::write_file_bytes;

TEST(PrivateFile, ReplacesTheFileOwnerOnlyInNewPrivateDirectories) {
  TempHome home;
  const auto path = home.path() / "a" / "b" / "data.json";
  const auto old_umask = ::umask(0);
  ASSERT_TRUE(write_private_file(path, "first").ok());
  ASSERT_TRUE(write_private_file(path, "second").ok());
  ::umask(old_umask);
  EXPECT_EQ(read_file_bytes(path), "second");
  EXPECT_EQ(file_mode(path), 0600U);
  EXPECT_EQ(file_mode(path.parent_path()), 0700U);
  EXPECT_EQ(file_mode(path.parent_path().parent_path()), 0700U);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(PrivateFile, TemporaryNamesStartWithTheNamedPrefix) {
  EXPECT_EQ(temp_file_prefix("/x/y/app-config.json"), ".app-config.json.tmp-");
  TempHome home;
  const auto path = home.path() / "data.json";
  std::string seen;
  set_write_function_for_testing([&](int fd, const void*, std::size_t) -> long {
    seen = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).filename().string();
    errno = EIO;
    return -1;
  });
  const Status st = write_private_file(path, "bytes");
  set_write_function_for_testing(nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "failed to write " + path.string() + ": Input/output error (os error 5)");
  EXPECT_EQ(seen.rfind(temp_file_prefix(path), 0), 0U) << seen;
  // The failed write removed its temporary file and made no target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 0);
}

// Copies left by writes that were killed before their rename hold what was saved (a token):
// the next write removes them, and nothing that only resembles one.
TEST(PrivateFile, StaleTemporariesOfThisFileAreRemovedAndNothingElse) {
  TempHome home;
  const auto dir = home.path() / "d";
  const auto path = dir / "data.json";
  const char* stale[] = {".data.json.tmp-0", ".data.json.tmp-9f3ac01b2e",
                         ".data.json.tmp-ffffffffffffffff"};
  const char* kept[] = {
      ".data.json.tmp-",                   // no suffix
      ".data.json.tmp-12345678901234567",  // longer than a suffix is
      ".data.json.tmp-XYZ",                // not hexadecimal
      ".data.json.tmp-abc.bak",
      ".other.json.tmp-abc",  // another file's
      "data.json.tmp-abc",
  };
  for (const char* name : stale) write_file_bytes(dir / name, "token");
  for (const char* name : kept) write_file_bytes(dir / name, "keep");
  std::filesystem::create_directory(dir / ".data.json.tmp-dddd");
  std::filesystem::create_symlink(home.path() / "outside", dir / ".data.json.tmp-eeee");
  write_file_bytes(home.path() / "outside", "outside");

  ASSERT_TRUE(write_private_file(path, "new").ok());
  for (const char* name : stale) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const char* name : kept) EXPECT_EQ(read_file_bytes(dir / name), "keep") << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".data.json.tmp-dddd"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / ".data.json.tmp-eeee"));
  EXPECT_EQ(read_file_bytes(home.path() / "outside"), "outside");
  EXPECT_EQ(read_file_bytes(path), "new");
}

TEST(PrivateFile, StaleTemporariesGoEvenWhenTheWriteFails) {
  TempHome home;
  const auto path = home.path() / "data.json";
  write_file_bytes(home.path() / ".data.json.tmp-abc", "token");
  set_write_function_for_testing([](int, const void*, std::size_t) -> long {
    errno = ENOSPC;
    return -1;
  });
  const auto written = write_private_file(path, "new");
  set_write_function_for_testing(nullptr);
  EXPECT_FALSE(written.ok());
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".data.json.tmp-abc"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 0);
}

TEST(PrivateFile, ADirectoryThatCannotBeMadeIsNamed) {
  TempHome home;
  write_file_bytes(home.path() / "plain", "a file where a directory should be");
  const Status st = make_private_directories(home.path() / "plain" / "sub");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "failed to create " + (home.path() / "plain").string() +
                            ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace corvane
