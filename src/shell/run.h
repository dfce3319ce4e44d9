#pragma once

namespace corvane::shell {

// The program: the GTK application with its window, page and tray around the core. Returns
// the process's exit status once the main loop has ended: 0 after "Quit" or when another
// instance was already running (it is shown instead), non-zero after a fatal start-up error,
// whose message is on standard error.
int run();

}  // namespace corvane::shell
