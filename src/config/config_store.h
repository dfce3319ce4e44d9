#pragma once

#include <filesystem>
#include <optional>

#include "common/private_file.h"
#include "common/result.h"
#include "config/app_config.h"

namespace corvane::config {

// <home>/.corvane/app-config.json, or ./.corvane/app-config.json without a home directory.
std::filesystem::path config_path();

// nullopt: no file (or it cannot be examined). Error: the file exists but is not a valid
// configuration. Never modifies the file.
Result<std::optional<AppConfig>> load_config();

// Writes the configuration with write_private_file (atomic, owner-only, through a symbolic
// link at the configuration path). Saves are serialised by one lock; callers that hold
// AppState's config lock take it second. Safe from any thread.
Status save_config(const AppConfig& config);

// The write(2) seam of write_private_file, which save_config writes through.
using corvane::set_write_function_for_testing;
using corvane::WriteFunction;

}  // namespace corvane::config
