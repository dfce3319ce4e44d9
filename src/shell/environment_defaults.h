#pragma once

#include <string>
#include <utility>
#include <vector>

namespace corvane::shell {

// Environment variables the process sets for the libraries it starts (GDK, WebKit) and takes
// back before anything else may inherit them. A variable the user has already set, even to an
// empty value, is left exactly as it is: their choice wins, and restore() never touches it.
//
// Contract: construct and restore on the main thread, while no other thread reads the
// environment (setenv and unsetenv are not safe against a concurrent getenv).
class EnvironmentDefaults {
 public:
  using Entry = std::pair<std::string, std::string>;  // name, value

  explicit EnvironmentDefaults(const std::vector<Entry>& defaults);
  ~EnvironmentDefaults();
  EnvironmentDefaults(const EnvironmentDefaults&) = delete;
  EnvironmentDefaults& operator=(const EnvironmentDefaults&) = delete;

  // Unsets every variable this object set; later calls do nothing.
  void restore();

 private:
  std::vector<std::string> set_;  // the names this object set
};

}  // namespace corvane::shell
