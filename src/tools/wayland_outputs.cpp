#include "tools/wayland_outputs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvane::tools {
namespace {

// An output's size in output pixels (upright) and its pixels per logical unit.
PlacedOutput measure(const WaylandOutput& o) {
  PlacedOutput p;
  p.global_name = o.global_name;
  const bool turned = (o.transform & 1) != 0;
  p.width = std::max<std::int64_t>(turned ? o.mode_height : o.mode_width, 0);
  p.height = std::max<std::int64_t>(turned ? o.mode_width : o.mode_height, 0);
  // Fractional scales show only here: wl_output.scale is rounded up to an integer.
  p.scale =
      o.logical_width > 0 ? static_cast<double>(p.width) / o.logical_width : std::max(1, o.scale);
  return p;
}

bool overlap(const PlacedOutput& a, const PlacedOutput& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool overlaps_any(const PlacedOutput& candidate, const std::vector<PlacedOutput>& placed,
                  const std::vector<bool>& done) {
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (done[i] && overlap(candidate, placed[i])) return true;
  }
  return false;
}

std::int32_t saturate32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

std::vector<PlacedOutput> place_outputs(const std::vector<WaylandOutput>& outputs,
                                        const std::vector<PlacedOutput>& previous) {
  std::vector<PlacedOutput> placed;
  placed.reserve(outputs.size());
  // The largest scale of all outputs: positions are logical positions times it, so that outputs
  // that do not overlap in the logical layout do not overlap in pixels either.
  double m = 1;
  for (const WaylandOutput& o : outputs) {
    placed.push_back(measure(o));
    m = std::max(m, placed.back().scale);
  }
  std::vector<bool> done(outputs.size(), false);
  // Outputs seen before keep their corners first, so that a new output never pushes one away.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto before = std::find_if(previous.begin(), previous.end(), [&](const PlacedOutput& p) {
      return p.global_name == outputs[i].global_name;
    });
    if (before == previous.end()) continue;
    PlacedOutput candidate = placed[i];
    candidate.x = before->x;
    candidate.y = before->y;
    if (overlaps_any(candidate, placed, done)) continue;
    placed[i] = candidate;
    done[i] = true;
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (done[i]) continue;
    PlacedOutput& p = placed[i];
    p.x = std::llround(outputs[i].logical_x * m);
    p.y = std::llround(outputs[i].logical_y * m);
    if (overlaps_any(p, placed, done)) {
      std::int64_t right = p.x;
      for (std::size_t j = 0; j < placed.size(); ++j) {
        if (done[j]) right = std::max(right, placed[j].x + placed[j].width);
      }
      p.x = right;
    }
    done[i] = true;
  }
  return placed;
}

std::vector<PlacedOutput> OutputPlaces::place(const std::vector<WaylandOutput>& outputs) {
  const std::lock_guard lock(mutex_);
  last_ = place_outputs(outputs, last_);
  return last_;
}

std::vector<DisplayInfo> displays_from_places(const std::vector<PlacedOutput>& places) {
  std::vector<DisplayInfo> out;
  out.reserve(places.size());
  for (const PlacedOutput& p : places) {
    DisplayInfo d;
    d.id = p.global_name;
    d.x = saturate32(p.x);
    d.y = saturate32(p.y);
    d.width = static_cast<std::uint32_t>(std::min<std::int64_t>(p.width, UINT32_MAX));
    d.height = static_cast<std::uint32_t>(std::min<std::int64_t>(p.height, UINT32_MAX));
    d.scale_factor = static_cast<float>(p.scale);
    d.is_primary = out.empty();
    out.push_back(d);
  }
  return out;
}

std::vector<DisplayInfo> displays_from_outputs(const std::vector<WaylandOutput>& outputs) {
  return displays_from_places(place_outputs(outputs));
}

OutputPoint nearest_output_point(const std::vector<PlacedOutput>& places, std::int64_t x,
                                 std::int64_t y) {
  OutputPoint best{0, x, y};
  double best_distance = -1;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const PlacedOutput& r = places[i];
    if (r.width <= 0 || r.height <= 0) continue;
    const std::int64_t cx = std::clamp(x, r.x, r.x + r.width - 1);
    const std::int64_t cy = std::clamp(y, r.y, r.y + r.height - 1);
    const double dx = static_cast<double>(x - cx);
    const double dy = static_cast<double>(y - cy);
    const double distance = dx * dx + dy * dy;
    if (best_distance < 0 || distance < best_distance) {
      best = {i, cx, cy};
      best_distance = distance;
    }
  }
  return best;
}

LogicalPoint desktop_to_logical(const std::vector<WaylandOutput>& outputs,
                                const std::vector<PlacedOutput>& places, std::int32_t x,
                                std::int32_t y) {
  const OutputPoint p = nearest_output_point(places, x, y);
  if (p.index >= outputs.size() || p.index >= places.size() || places[p.index].width <= 0 ||
      places[p.index].height <= 0) {
    return {static_cast<double>(x), static_cast<double>(y)};
  }
  const WaylandOutput& o = outputs[p.index];
  const PlacedOutput& r = places[p.index];
  return {o.logical_x + static_cast<double>(p.x - r.x) / r.scale,
          o.logical_y + static_cast<double>(p.y - r.y) / r.scale};
}

PointerPosition went_to(const std::vector<PlacedOutput>& places, std::int32_t x, std::int32_t y) {
  const OutputPoint p = nearest_output_point(places, x, y);
  const auto narrow = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  };
  return {narrow(p.x), narrow(p.y)};
}

LogicalPoint desktop_to_logical(const std::vector<WaylandOutput>& outputs, std::int32_t x,
                                std::int32_t y) {
  return desktop_to_logical(outputs, place_outputs(outputs), x, y);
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
