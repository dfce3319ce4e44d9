#include "tools/backends.h"

#include "tools/portal_capture.h"
#include "tools/portal_input.h"
#include "tools/wayland_capture.h"
#include "tools/wayland_client.h"
#include "tools/wayland_input.h"
#include "tools/x11_backend.h"
#include "tools/xdo_input.h"

namespace corvane::tools {
namespace {

// One desktop space for the program: the screen and input backends must agree on where each
// output sits.
const std::shared_ptr<OutputPlaces>& program_places() {
  static const auto places = std::make_shared<OutputPlaces>();
  return places;
}

}  // namespace

std::unique_ptr<ScreenBackend> make_screen_backend(bool wayland) {
  if (!wayland) return std::make_unique<X11ScreenBackend>();
  const WaylandFeatures compositor = probe_wayland({});
  const bool portal = screenshot_portal_available({});
  if (compositor.connected && portal) {
    return std::make_unique<WaylandPortalScreenBackend>(std::string(), program_places());
  }
  if (compositor.screencopy) {
    return std::make_unique<WlrScreenBackend>(std::string(), std::chrono::seconds(5),
                                              program_places());
  }
  if (portal) return std::make_unique<PortalScreenBackend>();
  return std::make_unique<X11ScreenBackend>();
}

std::unique_ptr<InputBackend> make_input_backend(bool wayland) {
  if (wayland) {
    if (probe_wayland({}).virtual_input) {
      return std::make_unique<WlrInputBackend>(std::string(), program_places());
    }
    if (remote_desktop_portal_available({})) {
      // The user's answer to the permission dialog is awaited as long as a screenshot's.
      return std::make_unique<PortalInputBackend>(
          std::string(), std::chrono::seconds(60),
          [] {
            const WaylandConnection compositor({});
            return compositor ? compositor.outputs() : std::vector<WaylandOutput>{};
          },
          program_places());
    }
  }
  return std::make_unique<XdoInputBackend>();
}

}  // namespace corvane::tools
