#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <future>

#include <regex>
#include <set>

#include "app/commands.h"
#include "config/config_store.h"
#include "config/registration.h"
#include "connection/tls_transport.h"
#include "support/loop_test_support.h"
#include "support/temp_home.h"
#include "support/test_certs.h"

namespace corvane::testing {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_cert_dir();
    ASSERT_TRUE(relay_.ok());
    transport_ = connection::make_tls_transport();
    env_.executor = runtime_.executor();
    env_.deps.transport = transport_;
    env_.deps.sleeper = std::make_shared<FakeSleeper>(0);
    env_.deps.handler = echo_handler();
    env_.deps.relay_host = relay_.host();
    env_.deps.log = log_.sink();
  }

  void TearDown() override { stop_connection(); }

  config::RegistrationOptions options(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    config::RegistrationOptions o;
    o.transport = transport_;
    o.relay_host = relay_.host();
    o.time_limit = limit;
    return o;
  }

  Result<config::AppConfig> register_device(config::RegistrationOptions o) {
    std::promise<Result<config::AppConfig>> promise;
    auto future = promise.get_future();
    asio::co_spawn(
        runtime_.executor(),
        [&]() -> asio::awaitable<void> {
          promise.set_value(co_await app::register_device(handle_, state_, env_, std::move(o)));
        },
        asio::detached);
    return future.get();
  }

  void stop_connection() {
    const std::lock_guard lock(state_.stop_mutex);
    state_.stop_tx.reset();
  }

  TempHome home_;
  FixtureRelay relay_;
  RecordingAppHandle handle_;
  LogRecorder log_;
  app::AppState state_;
  std::shared_ptr<Transport> transport_;
  app::ConnectionEnv env_;
  app::Runtime runtime_;
};

TEST_F(RegistrationTest, SendsOnlyTheDeviceIdAndStoresSavesAndConnects) {
  auto registered = register_device(options());
  ASSERT_TRUE(registered.ok()) << registered.error();
  const auto regs = relay_.registrations();
  ASSERT_EQ(regs.size(), 1U);
  EXPECT_EQ(regs[0].method, "POST");
  EXPECT_EQ(regs[0].target, "/auth/register");
  EXPECT_EQ(regs[0].body, "{\"deviceId\":\"" + registered->device_id + "\"}");
  EXPECT_TRUE(std::regex_match(registered->device_id, kUuidV4)) << registered->device_id;
  std::set<std::string> names;
  for (const auto& [name, value] : regs[0].headers) {
    names.insert(lower(name));
    if (lower(name) == "content-type") {
      EXPECT_EQ(value, "application/json");
    } else if (lower(name) == "host") {
      EXPECT_EQ(value, relay_.host());
    } else if (lower(name) == "content-length") {
      EXPECT_EQ(value, std::to_string(regs[0].body.size()));
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "content-type", "content-length"}));

  EXPECT_EQ(registered->username, "testuser");
  EXPECT_EQ(registered->token, "tok+/=en");
  EXPECT_EQ(registered->plan, "free");
  EXPECT_TRUE(registered->tool_auth_modes.empty());
  EXPECT_TRUE(registered->enabled_tools.empty());
  EXPECT_EQ(app::get_config(state_), config::to_json_compact(*registered));
  auto loaded = config::load_config();
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, *registered);

  // The connection starts at once with the new token.
  ASSERT_TRUE(relay_.wait_count("CONNECTED /ws?token=tok%2B%2F%3Den", 1));
  stop_connection();
  ASSERT_TRUE(eventually([&] { return *env_.running == 0; }));
}

TEST_F(RegistrationTest, EveryRegistrationMakesANewDeviceId) {
  auto first = register_device(options());
  auto second = register_device(options());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->device_id, second->device_id);
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 1));
  stop_connection();
  ASSERT_TRUE(eventually([&] { return *env_.running == 0; }));
}

struct Refusal {
  const char* name;
  int status;
  std::string body;
  std::string error_prefix;
  std::string retry_after = {};
};

// Keeps test names readable: gtest would otherwise print the struct's bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class RegistrationRefusalTest : public RegistrationTest,
                                public ::testing::WithParamInterface<Refusal> {};

TEST_P(RegistrationRefusalTest, FailsWithoutWritingOrChangingAnything) {
  const Refusal& c = GetParam();
  relay_.set_register_answer(c.status, c.body, c.retry_after);
  auto registered = register_device(options());
  ASSERT_FALSE(registered.ok());
  EXPECT_THAT(registered.error(), StartsWith(c.error_prefix));
  EXPECT_EQ(app::get_config(state_), "null");
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".corvane"));
  const std::lock_guard lock(state_.stop_mutex);
  EXPECT_FALSE(state_.stop_tx.has_value());
}

const std::string kDecode = "the relay's answer could not be decoded: ";

INSTANTIATE_TEST_SUITE_P(
    Answers, RegistrationRefusalTest,
    ::testing::Values(
        Refusal{"Conflict", 409, R"({"username":"u","token":"t","plan":"p"})",
                "the relay refused the registration: 409 Conflict"},
        Refusal{"ServerError", 503, "",
                "the relay refused the registration: 503 Service Unavailable"},
        // The wait a rate limit asks for is part of the text, for the window to tell.
        Refusal{"RateLimited", 429, "",
                "the relay refused the registration: 429 Too Many "
                "Requests (try again in 60 s)",
                "60"},
        Refusal{"MissingPlan", 200, R"({"username":"u","token":"t"})",
                kDecode + "missing field \"plan\""},
        Refusal{"RepeatedKey", 200, R"({"username":"u","token":"t","plan":"p","token":"x"})",
                kDecode},
        Refusal{"NumberValue", 200, R"({"username":"u","token":5,"plan":"p"})",
                kDecode + "field \"token\" is not a string"},
        Refusal{"TrailingText", 200, R"({"username":"u","token":"t","plan":"p"} x)", kDecode},
        Refusal{"NotAnObject", 200, R"(["u","t","p"])", kDecode + "expected a JSON object"},
        Refusal{"Empty", 200, "", kDecode}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistrationTest, ExtraKeysAreAcceptedAndStoredNowhere) {
  relay_.set_register_answer(
      200, R"({"username":"u","token":"tokentoken","plan":"pro","extra":{"a":1}})");
  auto registered = register_device(options());
  ASSERT_TRUE(registered.ok()) << registered.error();
  EXPECT_EQ(registered->plan, "pro");
  const std::string stored = read_file_bytes(home_.path() / ".corvane" / "app-config.json");
  EXPECT_EQ(stored.find("extra"), std::string::npos);
  EXPECT_EQ(app::get_config(state_).find("extra"), std::string::npos);
  ASSERT_TRUE(relay_.wait_count("CONNECTED /ws?token=tokentoken", 1));
  stop_connection();
  ASSERT_TRUE(eventually([&] { return *env_.running == 0; }));
}

// Checked before the relay is asked: a device registered there whose token cannot be kept here
// would be lost, and the page would tell the user to check the network.
TEST_F(RegistrationTest, UnwritableConfigurationIsRefusedBeforeTheRelayIsAsked) {
  // A regular file where the directory belongs (root ignores permission bits).
  write_file_bytes(home_.path() / ".corvane", "not a directory");
  auto registered = register_device(options());
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error(), "Corvane cannot save its settings: failed to write " +
                                    (home_.path() / ".corvane" / "app-config.json").string() +
                                    ": Not a directory (os error 20)");
  EXPECT_EQ(relay_.count("REGISTER"), 0U);
  EXPECT_EQ(app::get_config(state_), "null");
  {
    const std::lock_guard lock(state_.stop_mutex);
    EXPECT_FALSE(state_.stop_tx.has_value());
  }
  EXPECT_EQ(*env_.running, 0);
  EXPECT_EQ(read_file_bytes(home_.path() / ".corvane"), "not a directory");

  // A folder where the file belongs.
  std::filesystem::remove(home_.path() / ".corvane");
  std::filesystem::create_directories(home_.path() / ".corvane" / "app-config.json");
  registered = register_device(options());
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error(), "Corvane cannot save its settings: " +
                                    (home_.path() / ".corvane" / "app-config.json").string() +
                                    " is a folder, not a regular file");
  EXPECT_EQ(relay_.count("REGISTER"), 0U);
}

TEST_F(RegistrationTest, SilentRelayEndsWithTheTimeLimitError) {
  relay_.set_register_silent(true);
  auto registered = register_device(options(std::chrono::milliseconds(300)));
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error(), "the relay did not answer within 300 ms");
  EXPECT_EQ(relay_.count("REGISTER"), 1U);
  EXPECT_EQ(app::get_config(state_), "null");
}

TEST_F(RegistrationTest, UnreachableRelayIsARequestFailure) {
  auto o = options();
  // The relay's own address with a port nothing listens on.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  o.relay_host = "127.0.0.1:" + std::to_string(port);
  auto registered = register_device(o);
  ASSERT_FALSE(registered.ok());
  EXPECT_THAT(registered.error(), StartsWith("registration request failed: connect: "));
}

TEST(RegistrationText, RetryAfterIsReadAsWholeSecondsOfAtMostADay) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"60", 60},
      {"0", 0},
      {"86400", 86400},
      {"86401", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {" 60", std::nullopt},
      {"999999", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
  };
  for (const auto& [value, seconds] : cases) {
    EXPECT_EQ(config::retry_after_seconds(value), seconds) << value;
  }
}

TEST(RegistrationText, TimeLimitWording) {
  EXPECT_EQ(config::time_limit_error(std::chrono::seconds(30)),
            "the relay did not answer within 30 seconds");
  EXPECT_EQ(config::time_limit_error(std::chrono::milliseconds(1500)),
            "the relay did not answer within 1500 ms");
}

TEST(RegistrationText, BodyAndDeviceId) {
  const std::string id = config::make_device_id();
  EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
  EXPECT_EQ(config::registration_body(id), "{\"deviceId\":\"" + id + "\"}");
}

}  // namespace
}  // namespace corvane::testing
