#include "tools/desktop_tools.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "common/utf8.h"
#include "tools/args.h"
#include "tools/blocking.h"
#include "tools/input_backend.h"

namespace corvane::tools {
namespace {

const char kNoBackend[] = "desktop control is not available on this desktop";

}  // namespace

boost::asio::awaitable<ToolOutcome> mouse_move(const Json& args, const ToolContext& context) {
  const auto x = int32_argument(arg_member(args, "x"));
  if (!x) co_return ToolOutcome::failure("missing 'x'");
  const auto y = int32_argument(arg_member(args, "y"));
  if (!y) co_return ToolOutcome::failure("missing 'y'");
  InputBackend* input = context.input;
  if (input == nullptr) co_return ToolOutcome::failure(kNoBackend);
  const auto job = [input, x = *x, y = *y] {
    // Where the pointer went, which the screens' edges may have moved from where it was sent.
    const auto went = input->mouse_move(x, y);
    if (!went) return ToolOutcome::failure(went.error());
    return ToolOutcome::success("Moved mouse to (" + std::to_string(went->x) + ", " +
                                std::to_string(went->y) + ")");
  };
  co_return co_await run_blocking_tool(context, job);
}

boost::asio::awaitable<ToolOutcome> mouse_click(const Json& args, const ToolContext& context) {
  const Json& button_value = arg_member(args, "button");
  const std::string button = button_value.is_string() ? button_value.get<std::string>() : "left";
  const Json& double_value = arg_member(args, "double");
  const bool double_click = double_value.is_boolean() && double_value.get<bool>();
  // Exactly "middle" and "right" choose those buttons; everything else clicks the left one.
  const int x_button = button == "middle" ? 2 : button == "right" ? 3 : 1;
  InputBackend* input = context.input;
  if (input == nullptr) co_return ToolOutcome::failure(kNoBackend);
  const auto job = [input, &button, x_button, double_click] {
    const Status st = input->mouse_click(x_button, double_click);
    if (!st) return ToolOutcome::failure(st.error());
    return ToolOutcome::success("Clicked " + button);
  };
  co_return co_await run_blocking_tool(context, job);
}

boost::asio::awaitable<ToolOutcome> keyboard_type(const Json& args, const ToolContext& context) {
  const auto text_arg = required_string(args, "text");
  if (!text_arg) co_return ToolOutcome::failure(text_arg.error());
  const std::string text(*text_arg);
  InputBackend* input = context.input;
  if (input == nullptr) co_return ToolOutcome::failure(kNoBackend);
  // A cancelled call stops typing between two characters. The wait on the pool is not
  // cancellable itself, so stop outlives every use the job makes of it.
  std::atomic<bool> stop{false};
  auto slot = (co_await boost::asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) {
    slot.assign([&stop](boost::asio::cancellation_type) { stop = true; });
  }
  const auto job = [input, &text, &stop] {
    const Status st = input->type_text_until(text, stop);
    if (!st) return ToolOutcome::failure(st.error());
    return ToolOutcome::success("Typed " + std::to_string(utf8_length(text)) + " chars");
  };
  ToolOutcome outcome = co_await run_blocking_tool(context, job);
  if (slot.is_connected()) slot.clear();
  co_return outcome;
}

}  // namespace corvane::tools
