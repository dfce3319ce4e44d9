#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "relay/storage/device_registry.h"

namespace corvane::relay {

// The device's stored tool list, waited for: a registry reads it on a thread of its own. A
// registry that never answers fails the test after a few seconds instead of hanging it.
inline std::optional<std::string> stored_tools(DeviceRegistry& registry,
                                               std::string_view username) {
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto got = answer->get_future();
  registry.last_tools(
      username, [answer](std::optional<std::string> list) { answer->set_value(std::move(list)); });
  if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return std::string("(no answer)");
  }
  return got.get();
}

}  // namespace corvane::relay
