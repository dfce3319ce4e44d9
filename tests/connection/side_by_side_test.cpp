#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <type_traits>

#include <signal.h>

#include "connection/mcp.h"
#include "connection/tls_transport.h"
#include "support/fake_input.h"
#include "support/loop_test_support.h"
#include "support/temp_home.h"
#include "support/test_certs.h"

namespace corvane::testing {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;

// Requests of method "hold" wait until the test releases them; every other method is answered
// at once. Starts and ends are traced as "start <id>" and "end <id>".
class HoldingHandler {
 public:
  connection::RequestHandler handler() {
    return [this](connection::RpcRequest request, const config::AppConfig&,
                  connection::SessionState&) -> asio::awaitable<connection::Reply> {
      const std::string id = dump_compact(request.id);
      trace("start " + id);
      if (request.method == "hold") {
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
        {
          const std::lock_guard lock(mutex_);
          if (!released_) timers_.push_back(timer);
        }
        if (timer.use_count() > 1) {
          auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
          (void)ec;
        }
      }
      trace("end " + id);
      co_return connection::ok_response(request.id, Json(request.method));
    };
  }

  // Ends every hold, now and later. Thread-safe: each timer is cancelled on its own executor.
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    for (auto& timer : timers_) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    timers_.clear();
  }

  std::vector<std::string> traced() const {
    const std::lock_guard lock(mutex_);
    return trace_;
  }
  bool has(const std::string& line) const {
    const auto t = traced();
    return std::find(t.begin(), t.end(), line) != t.end();
  }

 private:
  void trace(std::string line) {
    const std::lock_guard lock(mutex_);
    trace_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> trace_;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;
  bool released_ = false;
};

// A fixture relay that offers relay_offer, and the loop of an agent that offers agent_offer
// connected to it.
class Connected {
 public:
  explicit Connected(const std::string& relay_offer) : relay_(options(relay_offer)) {}

  // False when the relay could not start or the loop did not connect.
  bool start(connection::RequestHandler handler, const std::string& agent_offer) {
    if (!relay_.ok()) return false;
    connection::LoopDeps d;
    d.transport = connection::make_tls_transport();
    d.sleeper = std::make_shared<FakeSleeper>();
    d.handler = std::move(handler);
    d.relay_host = relay_.host();
    d.offer = Capabilities::parse(agent_offer);
    loop_.emplace(runtime_, handle_, test_config(), std::move(d));
    return relay_.wait_count("CONNECTED", 1);
  }
  // start with the program's own request handler and tools, input the desktop's input.
  bool start_with_tools(tools::InputBackend* input, const std::string& agent_offer) {
    context_.blocking = runtime_.blocking();
    context_.input = input;
    return start(
        [this](connection::RpcRequest request, const config::AppConfig& config,
               connection::SessionState& session) {
          return connection::handle_request_reply(std::move(request), handle_, config, session,
                                                  context_);
        },
        agent_offer);
  }
  bool stop() { return loop_->send_stop() && loop_->wait_done(); }

  FixtureRelay& relay() { return relay_; }
  RecordingAppHandle& handle() { return handle_; }
  app::Runtime& runtime() { return runtime_; }

 private:
  static FixtureRelay::Options options(const std::string& relay_offer) {
    process_cert_dir();
    FixtureRelay::Options options;
    options.capabilities = relay_offer;
    return options;
  }
  FixtureRelay relay_;
  RecordingAppHandle handle_;
  // Declared before the runtime, whose threads may use them until it is gone.
  tools::ToolContext context_;
  app::Runtime runtime_;
  std::optional<LoopRunner> loop_;
};

// A request that waits does not hold the next one back exactly when both sides offered
// "concurrent"; otherwise the original order holds: one at a time, each answered before the
// next starts. Side by side, a WebSocket ping is answered while a request is held.
TEST(SideBySideTest, OnlyBothOffersLetARequestPassOneThatWaits) {
  struct Case {
    std::string agent_offer;
    std::string relay_offer;
    bool side_by_side;
  };
  for (const Case& c :
       {Case{"", "", false}, Case{"concurrent=8", "", false}, Case{"", "concurrent=8", false},
        Case{"concurrent=8", "cancel", false}, Case{"concurrent=1", "concurrent=8", false},
        Case{"concurrent=8", "concurrent=2", true}}) {
    SCOPED_TRACE(c.agent_offer + " / " + c.relay_offer);
    Connected connected(c.relay_offer);
    HoldingHandler holding;
    ASSERT_TRUE(connected.start(holding.handler(), c.agent_offer));
    FixtureRelay& relay = connected.relay();
    relay.send_text(R"({"jsonrpc":"2.0","id":1,"method":"hold"})");
    relay.send_text(R"({"jsonrpc":"2.0","id":2,"method":"fast"})");
    ASSERT_TRUE(eventually([&] { return holding.has("start 1"); }));
    if (c.side_by_side) {
      ASSERT_TRUE(relay.wait_count("RECV", 1));
      EXPECT_THAT(relay.received_texts(),
                  ElementsAre(R"({"jsonrpc":"2.0","id":2,"result":"fast"})"));
      relay.ping("while-held");
      ASSERT_TRUE(relay.wait_count("PONG while-held", 1));
    }
    holding.release();
    ASSERT_TRUE(relay.wait_count("RECV", 2));
    if (c.side_by_side) {
      EXPECT_THAT(holding.traced(), ElementsAre("start 1", "start 2", "end 2", "end 1"));
      EXPECT_THAT(relay.received_texts(),
                  ElementsAre(R"({"jsonrpc":"2.0","id":2,"result":"fast"})",
                              R"({"jsonrpc":"2.0","id":1,"result":"hold"})"));
    } else {
      EXPECT_THAT(holding.traced(), ElementsAre("start 1", "end 1", "start 2", "end 2"));
      EXPECT_THAT(relay.received_texts(),
                  ElementsAre(R"({"jsonrpc":"2.0","id":1,"result":"hold"})",
                              R"({"jsonrpc":"2.0","id":2,"result":"fast"})"));
    }
    ASSERT_TRUE(connected.stop());
  }
}

// Up to the agent's number run at once; the next waits for a place and starts in arrival order.
TEST(SideBySideTest, MoreThanTheAgentTakesWaitInArrivalOrder) {
  Connected connected("concurrent=8");
  HoldingHandler holding;
  ASSERT_TRUE(connected.start(holding.handler(), "concurrent=2"));
  FixtureRelay& relay = connected.relay();
  for (int id = 1; id <= 2; ++id)
    relay.send_text(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"hold"})");
  relay.send_text(R"({"jsonrpc":"2.0","id":3,"method":"fast"})");
  relay.send_text(R"({"jsonrpc":"2.0","id":4,"method":"fast"})");
  ASSERT_TRUE(eventually([&] { return holding.has("start 2"); }));
  holding.release();
  ASSERT_TRUE(relay.wait_count("RECV", 4));
  const auto trace = holding.traced();
  const auto at = [&](const std::string& line) {
    return std::find(trace.begin(), trace.end(), line) - trace.begin();
  };
  EXPECT_EQ(at("start 1"), 0);
  EXPECT_EQ(at("start 2"), 1);
  EXPECT_GT(at("start 3"), std::min(at("end 1"), at("end 2")));
  EXPECT_LT(at("start 3"), at("start 4"));
  ASSERT_TRUE(connected.stop());
}

// An input backend that notices two calls at once (each lasts a moment, so that an overlap
// would show).
class OverlapInput : public FakeInput {
 public:
  Result<tools::PointerPosition> mouse_move(std::int32_t x, std::int32_t y) override {
    return timed([&] { return FakeInput::mouse_move(x, y); });
  }
  Status mouse_click(int button, bool double_click) override {
    return timed([&] { return FakeInput::mouse_click(button, double_click); });
  }
  Status type_text(std::string_view text) override {
    return timed([&] { return FakeInput::type_text(text); });
  }
  std::atomic<int> most{0};

 private:
  template <typename F>
  std::invoke_result_t<F> timed(F call) {
    const int now = ++active_;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto result = call();
    --active_;
    return result;
  }
  std::atomic<int> active_{0};
};

std::string call(int id, const std::string& tool, const Json& args) {
  return dump_compact(Json{{"jsonrpc", "2.0"},
                           {"id", id},
                           {"method", "tools/call"},
                           {"params", {{"name", tool}, {"arguments", args}}}});
}

// The consent gate and the session's consent under requests served side by side: each burst is
// sent at once, and every answer is the one that handling the requests one by one, in arrival
// order, would give. Mouse and keyboard calls take turns, in arrival order.
TEST(SideBySideTest, ConsentAndGateFollowTheOrderOfArrival) {
  const std::string kNotEnabled =
      "Error: '{}' is not enabled for this session. Ask the AI to call enable_tool first.";
  const auto refused = [&](const std::string& name) {
    std::string text = kNotEnabled;
    text.replace(text.find("{}"), 2, name);
    return text;
  };
  struct Step {
    std::string tool;
    Json args;
    std::string answer;
  };
  const Json shell = {{"command", "printf ok"}};
  const std::string shell_ok = R"({"exit_code":0,"stderr":"","stdout":"ok"})";
  struct Burst {
    std::vector<Step> steps;
    std::vector<std::string> input;  // what reached the input backend, in order
  };
  const std::vector<Burst> bursts = {
      {{{"shell_exec", shell, refused("shell_exec")},
        {"enable_tool",
         {{"tool", "shell_exec"}},
         "'shell_exec' has been enabled for this session."},
        {"shell_exec", shell, shell_ok},
        {"enable_tool",
         {{"tool", "shell_exec"}},
         "'shell_exec' is already enabled for this session."},
        {"disable_tool", {{"tool", "shell_exec"}}, "'shell_exec' disabled for this session."},
        {"shell_exec", shell, refused("shell_exec")}},
       {}},
      {{{"enable_tool",
         {{"tool", "desktop_control"}},
         "'desktop_control' has been enabled for this session."},
        {"keyboard_type", {{"text", "abc"}}, "Typed 3 chars"},
        {"mouse_move", {{"x", 1}, {"y", 2}}, "Moved mouse to (1, 2)"},
        {"shell_exec", shell, refused("shell_exec")},
        {"mouse_click", Json::object(), "Clicked left"},
        {"keyboard_type", {{"text", "de"}}, "Typed 2 chars"},
        {"disable_tool",
         {{"tool", "desktop_control"}},
         "'desktop_control' disabled for this session."},
        {"mouse_move", {{"x", 3}, {"y", 4}}, refused("desktop_control")}},
       {"type abc", "move 1 2", "click 1 single", "type de"}},
      {{{"mouse_move", {{"x", 5}, {"y", 6}}, refused("desktop_control")},
        {"enable_tool",
         {{"tool", "mouse_move"}},
         "'mouse_move' has been enabled for this session."},
        {"mouse_move", {{"x", 5}, {"y", 6}}, refused("desktop_control")},
        {"enable_tool",
         {{"tool", "desktop_control"}},
         "'desktop_control' has been enabled for this session."},
        {"mouse_move", {{"x", 7}, {"y", 8}}, "Moved mouse to (7, 8)"},
        {"mouse_click", {{"button", "right"}, {"double", true}}, "Clicked right"}},
       {"move 7 8", "click 3 double"}},
  };
  for (std::size_t b = 0; b < bursts.size(); ++b) {
    SCOPED_TRACE(b);
    const Burst& burst = bursts[b];
    // Declared before the connection, which may use it until it is gone.
    OverlapInput input;
    Connected connected("concurrent=8");
    ASSERT_TRUE(connected.start_with_tools(&input, "concurrent=8"));
    FixtureRelay& relay = connected.relay();
    for (std::size_t i = 0; i < burst.steps.size(); ++i)
      relay.send_text(call(static_cast<int>(i), burst.steps[i].tool, burst.steps[i].args));
    ASSERT_TRUE(relay.wait_count("RECV", burst.steps.size()));
    std::map<int, std::string> answers;
    for (const auto& text : relay.received_texts()) {
      const Json answer = parse_json_strict(text).value();
      answers[answer["id"].get<int>()] = answer["result"]["content"][0]["text"].get<std::string>();
    }
    ASSERT_EQ(answers.size(), burst.steps.size());
    for (std::size_t i = 0; i < burst.steps.size(); ++i)
      EXPECT_EQ(answers[static_cast<int>(i)], burst.steps[i].answer) << i;
    EXPECT_EQ(input.calls(), burst.input);
    EXPECT_LE(input.most.load(), 1);
    ASSERT_TRUE(connected.stop());
  }
}

// Types one character, then waits for the stop (as a long text would still be typing).
class StoppableInput : public FakeInput {
 public:
  Status type_text_until(std::string_view text, const std::atomic<bool>& stop) override {
    for (const char c : text) {
      if (stop) {
        stopped = true;
        return make_error(tools::kTypingStoppedText);
      }
      (void)FakeInput::type_text(std::string(1, c));
      (void)eventually([&] { return stop.load(); });
    }
    return Ok{};
  }
  std::atomic<bool> stopped{false};
};

bool group_alive(pid_t group) { return ::kill(-group, 0) == 0 || errno == EPERM; }

// notifications/cancelled from a relay that offered "cancel" stops the call on the computer:
// the command's whole process group (TERM, then KILL for what ignores TERM), typing between two
// characters; the call's answer is never sent and the next request is served.
TEST(SideBySideTest, ACancelledCallStopsOnTheComputerAndIsNotAnswered) {
  TempHome home;
  struct Case {
    std::string name;
    std::string tool;
    Json args;
  };
  const std::string group_file = (home.path() / "group").string();
  const std::string marker = (home.path() / "marker").string();
  const std::string command =
      "echo $$ > " + group_file + ".tmp; mv " + group_file + ".tmp " + group_file + "; sleep 60 & ";
  for (const Case& c :
       {Case{"shell", "shell_exec", {{"command", command + "sleep 60; touch " + marker}}},
        Case{"shell ignoring TERM",
             "shell_exec",
             {{"command",
               "trap '' TERM; " + command + "while :; do sleep 0.05; done; touch " + marker}}},
        Case{"typing", "keyboard_type", {{"text", "abcdef"}}}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(group_file);
    StoppableInput input;
    Connected connected("cancel, concurrent=8");
    ASSERT_TRUE(connected.start_with_tools(&input, "cancel, concurrent=8"));
    FixtureRelay& relay = connected.relay();
    const std::string auth = c.tool == "shell_exec" ? "shell_exec" : "desktop_control";
    relay.send_text(call(1, "enable_tool", {{"tool", auth}}));
    ASSERT_TRUE(relay.wait_count("RECV", 1));
    relay.send_text(call(2, c.tool, c.args));
    pid_t group = 0;
    if (c.tool == "shell_exec") {
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(group_file); }));
      group = static_cast<pid_t>(std::stol(read_file_bytes(group_file)));
      ASSERT_TRUE(group_alive(group));
    } else {
      ASSERT_TRUE(eventually([&] { return !input.calls().empty(); }));
    }
    relay.send_text(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
    if (c.tool == "shell_exec") {
      ASSERT_TRUE(eventually([&] { return !group_alive(group); }));
    } else {
      ASSERT_TRUE(eventually([&] { return input.stopped.load(); }));
      EXPECT_THAT(input.calls(), ElementsAre("type a"));
    }
    relay.send_text(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
    ASSERT_TRUE(relay.wait_count("RECV", 2));
    const auto texts = relay.received_texts();
    EXPECT_THAT(parse_json_strict(texts[1]).value()["id"], 3);
    EXPECT_FALSE(std::filesystem::exists(marker));
    ASSERT_TRUE(connected.stop());
  }
}

}  // namespace
}  // namespace corvane::testing
