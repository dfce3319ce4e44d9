#include "tools/screen_tools.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>

#include "tools/args.h"
#include "tools/base64.h"
#include "tools/blocking.h"
#include "tools/png_encoder.h"

namespace corvane::tools {
namespace {

const char kNoBackend[] = "screen capture is not available on this desktop";

}  // namespace

Result<std::size_t> chosen_display(const Json& args, const std::vector<DisplayInfo>& displays) {
  const std::string valid = displays.size() == 1
                                ? "the only screen is 0"
                                : "screens are 0 to " + std::to_string(displays.size() - 1);
  const Json& screen = arg_member(args, "screen");
  if (screen.is_null()) {
    for (std::size_t i = 0; i < displays.size(); ++i) {
      if (displays[i].is_primary) return i;
    }
    return std::size_t{0};
  }
  // A whole number written with a fraction part (1.0) is still that index; anything else that
  // is not an integer would otherwise silently pick some screen.
  std::optional<std::int64_t> index;
  if (screen.is_number_unsigned()) {
    const auto v = screen.get<std::uint64_t>();
    index = v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
  } else if (screen.is_number_integer()) {
    index = screen.get<std::int64_t>();
  } else if (screen.is_number_float()) {
    const double v = screen.get<double>();
    if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9e15) {
      index = static_cast<std::int64_t>(v);
    }
  }
  if (!index) {
    return make_error("'screen' must be a screen index from get_screen_info (" + valid + ")");
  }
  if (*index < 0 || static_cast<std::uint64_t>(*index) >= displays.size()) {
    return make_error("no screen with index " + std::to_string(*index) + " (" + valid + ")");
  }
  return static_cast<std::size_t>(*index);
}

Result<std::string> screenshot_data_url(const RgbaImage& image, unsigned threads) {
  auto png = encode_png(image, threads);
  if (!png) return make_error(png.error());
  try {
    return base64_encode(*png, "data:image/png;base64,");
  } catch (const std::exception&) {
    return make_error("PNG encoding failed: out of memory");
  }
}

std::string describe_displays(const std::vector<DisplayInfo>& displays) {
  Json list = Json::array();
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const DisplayInfo& d = displays[i];
    const double scale = static_cast<double>(d.scale_factor);
    Json entry = Json::object();
    entry["height"] = d.height;
    entry["id"] = d.id;
    entry["index"] = i;
    entry["is_primary"] = d.is_primary;
    entry["scale_factor"] = std::isfinite(scale) ? Json(scale) : Json(nullptr);
    entry["width"] = d.width;
    entry["x"] = d.x;
    entry["y"] = d.y;
    list.push_back(std::move(entry));
  }
  return dump_pretty(list);
}

boost::asio::awaitable<ToolOutcome> screenshot(const Json& args, const ToolContext& context) {
  if (context.screen == nullptr) co_return ToolOutcome::failure(kNoBackend);
  auto displays = context.screen->enumerate();
  if (!displays) co_return ToolOutcome::failure(displays.error());
  if (displays->empty()) co_return ToolOutcome::failure("No screens found");
  const auto index = chosen_display(args, *displays);
  if (!index) co_return ToolOutcome::failure(index.error());
  auto image = co_await context.screen->capture((*displays)[*index]);
  if (!image) co_return ToolOutcome::failure(image.error());

  const RgbaImage pixels = std::move(*image);
  // Encoding takes milliseconds of CPU on several threads: it runs on the blocking pool (which
  // fans out to helper threads), and this task resumes on its own executor when it is done.
  const auto encode = [&pixels] {
    auto url = screenshot_data_url(pixels);
    if (!url) return ToolOutcome::failure(url.error());
    return ToolOutcome::success(std::move(*url));
  };
  co_return co_await run_blocking_tool(context, encode);
}

boost::asio::awaitable<ToolOutcome> get_screen_info(const Json& /*args*/,
                                                    const ToolContext& context) {
  if (context.screen == nullptr) co_return ToolOutcome::failure(kNoBackend);
  auto displays = context.screen->enumerate();
  if (!displays) co_return ToolOutcome::failure(displays.error());
  co_return ToolOutcome::success(describe_displays(*displays));
}

}  // namespace corvane::tools
