#include "tools/backends.h"

#include <string>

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

std::string versioned(const char* what, std::uint32_t version) {
  return version == 0 ? what : std::string(what) + " (version " + std::to_string(version) + ")";
}

void tell(std::string* chosen, std::string text) {
  if (chosen != nullptr) *chosen = std::move(text);
}

}  // namespace

std::unique_ptr<ScreenBackend> make_screen_backend(bool wayland, std::string* chosen) {
  if (!wayland) {
    tell(chosen, "X11 (RandR, shared memory)");
    return std::make_unique<X11ScreenBackend>();
  }
  const WaylandFeatures compositor = probe_wayland({});
  // A portal is used for what it offers, not for its name on the bus: the common set-up of a
  // portal without a screenshot backend would otherwise fail every call.
  const auto portal = screenshot_portal_version({});
  if (compositor.connected && portal) {
    tell(chosen, versioned("the screenshot portal", *portal) + " with the compositor's outputs" +
                     (compositor.screencopy ? ", else wlroots screencopy" : ""));
    return std::make_unique<WaylandPortalScreenBackend>(std::string(), program_places(),
                                                        compositor.screencopy);
  }
  if (compositor.screencopy) {
    tell(chosen, "wlroots screencopy");
    return std::make_unique<WlrScreenBackend>(std::string(), std::chrono::seconds(5),
                                              program_places());
  }
  if (portal) {
    tell(chosen, versioned("the screenshot portal", *portal) + " with Xwayland's displays");
    return std::make_unique<PortalScreenBackend>();
  }
  tell(chosen, "Xwayland (RandR, shared memory)");
  return std::make_unique<X11ScreenBackend>();
}

std::unique_ptr<InputBackend> make_input_backend(bool wayland, std::string* chosen) {
  if (wayland) {
    if (probe_wayland({}).virtual_input) {
      tell(chosen, "wlroots virtual pointer and keyboard");
      return std::make_unique<WlrInputBackend>(std::string(), program_places());
    }
    if (remote_desktop_portal_available({})) {
      tell(chosen, "the RemoteDesktop portal");
      // The user's answer to the permission dialog is awaited as long as a screenshot's.
      return std::make_unique<PortalInputBackend>(
          std::string(), std::chrono::seconds(60),
          [] {
            const WaylandConnection compositor({});
            return compositor ? compositor.outputs() : std::vector<WaylandOutput>{};
          },
          program_places());
    }
    tell(chosen, "libxdo through Xwayland (X11 windows only)");
    return std::make_unique<XdoInputBackend>();
  }
  tell(chosen, "libxdo (XTEST)");
  return std::make_unique<XdoInputBackend>();
}

std::string backends_line(const std::string& screen, const std::string& input) {
  return "[desktop] screenshots: " + screen + "; input: " + input;
}

}  // namespace corvane::tools
