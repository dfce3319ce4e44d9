#include "shell/environment_defaults.h"

#include <cstdlib>

namespace corvane::shell {

// getenv, setenv and unsetenv race only with another thread reading the environment; the
// contract (see the header) keeps every call on the main thread before any other thread starts
// or after they are done.
EnvironmentDefaults::EnvironmentDefaults(const std::vector<Entry>& defaults) {
  for (const auto& [name, value] : defaults) {
    if (std::getenv(name.c_str()) != nullptr) continue;  // NOLINT(concurrency-mt-unsafe)
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    if (::setenv(name.c_str(), value.c_str(), 0) == 0) set_.push_back(name);
  }
}

EnvironmentDefaults::~EnvironmentDefaults() { restore(); }

void EnvironmentDefaults::restore() {
  for (const auto& name : set_) ::unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  set_.clear();
}

}  // namespace corvane::shell
