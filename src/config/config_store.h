#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "common/private_file.h"
#include "common/result.h"
#include "config/app_config.h"

namespace corvane::config {

// <home>/.corvane/app-config.json, or ./.corvane/app-config.json without a home directory.
std::filesystem::path config_path();

// The largest configuration file that is read.
inline constexpr std::size_t kConfigFileLimit = std::size_t{1} << 20;

// nullopt: no file (nothing at the path, or a dangling link). Error: something is there but it
// is not a readable regular file of this user of at most 1 MiB holding a valid configuration;
// the text names the file and says what is wrong with it (never any of its content). Never blocks
// (the file is opened non-blocking and checked with fstat) and never throws. Never changes the
// content; the user's own file and folder are narrowed to owner-only permissions.
Result<std::optional<AppConfig>> load_config();

// Whether save_config could write the file now: its folder exists or can be made, a file can
// be created there, and nothing but a regular file (or a link to one) is at the path. Leaves
// the folders it made and nothing else. Error: "Corvane cannot save its settings: " and why.
Status check_config_writable();

// Writes the configuration with write_private_file (atomic, owner-only, through a symbolic
// link at the configuration path). Saves are serialised by one lock; callers that hold
// AppState's config lock take it second. Safe from any thread.
Status save_config(const AppConfig& config);

// The write(2) seam of write_private_file, which save_config writes through.
using corvane::set_write_function_for_testing;
using corvane::WriteFunction;

}  // namespace corvane::config
