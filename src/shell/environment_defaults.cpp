#include "shell/environment_defaults.h"

#include <cstdlib>

namespace corvane::shell {

// The class's contract keeps every other thread away from the environment meanwhile.
EnvironmentDefaults::EnvironmentDefaults(const std::vector<Entry>& defaults) {
  for (const auto& [name, value] : defaults) {
    if (std::getenv(name.c_str()) != nullptr) continue;   // NOLINT(concurrency-mt-unsafe)
    if (::setenv(name.c_str(), value.c_str(), 0) == 0) {  // NOLINT(concurrency-mt-unsafe)
      set_.push_back(name);
    }
  }
}

EnvironmentDefaults::~EnvironmentDefaults() { restore(); }

void EnvironmentDefaults::restore() {
  for (const auto& name : set_) ::unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  set_.clear();
}

}  // namespace corvane::shell
