#include "tools/wayland_outputs.h"

#include <algorithm>
#include <cmath>

namespace corvane::tools {
namespace {

struct PixelRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  double scale = 1;
};

// The largest scale of all outputs: positions are logical positions times it, so that outputs
// that do not overlap in the logical layout do not overlap in pixels either.
double position_scale(const std::vector<WaylandOutput>& outputs);

PixelRect pixel_rect(const WaylandOutput& o, double position_scale) {
  PixelRect r;
  const bool turned = (o.transform & 1) != 0;
  r.width = turned ? o.mode_height : o.mode_width;
  r.height = turned ? o.mode_width : o.mode_height;
  // Fractional scales show only here: wl_output.scale is rounded up to an integer.
  r.scale =
      o.logical_width > 0 ? static_cast<double>(r.width) / o.logical_width : std::max(1, o.scale);
  r.x = std::llround(o.logical_x * position_scale);
  r.y = std::llround(o.logical_y * position_scale);
  return r;
}

double position_scale(const std::vector<WaylandOutput>& outputs) {
  double m = 1;
  for (const WaylandOutput& o : outputs) m = std::max(m, pixel_rect(o, 1).scale);
  return m;
}

std::int32_t saturate32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

std::vector<DisplayInfo> displays_from_outputs(const std::vector<WaylandOutput>& outputs) {
  std::vector<DisplayInfo> out;
  out.reserve(outputs.size());
  const double m = position_scale(outputs);
  for (const WaylandOutput& o : outputs) {
    const PixelRect r = pixel_rect(o, m);
    DisplayInfo d;
    d.id = o.global_name;
    d.x = saturate32(r.x);
    d.y = saturate32(r.y);
    d.width = static_cast<std::uint32_t>(std::max<std::int64_t>(r.width, 0));
    d.height = static_cast<std::uint32_t>(std::max<std::int64_t>(r.height, 0));
    d.scale_factor = static_cast<float>(r.scale);
    d.is_primary = out.empty();
    out.push_back(d);
  }
  return out;
}

LogicalPoint desktop_to_logical(const std::vector<WaylandOutput>& outputs, std::int32_t x,
                                std::int32_t y) {
  if (outputs.empty()) return {static_cast<double>(x), static_cast<double>(y)};
  const double m = position_scale(outputs);
  const WaylandOutput* chosen = &outputs.front();
  for (const WaylandOutput& o : outputs) {
    const PixelRect r = pixel_rect(o, m);
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) {
      chosen = &o;
      break;
    }
  }
  const PixelRect r = pixel_rect(*chosen, m);
  // A point outside every output stops on the edge of the first one, as a pointer would.
  const auto px = static_cast<double>(
      std::clamp<std::int64_t>(x - r.x, 0, std::max<std::int64_t>(r.width - 1, 0)));
  const auto py = static_cast<double>(
      std::clamp<std::int64_t>(y - r.y, 0, std::max<std::int64_t>(r.height - 1, 0)));
  return {chosen->logical_x + px / r.scale, chosen->logical_y + py / r.scale};
}

LogicalBox logical_layout(const std::vector<WaylandOutput>& outputs) {
  if (outputs.empty()) return {};
  double x0 = outputs.front().logical_x;
  double y0 = outputs.front().logical_y;
  double x1 = x0;
  double y1 = y0;
  for (const WaylandOutput& o : outputs) {
    x0 = std::min<double>(x0, o.logical_x);
    y0 = std::min<double>(y0, o.logical_y);
    x1 = std::max<double>(x1, static_cast<double>(o.logical_x) + o.logical_width);
    y1 = std::max<double>(y1, static_cast<double>(o.logical_y) + o.logical_height);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace corvane::tools
