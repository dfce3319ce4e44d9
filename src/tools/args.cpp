#include "tools/args.h"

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

}  // namespace corvane::tools
