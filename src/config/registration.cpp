#include "config/registration.h"

#include <uuid/uuid.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "common/json.h"
#include "common/transport.h"
#include "common/use_nothrow.h"

namespace corvane::config {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Result<RegisterResponse> parse_register_response(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return make_error(parsed.error());
  const Json& value = parsed.value();
  if (!value.is_object()) return make_error("expected a JSON object");
  RegisterResponse response;
  const std::pair<const char*, std::string*> fields[] = {
      {"username", &response.username}, {"token", &response.token}, {"plan", &response.plan}};
  for (const auto& [key, out] : fields) {
    const auto it = value.find(key);
    if (it == value.end()) return make_error(std::string("missing field \"") + key + "\"");
    if (!it->is_string()) return make_error(std::string("field \"") + key + "\" is not a string");
    *out = it->get<std::string>();
  }
  return response;
}

std::string make_device_id() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

std::string registration_body(std::string_view device_id) {
  return "{\"deviceId\":" + quote_json(device_id) + "}";
}

std::string time_limit_error(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  const std::string amount =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
  return "the relay did not answer within " + amount;
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  // A delay in whole seconds; the HTTP-date form is not used by the relay and is left out.
  // More than a day is not a wait worth telling anyone.
  constexpr std::uint64_t kLongest = 86400;
  if (value.empty() || value.size() > 5) return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (seconds > kLongest) return std::nullopt;
  return seconds;
}

namespace {

asio::awaitable<void> wait_for(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [ec] = co_await timer.async_wait(use_nothrow);
  (void)ec;
}

asio::awaitable<Result<AppConfig>> exchange(RegistrationOptions options) {
  AppConfig config;
  config.device_id = make_device_id();
  auto outcome =
      co_await (options.transport->post(registration_url(options.relay_host),
                                        registration_body(config.device_id), "application/json") ||
                wait_for(options.time_limit));
  if (outcome.index() == 1) co_return make_error(time_limit_error(options.time_limit));
  auto& response = std::get<0>(outcome);
  if (!response) co_return make_error("registration request failed: " + response.error());
  if (response->status >= 400) {
    std::string text = "the relay refused the registration: " + std::to_string(response->status);
    if (!response->reason.empty()) text += " " + response->reason;
    if (auto wait = retry_after_seconds(response->retry_after)) {
      text += " (try again in " + std::to_string(*wait) + " s)";
    }
    co_return make_error(std::move(text));
  }
  auto answer = parse_register_response(response->body);
  if (!answer) co_return make_error("the relay's answer could not be decoded: " + answer.error());
  config.username = std::move(answer->username);
  config.token = std::move(answer->token);
  config.plan = std::move(answer->plan);
  co_return config;
}

}  // namespace

asio::awaitable<Result<AppConfig>> register_new_device(RegistrationOptions options) {
  // The exchange and its timer race each other; on a strand, the loser's cancellation can never
  // run at the same time as the winner's completion.
  std::optional<Result<AppConfig>> outcome;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(
      strand, [&]() -> asio::awaitable<void> { outcome = co_await exchange(std::move(options)); },
      asio::use_awaitable);
  co_return std::move(*outcome);
}

}  // namespace corvane::config
