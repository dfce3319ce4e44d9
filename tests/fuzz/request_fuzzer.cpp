// Decodes arbitrary frame text as a JSON-RPC request; a decoded request must answer in
// well-formed JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "connection/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = corvane::connection::decode_request(text);
  if (!request) return 0;
  const auto response =
      corvane::connection::ok_response(request->id, request->params.value_or(nullptr));
  if (!corvane::parse_json_strict(response)) std::abort();
  return 0;
}
