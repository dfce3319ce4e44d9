#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace corvane::tools {

// Member key of args; JSON null when args is not an object or has no such member. The returned
// reference stays valid as long as args does.
const Json& arg_member(const Json& args, std::string_view key);

// The member as a string, or the error "missing '{key}'" when it is absent or not a string.
// The returned view points into args.
Result<std::string_view> required_string(const Json& args, std::string_view key);

// A JSON number as a signed 32-bit integer: a fraction dropped toward zero, values beyond the
// range saturated to its ends, not-a-number as 0. nullopt when value is not a number.
std::optional<std::int32_t> int32_argument(const Json& value);

}  // namespace corvane::tools
