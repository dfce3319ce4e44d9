#pragma once

#include <filesystem>
#include <optional>

namespace corvane {

// The user's home directory (HOME, else the password database), or nullopt when neither
// gives one. Safe from any thread as long as nothing changes the environment.
std::optional<std::filesystem::path> home_directory();

}  // namespace corvane
