#pragma once

#include <memory>
#include <string>

#include "tools/input_backend.h"
#include "tools/screen_backend.h"

namespace corvane::tools {

// The capture backend for this desktop. When GDK runs on Wayland: the screenshot portal, where
// a running portal offers the screenshot interface, for pictures with the compositor's outputs
// for the displays (falling back to wlroots screencopy when the portal refuses the call as not
// offered), else wlroots screencopy, else the portal with Xwayland's displays; X11 otherwise.
// Never null; a backend that cannot reach a display answers each call with its error. `chosen`,
// when given, receives a short description of the choice for the user.
std::unique_ptr<ScreenBackend> make_screen_backend(bool wayland, std::string* chosen = nullptr);

// The input backend for this desktop. When GDK runs on Wayland: wlroots virtual pointer and
// keyboard where the compositor offers them, else the RemoteDesktop portal where the desktop
// serves it; otherwise libxdo on the X display named by the environment (Xwayland windows only,
// on Wayland).
std::unique_ptr<InputBackend> make_input_backend(bool wayland, std::string* chosen = nullptr);

// The line written to standard error at start that names both choices.
std::string backends_line(const std::string& screen, const std::string& input);

}  // namespace corvane::tools
