#include "app/core.h"

namespace corvane::app {

struct Core::Impl {};
Core::Core(AppHandle&, CoreOptions) : impl_(std::make_unique<Impl>()) {}
Core::~Core() = default;
void Core::start() {}
void Core::call(std::string_view command, const Json&, Reply reply) {
  if (command == "get_config") {
    reply(std::string("null"));
    return;
  }
  reply(make_error("unknown command: " + std::string(command)));
}

}  // namespace corvane::app
