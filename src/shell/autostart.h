#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane::shell {

// The start-at-login facility: an XDG autostart entry named after the application identifier,
// $XDG_CONFIG_HOME/autostart/<app id>.desktop ($HOME/.config without XDG_CONFIG_HOME). The
// program offers these functions but never calls enable_autostart by itself.

std::filesystem::path autostart_entry_path();

// The entry's text for a launcher command (the executable's path, quoted as the desktop entry
// format requires).
std::string autostart_entry_text(std::string_view executable);

// Writes the entry (creating the folder), replacing an existing one.
Status enable_autostart(std::string_view executable);
// Removes the entry; no entry is not an error.
Status disable_autostart();
bool autostart_enabled();

}  // namespace corvane::shell
