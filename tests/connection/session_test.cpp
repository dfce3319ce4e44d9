#include <gtest/gtest.h>

#include "connection/session.h"
#include "support/recording_app_handle.h"

namespace corvane::connection {
namespace {

using config::AppConfig;
using config::ToolAuthMode;

AppConfig with_mode(const std::string& name, ToolAuthMode mode) {
  AppConfig config;
  config.tool_auth_modes[name] = mode;
  return config;
}

TEST(GateTool, OutcomeByModeAndConsent) {
  struct Case {
    ToolAuthMode mode;
    bool consented;
    bool runs;
  };
  const Case cases[] = {
      {ToolAuthMode::PreAuthorized, false, true}, {ToolAuthMode::PreAuthorized, true, true},
      {ToolAuthMode::RequireEnable, true, true},  {ToolAuthMode::RequireEnable, false, false},
      {ToolAuthMode::Disabled, true, false},      {ToolAuthMode::Disabled, false, false},
  };
  for (const char* name : {"write_file", "shell_exec", "desktop_control"}) {
    for (const auto& c : cases) {
      const AppConfig config = with_mode(name, c.mode);
      SessionState session;
      if (c.consented) session.consent(name);
      const Status gate = gate_tool(config, session, name);
      EXPECT_EQ(gate.ok(), c.runs) << name << " mode " << to_text(c.mode) << " " << c.consented;
      // "Off" says so: enable_tool would be refused, so the AI is not sent there.
      if (!c.runs && c.mode == ToolAuthMode::Disabled) {
        EXPECT_EQ(gate.error(), "'" + std::string(name) +
                                    "' is disabled. The user has turned it off in settings.");
      } else if (!c.runs) {
        EXPECT_EQ(gate.error(), "'" + std::string(name) +
                                    "' is not enabled for this session. Ask the AI to call "
                                    "enable_tool first.");
      }
    }
  }
}

TEST(GateTool, DefaultModeNeedsConsentAndNamesAreCaseSensitive) {
  const AppConfig config;
  SessionState session;
  session.consent("Write_File");
  EXPECT_FALSE(gate_tool(config, session, "write_file").ok());
  session.consent("write_file");
  EXPECT_TRUE(gate_tool(config, session, "write_file").ok());
}

TEST(SessionState, ConsentKeepsOrderWithoutDuplicates) {
  SessionState session;
  for (const char* name : {"shell_exec", "write_file", "shell_exec", "mouse_move"}) {
    session.consent(name);
  }
  EXPECT_EQ(session.consented_tools,
            (std::vector<std::string>{"shell_exec", "write_file", "mouse_move"}));
}

TEST(SessionState, ConsentSurvivesAModeChangeToDisabledAndBack) {
  SessionState session;
  session.consent("shell_exec");
  EXPECT_FALSE(session.is_enabled("shell_exec", with_mode("shell_exec", ToolAuthMode::Disabled)));
  EXPECT_TRUE(
      session.is_enabled("shell_exec", with_mode("shell_exec", ToolAuthMode::RequireEnable)));
}

struct EnableFixture : ::testing::Test {
  testing::RecordingAppHandle handle;
  SessionState session;

  tools::ToolOutcome enable(const Json& args, const AppConfig& config = {}) {
    return enable_tool(args, config, session, handle);
  }
};

TEST_F(EnableFixture, AnswersByModeAndConsent) {
  struct Case {
    const char* name;
    ToolAuthMode mode;
    bool already;
    tools::ToolOutcome outcome;
    bool event;
  };
  const Case cases[] = {
      {"disabled fresh",
       ToolAuthMode::Disabled,
       false,
       {false, "'shell_exec' is disabled. The user has turned it off in settings."},
       false},
      {"disabled consented",
       ToolAuthMode::Disabled,
       true,
       {false, "'shell_exec' is disabled. The user has turned it off in settings."},
       false},
      {"pre-authorised",
       ToolAuthMode::PreAuthorized,
       false,
       {true, "'shell_exec' is already enabled for this session."},
       false},
      {"ask, consented",
       ToolAuthMode::RequireEnable,
       true,
       {true, "'shell_exec' is already enabled for this session."},
       false},
      {"ask, fresh",
       ToolAuthMode::RequireEnable,
       false,
       {true, "'shell_exec' has been enabled for this session."},
       true},
  };
  for (const auto& c : cases) {
    handle.clear();
    session = {};
    if (c.already) session.consent("shell_exec");
    const auto outcome = enable({{"tool", "shell_exec"}}, with_mode("shell_exec", c.mode));
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(handle.calls(),
              c.event ? std::vector<std::string>{R"(event tool-enabled {"tool":"shell_exec"})"}
                      : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(session.consented_tools.size(), (c.already || c.event) ? 1U : 0U) << c.name;
  }
}

TEST_F(EnableFixture, TwiceGivesOneEvent) {
  EXPECT_EQ(enable({{"tool", "shell_exec"}}).text,
            "'shell_exec' has been enabled for this session.");
  EXPECT_EQ(enable({{"tool", "shell_exec"}}).text,
            "'shell_exec' is already enabled for this session.");
  EXPECT_EQ(handle.events_named("tool-enabled").size(), 1U);
}

TEST_F(EnableFixture, ArgumentAndNameErrors) {
  struct Case {
    Json args;
    std::string text;
  };
  const Case cases[] = {
      {nullptr, "missing 'tool'"},
      {Json::array({"shell_exec"}), "missing 'tool'"},
      {{{"tool", 3}}, "missing 'tool'"},
      {{{"tool", "read_file"}}, "'read_file' is not a tool that needs enabling"},
      {{{"tool", "Shell_Exec"}}, "'Shell_Exec' is not a tool that needs enabling"},
      {{{"tool", ""}}, "'' is not a tool that needs enabling"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enable(c.args), tools::ToolOutcome::failure(c.text)) << dump_compact(c.args);
  }
  EXPECT_TRUE(handle.calls().empty());
  EXPECT_TRUE(session.consented_tools.empty());
}

TEST_F(EnableFixture, MouseMoveConsentOpensNothingButDesktopControlOpensAllThree) {
  const AppConfig config;
  EXPECT_EQ(enable({{"tool", "mouse_move"}}, config).text,
            "'mouse_move' has been enabled for this session.");
  EXPECT_EQ(handle.calls(),
            std::vector<std::string>{R"(event tool-enabled {"tool":"mouse_move"})"});
  EXPECT_FALSE(gate_tool(config, session, "desktop_control").ok());

  EXPECT_TRUE(enable({{"tool", "desktop_control"}}, config).ok);
  EXPECT_TRUE(gate_tool(config, session, "desktop_control").ok());

  EXPECT_EQ(disable_tool({{"tool", "desktop_control"}}, config, session),
            tools::ToolOutcome::success("'desktop_control' disabled for this session."));
  EXPECT_FALSE(gate_tool(config, session, "desktop_control").ok());
}

TEST_F(EnableFixture, ModeOfTheNameReceivedDecides) {
  // A mode stored under "mouse_move" governs enable_tool for that name, not desktop_control's.
  const AppConfig config = with_mode("mouse_move", ToolAuthMode::Disabled);
  EXPECT_EQ(enable({{"tool", "mouse_move"}}, config).text,
            "'mouse_move' is disabled. The user has turned it off in settings.");
  EXPECT_TRUE(enable({{"tool", "desktop_control"}}, config).ok);
}

TEST(DisableTool, AcceptsAnyNameAndRemovesIt) {
  SessionState session;
  session.consent("write_file");
  session.consent("shell_exec");
  for (const char* name : {"never-enabled", "", "write_file"}) {
    EXPECT_EQ(
        disable_tool({{"tool", name}}, AppConfig{}, session),
        tools::ToolOutcome::success("'" + std::string(name) + "' disabled for this session."));
  }
  EXPECT_EQ(session.consented_tools, std::vector<std::string>{"shell_exec"});
  EXPECT_EQ(disable_tool({{"tool", false}}, AppConfig{}, session),
            tools::ToolOutcome::failure("missing 'tool'"));
}

// disable_tool cannot close a tool that is "Always on" (the gate lets it through whatever the
// session holds), so it says that instead of reporting success; every other answer is the
// plain success.
TEST(DisableTool, SaysWhenTheToolStaysAvailable) {
  struct Case {
    const char* tool;
    AppConfig config;
    tools::ToolOutcome outcome;
  };
  const Case cases[] = {
      {"write_file", with_mode("write_file", ToolAuthMode::PreAuthorized),
       tools::ToolOutcome::failure(
           "'write_file' stays available: the user has set it to Always on.")},
      {"desktop_control", with_mode("desktop_control", ToolAuthMode::PreAuthorized),
       tools::ToolOutcome::failure(
           "'desktop_control' stays available: the user has set it to Always on.")},
      {"shell_exec",
       [] {
         AppConfig legacy;
         legacy.enabled_tools = {"shell_exec"};
         return legacy;
       }(),
       tools::ToolOutcome::failure(
           "'shell_exec' stays available: the user has set it to Always on.")},
      {"write_file", with_mode("write_file", ToolAuthMode::RequireEnable),
       tools::ToolOutcome::success("'write_file' disabled for this session.")},
      {"write_file", with_mode("write_file", ToolAuthMode::Disabled),
       tools::ToolOutcome::success("'write_file' disabled for this session.")},
      // Names that no gate reads answer as before, whatever their own mode.
      {"mouse_move", with_mode("mouse_move", ToolAuthMode::PreAuthorized),
       tools::ToolOutcome::success("'mouse_move' disabled for this session.")},
      {"read_file", AppConfig{},
       tools::ToolOutcome::success("'read_file' disabled for this session.")},
  };
  for (const auto& c : cases) {
    SessionState session;
    session.consent(c.tool);
    EXPECT_EQ(disable_tool({{"tool", c.tool}}, c.config, session), c.outcome) << c.outcome.text;
    EXPECT_TRUE(session.consented_tools.empty()) << c.outcome.text;
    EXPECT_EQ(gate_tool(c.config, session, c.tool).ok(),
              c.config.auth_mode(c.tool) == ToolAuthMode::PreAuthorized)
        << c.outcome.text;
  }
}

// A tool the user turned off for the session is refused by the gate with the reason, not with
// an invitation to call enable_tool (which would be refused too).
TEST(GateTool, ATurnedOffToolSaysSo) {
  const AppConfig ask;
  SessionState session;
  session.turned_off = {"shell_exec"};
  EXPECT_EQ(gate_tool(ask, session, "shell_exec").error(),
            "'shell_exec' is disabled. The user has turned it off in settings.");
  EXPECT_EQ(gate_tool(ask, session, "write_file").error(),
            "'write_file' is not enabled for this session. Ask the AI to call enable_tool first.");
  EXPECT_TRUE(
      gate_tool(with_mode("shell_exec", ToolAuthMode::PreAuthorized), session, "shell_exec").ok());
}

TEST_F(EnableFixture, OpeningASensitiveToolNotifiesOnceWithTheConnectionsGeneration) {
  struct Case {
    const char* tool;
    const char* summary;
    const char* body;
  };
  const Case cases[] = {
      {"write_file", "\u201cWrite files\u201d is on",
       "Your AI assistant turned on Write files for this session: it can create and change files "
       "on this computer until Corvane disconnects or you turn it off."},
      {"shell_exec", "\u201cRun commands\u201d is on",
       "Your AI assistant turned on Run commands for this session: it can run commands on this "
       "computer until Corvane disconnects or you turn it off."},
      {"desktop_control", "\u201cControl mouse & keyboard\u201d is on",
       "Your AI assistant turned on Control mouse & keyboard for this session: it can move the "
       "mouse and "
       "type on this computer until Corvane disconnects or you turn it off."},
  };
  for (const auto& c : cases) {
    handle.clear();
    session = {};
    session.generation = 7;
    EXPECT_TRUE(enable({{"tool", c.tool}}).ok);
    EXPECT_TRUE(enable({{"tool", c.tool}}).ok);
    const auto notices = handle.notices();
    ASSERT_EQ(notices.size(), 1U) << c.tool;
    EXPECT_EQ(notices[0].tool, c.tool);
    EXPECT_EQ(notices[0].generation, 7U);
    EXPECT_EQ(notices[0].summary, c.summary);
    EXPECT_EQ(notices[0].body, c.body);
  }
}

TEST_F(EnableFixture, NamesThatOpenNothingOrAreAlreadyOpenDoNotNotify) {
  for (const char* name : {"mouse_move", "mouse_click", "keyboard_type", "keyboard_press"}) {
    EXPECT_EQ(enable({{"tool", name}}).text,
              "'" + std::string(name) + "' has been enabled for this session.");
  }
  EXPECT_TRUE(
      enable({{"tool", "shell_exec"}}, with_mode("shell_exec", ToolAuthMode::PreAuthorized)).ok);
  EXPECT_FALSE(
      enable({{"tool", "write_file"}}, with_mode("write_file", ToolAuthMode::Disabled)).ok);
  EXPECT_TRUE(handle.notices().empty());
}

TEST_F(EnableFixture, TurnedOffStaysOffForTheConnection) {
  const AppConfig ask;
  ASSERT_TRUE(enable({{"tool", "shell_exec"}}, ask).ok);
  ASSERT_TRUE(enable({{"tool", "write_file"}}, ask).ok);
  handle.clear();

  end_session_tool(session, "shell_exec", handle);
  EXPECT_EQ(handle.calls(),
            std::vector<std::string>{R"(event tool-disabled {"tool":"shell_exec"})"});
  EXPECT_FALSE(gate_tool(ask, session, "shell_exec").ok());
  EXPECT_TRUE(gate_tool(ask, session, "write_file").ok());
  EXPECT_EQ(session_tools(session), std::vector<std::string>{"write_file"});
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(enable({{"tool", "shell_exec"}}, ask),
              tools::ToolOutcome::failure(
                  "'shell_exec' is disabled. The user has turned it off in settings."));
  }
  EXPECT_FALSE(gate_tool(ask, session, "shell_exec").ok());
  EXPECT_TRUE(handle.events_named("tool-enabled").empty());
  EXPECT_TRUE(handle.notices().empty());
  // The user's own "Always on" still applies, and enable_tool then says so truthfully.
  const AppConfig always = with_mode("shell_exec", ToolAuthMode::PreAuthorized);
  EXPECT_EQ(enable({{"tool", "shell_exec"}}, always).text,
            "'shell_exec' is already enabled for this session.");
  // A new connection starts without the refusal.
  session = {};
  EXPECT_EQ(enable({{"tool", "shell_exec"}}, ask).text,
            "'shell_exec' has been enabled for this session.");
}

TEST(SessionTools, AuthorisationNamesInWindowOrderAndUsability) {
  SessionState session;
  const AppConfig ask;
  EXPECT_TRUE(session_tools(session).empty());
  EXPECT_FALSE(any_sensitive_usable(session, ask));
  for (const char* name : {"mouse_move", "desktop_control", "keyboard_press", "write_file"}) {
    session.consent(name);
  }
  EXPECT_EQ(session_tools(session), (std::vector<std::string>{"write_file", "desktop_control"}));
  EXPECT_TRUE(any_sensitive_usable(session, ask));

  SessionState mouse_only;
  mouse_only.consent("mouse_move");
  EXPECT_FALSE(any_sensitive_usable(mouse_only, ask));
  EXPECT_TRUE(
      any_sensitive_usable(mouse_only, with_mode("shell_exec", ToolAuthMode::PreAuthorized)));
  SessionState consented;
  consented.consent("write_file");
  EXPECT_FALSE(any_sensitive_usable(consented, with_mode("write_file", ToolAuthMode::Disabled)));
}

}  // namespace
}  // namespace corvane::connection
