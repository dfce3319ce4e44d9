#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::tools {

// Standard base64 (A-Z a-z 0-9 + /, "=" padding, no line breaks) appended to prefix.
std::string base64_encode(std::span<const std::uint8_t> bytes, std::string_view prefix = {});

}  // namespace corvane::tools
