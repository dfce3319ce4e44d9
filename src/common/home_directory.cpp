#include "common/home_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace corvane {

std::optional<std::filesystem::path> home_directory() {
  // The platform's home directory, not a setting of ours. getenv is safe here: the program
  // changes its environment only on the main thread before other threads start.
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home);
  passwd entry{};
  passwd* result = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

}  // namespace corvane
