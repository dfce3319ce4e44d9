#include "tools/files.h"

namespace corvane::tools {

std::filesystem::path expand_path(std::string_view text) { return std::filesystem::path(text); }
boost::asio::awaitable<ToolOutcome> read_file(const Json&, const ToolContext&) {
  co_return ToolOutcome::failure("not implemented");
}
boost::asio::awaitable<ToolOutcome> write_file(const Json&, const ToolContext&) {
  co_return ToolOutcome::failure("not implemented");
}

}  // namespace corvane::tools
