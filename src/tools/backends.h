#pragma once

#include <memory>

#include "tools/input_backend.h"
#include "tools/screen_backend.h"

namespace corvane::tools {

// The capture backend for this desktop: the screenshot portal when GDK runs on Wayland and the
// portal is on the session bus, else X11. Never null; a backend that cannot reach a display
// answers each call with its error.
std::unique_ptr<ScreenBackend> make_screen_backend(bool wayland);

// libxdo on the X display named by the environment.
std::unique_ptr<InputBackend> make_input_backend();

}  // namespace corvane::tools
