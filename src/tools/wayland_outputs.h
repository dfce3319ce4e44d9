#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/screen_backend.h"

namespace corvane::tools {

// One output as the compositor describes it: wl_output (mode, transform, integer scale) and its
// place and size in the compositor's logical layout.
struct WaylandOutput {
  std::uint32_t global_name = 0;  // the wl_output global's name in the registry
  std::int32_t mode_width = 0;    // current mode, in the panel's own orientation
  std::int32_t mode_height = 0;
  std::int32_t transform = 0;  // wl_output.transform; odd values turn the panel by 90 degrees
  std::int32_t scale = 1;      // wl_output.scale (an integer, rounded up for fractional scales)
  // Place and size in the logical layout: from xdg-output, else the wl_output position and the
  // mode divided by the integer scale.
  std::int32_t logical_x = 0;
  std::int32_t logical_y = 0;
  std::int32_t logical_width = 0;
  std::int32_t logical_height = 0;
};

// Our desktop coordinate space on Wayland is made of output pixels: an output of 3840x2160 at
// scale 2 is 3840x2160 points wide and high, and its top-left corner sits at its logical
// position times the largest scale of all outputs. A screenshot's pixel (x, y) is therefore the
// desktop point (display.x + x, display.y + y), and mouse_move to that point reaches that pixel.
// With one scale for all outputs (the usual case) they tile the space as they tile the layout;
// with mixed scales an output of a smaller scale leaves a gap to its right and below, never an
// overlap.
//
// The outputs as DisplayInfo, in registry order; the first is the primary one (Wayland has no
// primary output, and the screenshot tool captures the first).
std::vector<DisplayInfo> displays_from_outputs(const std::vector<WaylandOutput>& outputs);

// A point in the compositor's logical layout.
struct LogicalPoint {
  double x = 0;
  double y = 0;
};

// The logical point of desktop point (x, y): inside the first output that holds it, or on the
// nearest edge of the first output when none does. Without outputs the point is used as is.
LogicalPoint desktop_to_logical(const std::vector<WaylandOutput>& outputs, std::int32_t x,
                                std::int32_t y);

// The bounding box of all outputs in the logical layout (what absolute pointer motion spans).
struct LogicalBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
LogicalBox logical_layout(const std::vector<WaylandOutput>& outputs);

}  // namespace corvane::tools
