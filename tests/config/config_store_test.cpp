#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "common/home_directory.h"
#include "config/config_store.h"
#include "support/temp_home.h"

namespace corvane::config {
namespace {

using corvane::testing::file_mode;
using corvane::testing::read_file_bytes;
using corvane::testing::TempHome;
using corvane::testing::write_file_bytes;

AppConfig sample(std::string token = "secret") {
  AppConfig c;
  c.device_id = "d";
  c.username = "u";
  c.token = std::move(token);
  c.plan = "free";
  return c;
}

TEST(ConfigPath, UnderHome) {
  TempHome home;
  EXPECT_EQ(config_path(), home.path() / ".corvane" / "app-config.json");
}

TEST(ConfigStore, MissingFileMeansNoConfiguration) {
  TempHome home;
  auto loaded = load_config();
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
}

TEST(ConfigStore, SaveWritesExactTextWithOwnerOnlyPermissions) {
  TempHome home;
  const auto old_umask = ::umask(0);
  ASSERT_TRUE(save_config(sample()).ok());
  ::umask(old_umask);
  const auto path = config_path();
  EXPECT_EQ(read_file_bytes(path), to_json_pretty(sample()));
  EXPECT_EQ(read_file_bytes(path).back(), '}');
  EXPECT_EQ(file_mode(path), 0600U);
  EXPECT_EQ(file_mode(path.parent_path()), 0700U);

  auto loaded = load_config();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ(**loaded, sample());
}

TEST(ConfigStore, SaveOverAnExistingLooseFileTightensIt) {
  TempHome home;
  write_file_bytes(config_path(), "old");
  ::chmod(config_path().c_str(), 0644);
  ASSERT_TRUE(save_config(sample()).ok());
  EXPECT_EQ(file_mode(config_path()), 0600U);
  EXPECT_EQ(read_file_bytes(config_path()), to_json_pretty(sample()));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_path().parent_path()), {}), 1);
}

TEST(ConfigStore, UnknownKeysAreDroppedAtTheNextSave) {
  TempHome home;
  write_file_bytes(config_path(),
                   R"({"device_id":"d","username":"u","token":"secret","plan":"free","x":1})");
  auto loaded = load_config();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  ASSERT_TRUE(save_config(**loaded).ok());
  EXPECT_EQ(read_file_bytes(config_path()), to_json_pretty(sample()));
}

TEST(ConfigStore, InvalidFilesAreErrorsAndStayUntouched) {
  TempHome home;
  for (const std::string& text : {std::string("{"), std::string("\xFF\xFE"),
                                  std::string(R"({"device_id":"d","username":"u","plan":"p"})")}) {
    write_file_bytes(config_path(), text);
    auto loaded = load_config();
    EXPECT_FALSE(loaded.ok());
    EXPECT_EQ(read_file_bytes(config_path()), text);
  }
}

constexpr const char* kValidText =
    R"({"device_id":"d","username":"u","token":"secret","plan":"free"})";

// What load_config gives for something at the configuration path.
enum class Loads { Nothing, Error, Config };

struct BrokenFileCase {
  const char* name;
  std::function<void(const std::filesystem::path& path)> make;
  Loads expected;
};

// Runs load_config as an unprivileged user when the test runs as root, for whom no permission
// bit makes a file unreadable. The answer comes back as the exit status of a child.
Loads load_as_unprivileged_user(const std::filesystem::path& home) {
  if (::geteuid() != 0) {
    auto loaded = load_config();
    return !loaded.ok() ? Loads::Error : loaded->has_value() ? Loads::Config : Loads::Nothing;
  }
  ::chmod(home.c_str(), 0755);
  const pid_t pid = ::fork();
  if (pid == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(9);
    auto loaded = load_config();
    ::_exit(!loaded.ok() ? 1 : loaded->has_value() ? 2 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return Loads::Nothing;
  switch (WEXITSTATUS(status)) {
    case 1:
      return Loads::Error;
    case 2:
      return Loads::Config;
    default:
      return Loads::Nothing;
  }
}

TEST(ConfigLoad, BrokenFilesNeitherBlockNorThrowNorGrow) {
  const BrokenFileCase cases[] = {
      {"directory", [](const auto& p) { std::filesystem::create_directories(p); }, Loads::Error},
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Loads::Error},
      {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       Loads::Error},
      {"link to a regular file",
       [](const auto& p) {
         const auto real = p.parent_path().parent_path() / "real.json";
         write_file_bytes(real, kValidText);
         std::filesystem::create_symlink(real, p);
       },
       Loads::Config},
      {"dangling link",
       [](const auto& p) { std::filesystem::create_symlink(p.parent_path() / "gone.json", p); },
       Loads::Nothing},
      {"link loop", [](const auto& p) { std::filesystem::create_symlink(p, p); }, Loads::Nothing},
      {"1 MiB exactly",
       [](const auto& p) {
         std::string text = kValidText;
         text.resize(kConfigFileLimit, ' ');
         write_file_bytes(p, text);
       },
       Loads::Config},
      {"one byte over 1 MiB",
       [](const auto& p) {
         std::string text = kValidText;
         text.resize(kConfigFileLimit + 1, ' ');
         write_file_bytes(p, text);
       },
       Loads::Error},
      {"mode 0644",
       [](const auto& p) {
         write_file_bytes(p, kValidText);
         ::chmod(p.c_str(), 0644);
         ::chmod(p.parent_path().c_str(), 0755);
       },
       Loads::Config},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    std::filesystem::create_directories(config_path().parent_path());
    c.make(config_path());
    auto loaded = load_config();
    const Loads got = !loaded.ok()          ? Loads::Error
                      : loaded->has_value() ? Loads::Config
                                            : Loads::Nothing;
    EXPECT_EQ(got, c.expected) << (loaded.ok() ? "" : loaded.error());
    if (got == Loads::Config) {
      EXPECT_EQ(**loaded, sample());
    }
    if (!loaded.ok()) {
      EXPECT_EQ(loaded.error().find("secret"), std::string::npos);
    }
  }
}

TEST(ConfigLoad, LooseModesAreNarrowedToTheOwnerOnLoadAndTheContentIsKept) {
  TempHome home;
  write_file_bytes(config_path(), kValidText);
  ::chmod(config_path().c_str(), 0644);
  ::chmod(config_path().parent_path().c_str(), 0755);
  ASSERT_TRUE(load_config().ok());
  EXPECT_EQ(file_mode(config_path()), 0600U);
  EXPECT_EQ(file_mode(config_path().parent_path()), 0700U);
  EXPECT_EQ(read_file_bytes(config_path()), kValidText);

  // Never widened: a read-only file stays read-only.
  ::chmod(config_path().c_str(), 0444);
  ASSERT_TRUE(load_config().ok());
  EXPECT_EQ(file_mode(config_path()), 0400U);
}

// Whoever owns the file could change its modes and its relay: another user's file is refused,
// with the reason, and left as it is.
TEST(ConfigLoad, AFileOfAnotherUserIsRefusedAndLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  TempHome home;
  write_file_bytes(config_path(), kValidText);
  ::chmod(config_path().c_str(), 0644);
  ASSERT_EQ(::chown(config_path().c_str(), 65534, 65534), 0);
  const auto loaded = load_config();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), config_path().string() +
                                " belongs to another user (uid 65534), who could change its "
                                "settings: Corvane uses only a file of your own");
  EXPECT_EQ(file_mode(config_path()), 0644U);
  EXPECT_EQ(read_file_bytes(config_path()), kValidText);
}

// Each broken file is named with what is wrong with it, and nothing of its content.
TEST(ConfigLoad, ErrorsNameTheFileAndWhatIsWrong) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string error;  // after the path
  };
  const auto text = [](std::string content) {
    return [content](const std::filesystem::path& p) { write_file_bytes(p, content); };
  };
  const Case cases[] = {
      {"directory", [](const auto& p) { std::filesystem::create_directories(p); },
       " is a folder, not a regular file"},
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " is a named pipe, not a regular file"},
      {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       " is a device, not a regular file"},
      {"over 1 MiB", text(std::string(kConfigFileLimit + 1, ' ')), " is larger than 1 MiB"},
      {"not UTF-8", text("{\"token\":\"secr\xE9t\"}"), ": stream did not contain valid UTF-8"},
      {"wrong type", text(R"({"device_id":"d","username":"u","token":"secret","plan":null})"),
       ": field `plan` must be a string"},
      {"unknown mode",
       text(R"({"device_id":"d","username":"u","token":"secret","plan":"p",)"
            R"("tool_auth_modes":{"shell_exec":"always"}})"),
       ": unknown authorisation mode for `shell_exec`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    std::filesystem::create_directories(config_path().parent_path());
    c.make(config_path());
    const auto loaded = load_config();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), config_path().string() + c.error);
  }
  // Invalid JSON: where in the file, never what it holds there.
  TempHome home;
  write_file_bytes(config_path(), "{\n  \"token\": \"secret\"\n  oops\n}");
  const auto loaded = load_config();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().rfind(config_path().string() + ": ", 0), 0U) << loaded.error();
  EXPECT_EQ(loaded.error(), config_path().string() +
                                ": parse error at line 3, column 3: syntax error while parsing "
                                "object - invalid literal; expected '}'");
  EXPECT_EQ(loaded.error().find("secret"), std::string::npos) << loaded.error();
}

TEST(ConfigLoad, AnUnreadableFileIsAnError) {
  TempHome home;
  write_file_bytes(config_path(), kValidText);
  ::chmod(config_path().c_str(), 0);
  ::chmod(config_path().parent_path().c_str(), 0755);
  EXPECT_EQ(load_as_unprivileged_user(home.path()), Loads::Error);
}

TEST(ConfigStore, SymlinkIsSavedThroughToItsTarget) {
  TempHome home;
  const auto real = home.path() / "elsewhere" / "real.json";
  std::filesystem::create_directories(real.parent_path());
  std::filesystem::create_directories(config_path().parent_path());
  std::filesystem::create_symlink(real, config_path());
  ASSERT_TRUE(save_config(sample()).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(config_path()));
  EXPECT_EQ(read_file_bytes(real), to_json_pretty(sample()));
}

TEST(ConfigStore, DirectoryThatCannotBeCreatedIsAnError) {
  TempHome home;
  write_file_bytes(home.path() / ".corvane", "a file where the directory should be");
  auto st = save_config(sample());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().find("secret"), std::string::npos);
}

TEST(ConfigStore, FailedWriteLeavesThePreviousFileWhole) {
  TempHome home;
  ASSERT_TRUE(save_config(sample("first")).ok());
  const std::string before = read_file_bytes(config_path());

  int calls = 0;
  set_write_function_for_testing([&](int fd, const void* data, std::size_t size) -> long {
    if (++calls == 1) return ::write(fd, data, size / 2);  // a short write, then the disk is full
    errno = ENOSPC;
    return -1;
  });
  auto st = save_config(sample("second"));
  set_write_function_for_testing(nullptr);

  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("No space left on device (os error 28)"), std::string::npos)
      << st.error();
  EXPECT_EQ(read_file_bytes(config_path()), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_path().parent_path()), {}), 1);
}

TEST(ConfigStore, NoHomeMeansTheWorkingDirectory) {
  TempHome home(/*chdir_into=*/true);
  const char* saved = std::getenv("HOME");
  const std::string keep = saved != nullptr ? saved : "";
  ::unsetenv("HOME");
  // The password database still knows root's home, so only check the fallback shape when it
  // has none.
  const auto home_dir = home_directory();
  if (!home_dir) {
    EXPECT_EQ(config_path(), std::filesystem::path(".") / ".corvane" / "app-config.json");
  } else {
    EXPECT_EQ(config_path(), *home_dir / ".corvane" / "app-config.json");
  }
  ::setenv("HOME", keep.c_str(), 1);
}

}  // namespace
}  // namespace corvane::config
