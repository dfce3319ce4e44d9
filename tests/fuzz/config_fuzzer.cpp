// Reads arbitrary bytes as a configuration file; a valid one must survive a write and re-read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.h"
#include "config/app_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!corvane::is_valid_utf8(text)) return 0;
  auto config = corvane::config::parse_config(text);
  if (!config) return 0;
  for (const auto& written :
       {corvane::config::to_json_pretty(*config), corvane::config::to_json_compact(*config)}) {
    auto again = corvane::config::parse_config(written);
    if (!again || !(*again == *config)) std::abort();
  }
  return 0;
}
