#include "shell/environment_defaults.h"

#include <cstdlib>

namespace corvane::shell {

EnvironmentDefaults::EnvironmentDefaults(std::vector<Entry> defaults) {
  for (auto& [name, value] : defaults) {
    if (std::getenv(name.c_str()) != nullptr) continue;
    if (::setenv(name.c_str(), value.c_str(), 0) == 0) set_.push_back(std::move(name));
  }
}

EnvironmentDefaults::~EnvironmentDefaults() { restore(); }

void EnvironmentDefaults::restore() {
  for (const auto& name : set_) ::unsetenv(name.c_str());
  set_.clear();
}

}  // namespace corvane::shell
