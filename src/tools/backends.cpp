#include "tools/backends.h"

namespace corvane::tools {

std::unique_ptr<ScreenBackend> make_screen_backend(bool /*wayland*/) { return nullptr; }
std::unique_ptr<InputBackend> make_input_backend() { return nullptr; }

}  // namespace corvane::tools
