#include "tools/desktop_tools.h"

#include <gtest/gtest.h>

#include <new>

#include "support/fake_input.h"
#include "tools/screen_test_util.h"

namespace corvane::tools {
namespace {

using testing::AsyncRunner;
using testing::FakeInput;

struct MoveCase {
  const char* args;
  const char* text;
  const char* call;  // nullptr: the backend is not called
};

void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.args; }

class MouseMoveArgs : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MouseMoveArgs, ConvertsAndReports) {
  const MoveCase c = GetParam();
  FakeInput input;
  AsyncRunner runner;
  runner.context().input = &input;
  const ToolOutcome out = runner.run(mouse_move(Json::parse(c.args), runner.context()));
  EXPECT_EQ(out.text, c.text);
  EXPECT_EQ(out.ok, c.call != nullptr);
  if (c.call == nullptr) {
    EXPECT_TRUE(input.calls().empty());
  } else {
    EXPECT_EQ(input.calls(), std::vector<std::string>{c.call});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MouseMoveArgs,
    ::testing::Values(
        MoveCase{R"({"x": 10.9, "y": -3.7})", "Moved mouse to (10, -3)", "move 10 -3"},
        MoveCase{R"({"x": 1e12, "y": 0})", "Moved mouse to (2147483647, 0)", "move 2147483647 0"},
        MoveCase{R"({"x": -1e12, "y": -2147483649})", "Moved mouse to (-2147483648, -2147483648)",
                 "move -2147483648 -2147483648"},
        MoveCase{R"({"x": 18446744073709551615, "y": 2147483648})",
                 "Moved mouse to (2147483647, 2147483647)", "move 2147483647 2147483647"},
        MoveCase{R"({"x": -0.9, "y": 65636})", "Moved mouse to (0, 65636)", "move 0 65636"},
        MoveCase{R"({"x": "10", "y": 5})", "missing 'x'", nullptr},
        MoveCase{R"({"y": 5})", "missing 'x'", nullptr},
        MoveCase{R"({"x": 5})", "missing 'y'", nullptr},
        MoveCase{R"({"x": 5, "y": null})", "missing 'y'", nullptr},
        MoveCase{R"([1, 2])", "missing 'x'", nullptr}, MoveCase{"null", "missing 'x'", nullptr}));

// The answer is where the backend says the pointer went (the screens' edges, the nearest
// output), not the point it was sent to.
TEST(MouseMove, ReportsWhereThePointerWent) {
  AsyncRunner runner;
  FakeInput input;
  input.moves_to = PointerPosition{1279, 0};
  runner.context().input = &input;
  EXPECT_EQ(runner.run(mouse_move(Json{{"x", 5000}, {"y", -20}}, runner.context())),
            ToolOutcome::success("Moved mouse to (1279, 0)"));
  EXPECT_EQ(input.calls(), std::vector<std::string>{"move 5000 -20"});
}

struct ClickCase {
  const char* args;
  const char* text;
  const char* call;
};

void PrintTo(const ClickCase& c, std::ostream* out) { *out << c.args; }

class MouseClickArgs : public ::testing::TestWithParam<ClickCase> {};

TEST_P(MouseClickArgs, SelectsButtonAndRepeatsItsName) {
  const ClickCase c = GetParam();
  FakeInput input;
  AsyncRunner runner;
  runner.context().input = &input;
  EXPECT_EQ(runner.run(mouse_click(Json::parse(c.args), runner.context())),
            ToolOutcome::success(c.text));
  EXPECT_EQ(input.calls(), std::vector<std::string>{c.call});
}

INSTANTIATE_TEST_SUITE_P(
    Table, MouseClickArgs,
    ::testing::Values(ClickCase{"{}", "Clicked left", "click 1 single"},
                      ClickCase{"null", "Clicked left", "click 1 single"},
                      ClickCase{R"({"button": "right"})", "Clicked right", "click 3 single"},
                      ClickCase{R"({"button": "middle", "double": true})", "Clicked middle",
                                "click 2 double"},
                      ClickCase{R"({"button": "Right"})", "Clicked Right", "click 1 single"},
                      ClickCase{R"({"button": "LEFT"})", "Clicked LEFT", "click 1 single"},
                      ClickCase{R"({"button": ""})", "Clicked ", "click 1 single"},
                      ClickCase{R"({"button": 3})", "Clicked left", "click 1 single"},
                      ClickCase{R"({"double": "true"})", "Clicked left", "click 1 single"},
                      ClickCase{R"({"double": 1})", "Clicked left", "click 1 single"}));

TEST(KeyboardType, CountsCodePointsAndRequiresAString) {
  FakeInput input;
  AsyncRunner runner;
  runner.context().input = &input;
  EXPECT_EQ(runner.run(keyboard_type(Json{{"text", "\xC3\xA9\xC3\xA8"}}, runner.context())),
            ToolOutcome::success("Typed 2 chars"));
  EXPECT_EQ(runner.run(keyboard_type(Json{{"text", ""}}, runner.context())),
            ToolOutcome::success("Typed 0 chars"));
  EXPECT_EQ(runner.run(keyboard_type(Json{{"text", 5}}, runner.context())),
            ToolOutcome::failure("missing 'text'"));
  EXPECT_EQ(runner.run(keyboard_type(Json::object(), runner.context())),
            ToolOutcome::failure("missing 'text'"));
  EXPECT_EQ(input.calls(), (std::vector<std::string>{"type \xC3\xA9\xC3\xA8", "type "}));
}

TEST(DesktopTools, BackendErrorsPassThrough) {
  FakeInput input;
  input.status = make_error("simulating input failed: (unable to enter text)");
  AsyncRunner runner;
  runner.context().input = &input;
  const auto expected = ToolOutcome::failure("simulating input failed: (unable to enter text)");
  EXPECT_EQ(runner.run(keyboard_type(Json{{"text", "a"}}, runner.context())), expected);
  EXPECT_EQ(runner.run(mouse_click(Json(), runner.context())), expected);
  EXPECT_EQ(runner.run(mouse_move(Json{{"x", 1}, {"y", 2}}, runner.context())), expected);
}

TEST(DesktopTools, WithoutBackendArgumentsAreStillCheckedFirst) {
  AsyncRunner runner;
  EXPECT_EQ(runner.run(mouse_move(Json(), runner.context())), ToolOutcome::failure("missing 'x'"));
  const auto expected = ToolOutcome::failure("desktop control is not available on this desktop");
  EXPECT_EQ(runner.run(mouse_move(Json{{"x", 1}, {"y", 2}}, runner.context())), expected);
  EXPECT_EQ(runner.run(mouse_click(Json(), runner.context())), expected);
  EXPECT_EQ(runner.run(keyboard_type(Json{{"text", "a"}}, runner.context())), expected);
}

// An input backend whose every call throws, as an allocation failure in a backend would.
class ThrowingInput : public InputBackend {
 public:
  Result<PointerPosition> mouse_move(std::int32_t, std::int32_t) override {
    throw std::bad_alloc();
  }
  Status mouse_click(int, bool) override { throw std::bad_alloc(); }
  Status type_text(std::string_view) override { throw std::bad_alloc(); }
};

TEST(DesktopTools, AJobThatCannotCompleteIsReportedAndNeverRunsInline) {
  const auto expected = ToolOutcome::failure("background task failed");
  FakeInput input;
  ToolContext no_pool;
  no_pool.input = &input;
  EXPECT_EQ(testing::run_sync(mouse_move(Json{{"x", 1}, {"y", 2}}, no_pool)), expected);
  EXPECT_EQ(testing::run_sync(mouse_click(Json(), no_pool)), expected);
  EXPECT_EQ(testing::run_sync(keyboard_type(Json{{"text", "a"}}, no_pool)), expected);
  EXPECT_TRUE(input.calls().empty());

  ThrowingInput throwing;
  AsyncRunner runner;
  runner.context().input = &throwing;
  EXPECT_EQ(runner.run(mouse_move(Json{{"x", 1}, {"y", 2}}, runner.context())), expected);
  EXPECT_EQ(runner.run(mouse_click(Json(), runner.context())), expected);
  EXPECT_EQ(runner.run(keyboard_type(Json{{"text", "a"}}, runner.context())), expected);
}

}  // namespace
}  // namespace corvane::tools
