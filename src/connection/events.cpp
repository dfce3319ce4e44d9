#include "connection/events.h"

#include "common/timestamp.h"

namespace corvane::connection {

Json tool_called_payload(std::string_view tool, std::string_view summary, bool ok,
                         std::string_view error, std::chrono::system_clock::time_point time) {
  Json payload = Json::object();
  payload["tool"] = std::string(tool);
  payload["summary"] = std::string(summary);
  payload["ok"] = ok;
  if (!ok) payload["error"] = std::string(error);
  payload["ts"] = format_timestamp(time);
  return payload;
}

}  // namespace corvane::connection
