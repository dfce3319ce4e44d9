#include "tools/process.h"

namespace corvane::tools {

Status spawn_detached(const std::vector<std::string>&) { return make_error("not implemented"); }

}  // namespace corvane::tools
