#include "app/events.h"

namespace corvane::app {

std::string format_timestamp(std::chrono::system_clock::time_point) { return {}; }
Json tool_called_payload(std::string_view, std::string_view, bool, std::string_view,
                         std::chrono::system_clock::time_point) {
  return Json::object();
}

}  // namespace corvane::app
