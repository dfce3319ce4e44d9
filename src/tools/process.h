#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace corvane::tools {

// Starts argv[0] (searched on PATH) detached from us: descriptors 0-2 only, an empty signal
// mask and default signal dispositions. The child is reaped by its own pid on a background
// thread, never through waitpid(-1). Used by the page's open_url.
Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace corvane::tools
