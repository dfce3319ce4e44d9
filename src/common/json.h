#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane {

// Free-form JSON values. Objects are std::map, so members are written in ascending key order.
using Json = nlohmann::json;

// Deepest nesting of arrays and objects that parse_json_strict accepts. Whatever walks a parsed
// tree (copying, dumping, comparing) recurses on it, so outside text never gets deeper than this.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The one reader for text that comes from outside (configuration file, relay frames, relay
// answers): exactly one JSON value followed by nothing but white space, valid UTF-8, no object
// that repeats a key, and no nesting deeper than kMaxJsonDepth. Never throws.
Result<Json> parse_json_strict(std::string_view text);

// Compact JSON text: no white space, non-ASCII written as is. Never throws; invalid UTF-8 in a
// string is written as U+FFFD.
std::string dump_compact(const Json& value);

// Two-space indented JSON text without a trailing newline.
std::string dump_pretty(const Json& value);

// A JSON string literal (with its quotes) for text, escaped as dump_compact does.
std::string quote_json(std::string_view text);

// Appends quote_json(text) to out without an intermediate string; the writer for large tool
// texts (clean runs are copied whole).
void append_quoted_json(std::string& out, std::string_view text);

}  // namespace corvane
