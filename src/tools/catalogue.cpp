#include "tools/catalogue.h"

namespace corvane::tools {

Json tool_list(const config::AppConfig&) { return Json::array(); }

}  // namespace corvane::tools
