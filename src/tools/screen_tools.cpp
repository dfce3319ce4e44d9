#include "tools/screen_tools.h"

#include <cmath>
#include <exception>

#include "tools/base64.h"
#include "tools/blocking.h"
#include "tools/png_encoder.h"

namespace corvane::tools {
namespace {

const char kNoBackend[] = "screen capture is not available on this desktop";

}  // namespace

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

boost::asio::awaitable<ToolOutcome> screenshot(const Json& /*args*/, const ToolContext& context) {
  if (context.screen == nullptr) co_return ToolOutcome::failure(kNoBackend);
  auto displays = context.screen->enumerate();
  if (!displays) co_return ToolOutcome::failure(displays.error());
  // The "screen" argument is deliberately not read: the first display is always captured.
  if (displays->empty()) co_return ToolOutcome::failure("No screens found");
  auto image = co_await context.screen->capture(displays->front());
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
