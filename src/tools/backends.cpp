#include "tools/backends.h"

#include "tools/portal_capture.h"
#include "tools/x11_capture.h"
#include "tools/xdo_input.h"

namespace corvane::tools {

std::unique_ptr<ScreenBackend> make_screen_backend(bool wayland) {
  if (wayland && screenshot_portal_available({})) return std::make_unique<PortalScreenBackend>();
  return std::make_unique<X11ScreenBackend>();
}

std::unique_ptr<InputBackend> make_input_backend() { return std::make_unique<XdoInputBackend>(); }

}  // namespace corvane::tools
