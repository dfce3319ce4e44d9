#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/autostart.h"
#include "shell/bridge_message.h"
#include "shell/environment_defaults.h"
#include "support/temp_home.h"

namespace corvane::shell {
namespace {

// Sets or unsets one variable for the length of a test, then puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(Autostart, EntryIsNamedAfterTheAppIdUnderXdgConfigHome) {
  testing::TempHome home;
  const auto xdg = (home.path() / "xdg").string();
  ScopedVariable scoped("XDG_CONFIG_HOME", xdg.c_str());
  EXPECT_EQ(autostart_entry_path(),
            home.path() / "xdg" / "autostart" / "dev.corvane.Corvane.desktop");
}

TEST(Autostart, FallsBackToHomeConfigWithoutOrWithRelativeXdgConfigHome) {
  testing::TempHome home;
  for (const char* value : {static_cast<const char*>(nullptr), "relative/dir", ""}) {
    ScopedVariable scoped("XDG_CONFIG_HOME", value);
    EXPECT_EQ(autostart_entry_path(),
              home.path() / ".config" / "autostart" / "dev.corvane.Corvane.desktop");
  }
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  testing::TempHome home;
  ScopedVariable scoped("XDG_CONFIG_HOME", nullptr);
  EXPECT_FALSE(autostart_enabled());
  ASSERT_TRUE(enable_autostart("/usr/bin/corvane").ok());
  EXPECT_TRUE(autostart_enabled());
  EXPECT_EQ(testing::read_file_bytes(autostart_entry_path()),
            "[Desktop Entry]\nType=Application\nName=Corvane\nExec=/usr/bin/corvane\n"
            "Icon=dev.corvane.Corvane\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // Enabling twice replaces the entry.
  ASSERT_TRUE(enable_autostart("/opt/corvane/bin/corvane").ok());
  EXPECT_NE(
      testing::read_file_bytes(autostart_entry_path()).find("Exec=/opt/corvane/bin/corvane\n"),
      std::string::npos);
  ASSERT_TRUE(disable_autostart().ok());
  EXPECT_FALSE(autostart_enabled());
  EXPECT_FALSE(std::filesystem::exists(autostart_entry_path()));
  // Removing an absent entry is not an error.
  EXPECT_TRUE(disable_autostart().ok());
}

TEST(Autostart, EnableReportsAnUnwritableFolder) {
  testing::TempHome home;
  const auto blocker = home.path() / "file";
  testing::write_file_bytes(blocker, "x");
  ScopedVariable scoped("XDG_CONFIG_HOME", blocker.c_str());
  auto status = enable_autostart("/usr/bin/corvane");
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().find("cannot create"), std::string::npos);
  EXPECT_FALSE(autostart_enabled());
}

TEST(Autostart, ExecQuotesReservedCharacters) {
  struct Case {
    const char* executable;
    const char* exec_line;
  };
  const Case cases[] = {
      {"/usr/bin/corvane", "Exec=/usr/bin/corvane\n"},
      {"/home/a b/corvane", "Exec=\"/home/a b/corvane\"\n"},
      {"/x/$HOME/c", "Exec=\"/x/\\\\$HOME/c\"\n"},
      {"/x/100%/c", "Exec=/x/100%%/c\n"},
      {"/x/\"q\"/c", "Exec=\"/x/\\\\\"q\\\\\"/c\"\n"},
  };
  for (const auto& c : cases) {
    const std::string text = autostart_entry_text(c.executable);
    EXPECT_NE(text.find(c.exec_line), std::string::npos) << c.executable << "\n" << text;
  }
}

TEST(PageCall, DecodesCommandAndArguments) {
  auto call =
      decode_page_call(R"({"cmd":"set_tool_auth_mode","args":{"tool":"x","mode":"disabled"}})");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->command, "set_tool_auth_mode");
  EXPECT_EQ(call->args, Json({{"tool", "x"}, {"mode", "disabled"}}));

  auto bare = decode_page_call(R"({"cmd":"get_config"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->args, Json::object());
}

TEST(PageCall, RefusesMalformedMessages) {
  struct Case {
    const char* message;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid page message"},
      {"[]", "invalid page message"},
      {"\"get_config\"", "invalid page message"},
      {R"({"cmd":1})", "missing command name"},
      {R"({"args":{}})", "missing command name"},
      {R"({"cmd":"open_url","args":"https://x"})", "invalid arguments for open_url"},
      {R"({"cmd":"open_url","args":[1]})", "invalid arguments for open_url"},
      {R"({"cmd":"a","cmd":"b"})", "invalid page message"},
  };
  for (const auto& c : cases) {
    auto call = decode_page_call(c.message);
    ASSERT_FALSE(call.ok()) << c.message;
    EXPECT_EQ(call.error(), c.error) << c.message;
  }
}

TEST(PageReply, CarriesResultTextOrError) {
  EXPECT_EQ(page_reply_json(Result<std::string>(std::string("null"))),
            R"({"ok":true,"result":"null"})");
  EXPECT_EQ(page_reply_json(Result<std::string>(std::string(R"({"a":"</script>"})"))),
            R"({"ok":true,"result":"{\"a\":\"</script>\"}"})");
  EXPECT_EQ(page_reply_json(Result<std::string>(make_error("no \"way\""))),
            R"({"error":"no \"way\"","ok":false})");
}

TEST(PageFiles, MapsPageAddressesToResources) {
  struct Case {
    const char* uri;
    const char* resource;
    const char* mime;
  };
  const Case cases[] = {
      {"app://corvane/", "/dev/corvane/ui/index.html", "text/html"},
      {"app://corvane/index.html", "/dev/corvane/ui/index.html", "text/html"},
      {"app://corvane/main.js?v=1", "/dev/corvane/ui/main.js", "text/javascript"},
      {"app://corvane/style.css#top", "/dev/corvane/ui/style.css", "text/css"},
      {"app://corvane/build-config.js", "/dev/corvane/ui/build-config.js", "text/javascript"},
      {"app://corvane/img/logo.png", "/dev/corvane/ui/img/logo.png", "image/png"},
      {"app://corvane/data.bin", "/dev/corvane/ui/data.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto file = page_file_for_uri(c.uri);
    ASSERT_TRUE(file.ok()) << c.uri;
    EXPECT_EQ(file->resource_path, c.resource) << c.uri;
    EXPECT_EQ(file->mime_type, c.mime) << c.uri;
  }
}

TEST(PageFiles, RefusesOtherOriginsAndEscapes) {
  for (const char* uri : {"app://other/index.html", "https://corvane/index.html",
                          "app://corvane/../shell/shim.js", "app://corvane//etc/passwd",
                          "app://corvane/a\\b", "app://corvane", "app://corvane.evil/x"}) {
    EXPECT_FALSE(page_file_for_uri(uri).ok()) << uri;
  }
}

TEST(PageOrigin, OnlyThePageOriginIsAllowed) {
  EXPECT_TRUE(is_page_uri("app://corvane/index.html"));
  EXPECT_TRUE(is_page_uri("app://corvane/"));
  for (const char* uri : {"app://corvane", "app://corvane.evil/", "https://example.com/",
                          "about:blank", "file:///etc/passwd", "APP://corvane/"}) {
    EXPECT_FALSE(is_page_uri(uri)) << uri;
  }
}

using Entries = std::vector<EnvironmentDefaults::Entry>;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(EnvironmentDefaults, SetsOnlyWhatTheUserLeftUnsetAndTakesBackOnlyThat) {
  struct Case {
    const char* before;  // the user's value, or nullptr for unset
    std::optional<std::string> during;
  };
  const Case cases[] = {
      {nullptr, "default"},
      {"", ""},
      {"mine", "mine"},
      {"default", "default"},
  };
  for (const auto& c : cases) {
    const std::string label = c.before != nullptr ? c.before : "(unset)";
    ScopedVariable user("CORVANE_TEST_DEFAULT", c.before);
    {
      EnvironmentDefaults defaults(Entries{{"CORVANE_TEST_DEFAULT", "default"}});
      EXPECT_EQ(variable("CORVANE_TEST_DEFAULT"), c.during) << label;
      defaults.restore();
      const auto after = c.before != nullptr ? std::optional<std::string>(c.before) : std::nullopt;
      EXPECT_EQ(variable("CORVANE_TEST_DEFAULT"), after) << label;
      // The destructor after restore() must not take away what the user set meanwhile.
      ::setenv("CORVANE_TEST_DEFAULT", "set later", 1);
    }
    EXPECT_EQ(variable("CORVANE_TEST_DEFAULT"), "set later") << label;
  }
}

TEST(EnvironmentDefaults, DestructionRestoresEveryVariableItSet) {
  ScopedVariable first("CORVANE_TEST_FIRST", nullptr);
  ScopedVariable second("CORVANE_TEST_SECOND", "kept");
  {
    EnvironmentDefaults defaults(
        Entries{{"CORVANE_TEST_FIRST", "1"}, {"CORVANE_TEST_SECOND", "2"}});
    EXPECT_EQ(variable("CORVANE_TEST_FIRST"), "1");
    EXPECT_EQ(variable("CORVANE_TEST_SECOND"), "kept");
  }
  EXPECT_EQ(variable("CORVANE_TEST_FIRST"), std::nullopt);
  EXPECT_EQ(variable("CORVANE_TEST_SECOND"), "kept");
}

}  // namespace
}  // namespace corvane::shell
