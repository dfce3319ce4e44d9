#pragma once

#include <cstddef>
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

// The largest configuration file that is read.
inline constexpr std::size_t kConfigFileLimit = std::size_t{1} << 20;

// nullopt: no file (nothing at the path, or a dangling link). Error: something is there but it
// is not a readable regular file of at most 1 MiB holding a valid configuration. Never blocks
// (the file is opened non-blocking and checked with fstat) and never throws. Never changes the
// content; the user's own file and folder are narrowed to owner-only permissions.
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
