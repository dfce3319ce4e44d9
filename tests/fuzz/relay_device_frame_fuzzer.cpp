// A device's frame through the relay's answer scanner and the id splice that makes it the
// client's response: an accepted frame is JSON, and the spliced response carries the client's id
// and the device's result byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "relay/mcp/json_scan.h"

using namespace corvane;
using namespace corvane::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto answer = scan_device_answer(frame);
  if (!answer) return 0;
  if (!Json::accept(frame)) std::abort();
  if (std::to_string(answer->relay_id) != answer->id.of(frame)) std::abort();

  const std::string client_id = R"("client \u00e9 id")";
  std::string response(frame);
  response.replace(answer->id.begin, answer->id.end - answer->id.begin, client_id);
  auto again = scan_message(response);
  if (!again || !again->id || again->id->of(response) != client_id) std::abort();
  if (answer->result.has_value() != again->result.has_value()) std::abort();
  if (answer->result && answer->result->of(frame) != again->result->of(response)) std::abort();
  return 0;
}
