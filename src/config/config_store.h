#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "common/result.h"
#include "config/app_config.h"

namespace corvane::config {

// The user's home directory (HOME, else the password database), or nullopt when neither
// gives one.
std::optional<std::filesystem::path> home_directory();

// <home>/.corvane/app-config.json, or ./.corvane/app-config.json without a home directory.
std::filesystem::path config_path();

// nullopt: no file (or it cannot be examined). Error: the file exists but is not a valid
// configuration. Never modifies the file.
Result<std::optional<AppConfig>> load_config();

// Writes the configuration atomically with owner-only permissions: a 0600 temporary file in
// the same directory, fsync, rename over the old file, fsync of the directory. A symbolic link
// at the configuration path is saved through to its target. Saves are serialised by one lock;
// callers that hold AppState's config lock take it second. Safe from any thread.
Status save_config(const AppConfig& config);

// Test seam: the write(2) used by save_config, so a full disk can be simulated.
using WriteFunction = std::function<long(int fd, const void* data, std::size_t size)>;
void set_write_function_for_testing(WriteFunction write);

}  // namespace corvane::config
