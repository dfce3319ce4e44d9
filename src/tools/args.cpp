#include "tools/args.h"

#include <cmath>
#include <limits>

namespace corvane::tools {

const Json& arg_member(const Json& args, std::string_view key) {
  static const Json null_value = nullptr;
  if (!args.is_object()) return null_value;
  const auto it = args.find(key);
  return it == args.end() ? null_value : *it;
}

Result<std::string_view> required_string(const Json& args, std::string_view key) {
  const Json& value = arg_member(args, key);
  if (!value.is_string()) return make_error("missing '" + std::string(key) + "'");
  return std::string_view(value.get_ref<const std::string&>());
}

std::optional<std::int32_t> int32_argument(const Json& value) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < kMin) return kMin;
    if (v > kMax) return kMax;
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(kMin)) return kMin;
    if (v >= static_cast<double>(kMax)) return kMax;
    return static_cast<std::int32_t>(v);
  }
  return std::nullopt;
}

}  // namespace corvane::tools
