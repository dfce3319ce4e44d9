// Reads arbitrary bytes as the relay's registration answer; an accepted answer must hold the
// three strings exactly as a second strict reading of them gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "config/registration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = corvane::config::parse_register_response(text);
  if (!answer) return 0;
  const std::string again = "{\"username\":" + corvane::quote_json(answer->username) +
                            ",\"token\":" + corvane::quote_json(answer->token) +
                            ",\"plan\":" + corvane::quote_json(answer->plan) + "}";
  auto reread = corvane::config::parse_register_response(again);
  if (!reread || reread->username != answer->username || reread->token != answer->token ||
      reread->plan != answer->plan) {
    std::abort();
  }
  return 0;
}
