// The screenshot tool body (enumerate, capture, PNG, base64) on the X display of $DISPLAY, and
// the PNG encoder alone on the same frame. Put a scene on the root window first (bench/README).
#include <benchmark/benchmark.h>

#include "tools/png_encoder.h"
#include "tools/screen_tools.h"
#include "tools/x11_capture.h"

namespace {

using corvane::tools::X11Screen;

void BM_ScreenshotBody(benchmark::State& state) {
  X11Screen screen;
  for (auto _ : state) {
    auto displays = screen.enumerate();
    if (!displays || displays->empty()) {
      state.SkipWithError("no display");
      return;
    }
    auto image = screen.capture(displays->front());
    if (!image) {
      state.SkipWithError(image.error().c_str());
      return;
    }
    auto url = corvane::tools::screenshot_data_url(*image);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_ScreenshotBody)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Capture(benchmark::State& state) {
  X11Screen screen;
  auto displays = screen.enumerate();
  if (!displays || displays->empty()) {
    state.SkipWithError("no display");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(screen.capture(displays->front()));
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodePng(benchmark::State& state) {
  X11Screen screen;
  auto displays = screen.enumerate();
  if (!displays || displays->empty()) {
    state.SkipWithError("no display");
    return;
  }
  auto image = screen.capture(displays->front());
  if (!image) {
    state.SkipWithError(image.error().c_str());
    return;
  }
  std::size_t size = 0;
  for (auto _ : state) {
    auto png = corvane::tools::encode_png(*image, static_cast<unsigned>(state.range(0)));
    size = png ? png->size() : 0;
  }
  state.counters["png_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodePng)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
