#pragma once

#include <memory>

#include "tools/input_backend.h"
#include "tools/screen_backend.h"

namespace corvane::tools {

// The capture backend for this desktop. When GDK runs on Wayland: the screenshot portal for
// pictures with the compositor's outputs for the displays, else wlroots screencopy, else the
// portal with Xwayland's displays; X11 otherwise. Never null; a backend that cannot reach a
// display answers each call with its error.
std::unique_ptr<ScreenBackend> make_screen_backend(bool wayland);

// The input backend for this desktop. When GDK runs on Wayland: wlroots virtual pointer and
// keyboard where the compositor offers them, else the RemoteDesktop portal where the desktop
// serves it; otherwise libxdo on the X display named by the environment (Xwayland windows only,
// on Wayland).
std::unique_ptr<InputBackend> make_input_backend(bool wayland);

}  // namespace corvane::tools
