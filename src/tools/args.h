#pragma once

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

}  // namespace corvane::tools
