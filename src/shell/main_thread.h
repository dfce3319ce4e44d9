#pragma once

#include <functional>

namespace corvane::shell {

// The one hand-off to the GTK thread: queues task on the default main context; it runs there in
// call order. Callable from any thread, including the GTK thread itself (the task then runs on
// a later iteration, never inside the caller). The closure is freed after it ran, or with the
// context if the loop never runs it again.
void run_on_main_thread(std::function<void()> task);

}  // namespace corvane::shell
