#include "tools/x11_backend.h"

namespace corvane::tools {

boost::asio::awaitable<Result<RgbaImage>> X11ScreenBackend::capture(const DisplayInfo& display) {
  co_return screen_.capture(display);
}

}  // namespace corvane::tools
