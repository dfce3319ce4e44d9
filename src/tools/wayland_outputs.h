#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/input_backend.h"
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
// scale 2 is 3840x2160 points wide and high. A screenshot's pixel (x, y) is therefore the
// desktop point (display.x + x, display.y + y), and mouse_move to that point reaches that pixel.
//
// Where an output sits in that space: the first time it is seen, at its logical position times
// the largest scale of all outputs, so that with one scale for all outputs (the usual case) they
// tile the space as they tile the layout, and with mixed scales an output of a smaller scale
// leaves a gap to its right and below, never an overlap. After that it stays where it is while
// it exists, whatever the others do (an output removed or added, a scale changed elsewhere):
// the coordinates an AI read from get_screen_info stay valid for every output still there.
struct PlacedOutput {
  std::uint32_t global_name = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;  // output pixels, upright
  std::int64_t height = 0;
  double scale = 1;  // output pixels per logical unit
};

// The outputs' places, same order. An output of `previous` (same registry name, which the
// compositor never gives to another output while the program runs) keeps its corner unless it
// would now overlap an output placed before it; every other output goes to its logical position
// times the largest scale, or, where that overlaps an output already placed, right of all of
// them.
std::vector<PlacedOutput> place_outputs(const std::vector<WaylandOutput>& outputs,
                                        const std::vector<PlacedOutput>& previous = {});

// The places handed out so far, shared by everything that reads or uses desktop coordinates
// (get_screen_info, screenshots, the pointer) so that they agree. Thread-safe.
class OutputPlaces {
 public:
  // Places outputs after the last call's places and remembers the result.
  std::vector<PlacedOutput> place(const std::vector<WaylandOutput>& outputs);

 private:
  std::mutex mutex_;
  std::vector<PlacedOutput> last_;
};

// Placed outputs as DisplayInfo, in registry order; the first is the primary one
// (Wayland has no primary output).
std::vector<DisplayInfo> displays_from_places(const std::vector<PlacedOutput>& places);
// The same, each output placed as if seen for the first time.
std::vector<DisplayInfo> displays_from_outputs(const std::vector<WaylandOutput>& outputs);

// A point in the compositor's logical layout.
struct LogicalPoint {
  double x = 0;
  double y = 0;
};

// The desktop point nearest to (x, y) that lies on an output (the point itself when it does),
// and that output's index; on equal distances the first output in the list. Without outputs
// (or only empty ones) the point itself and index 0.
struct OutputPoint {
  std::size_t index = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
};
OutputPoint nearest_output_point(const std::vector<PlacedOutput>& places, std::int64_t x,
                                 std::int64_t y);

// Where the pointer goes for desktop point (x, y): nearest_output_point's point, within the
// 32-bit range of the tools' coordinates.
PointerPosition went_to(const std::vector<PlacedOutput>& places, std::int32_t x, std::int32_t y);

// The logical point of desktop point (x, y), after moving it onto the nearest output as
// nearest_output_point does. Without outputs the point is used as is.
LogicalPoint desktop_to_logical(const std::vector<WaylandOutput>& outputs,
                                const std::vector<PlacedOutput>& places, std::int32_t x,
                                std::int32_t y);
// The same, each output placed as if seen for the first time.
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
