#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/transport.h"
#include "config/app_config.h"
#include "config/relay_host.h"

namespace corvane::config {

// The relay's answer to a registration.
struct RegisterResponse {
  std::string username;
  std::string token;
  std::string plan;
};

// Strict: one object holding the three strings (other keys ignored); a missing or repeated key,
// a value that is not a string or trailing text is an error.
Result<RegisterResponse> parse_register_response(std::string_view text);

// A random version 4 UUID in lower-case canonical form.
std::string make_device_id();

// {"deviceId":"<id>"}
std::string registration_body(std::string_view device_id);

struct RegistrationOptions {
  std::shared_ptr<Transport> transport;
  std::string relay_host = std::string(config::relay_host());
  // Bounds the whole exchange, so that a relay that never answers cannot keep the page waiting
  // for ever.
  std::chrono::milliseconds time_limit{30000};
};

// "the relay did not answer within 30 seconds" (seconds when whole, else milliseconds).
std::string time_limit_error(std::chrono::milliseconds limit);

// A Retry-After value in seconds ("60"), or nullopt for anything else (a date, garbage, more
// than a day).
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

// Registers this computer: POST of a new device identifier to /auth/register and a fresh
// AppConfig built from the answer. Changes no state and writes no file.
boost::asio::awaitable<Result<AppConfig>> register_new_device(RegistrationOptions options);

}  // namespace corvane::config
