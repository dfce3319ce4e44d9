#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvane::tools {

// Starts argv[0] (searched on PATH) detached from us: descriptors 0-2 only, an empty signal
// mask and default signal dispositions. The child is reaped by its own pid on a background
// thread, never through waitpid(-1). Used by the page's open_url.
Status spawn_detached(const std::vector<std::string>& argv);

namespace detail {

// What the child's descriptors 0-2 are. Every other descriptor is closed in the child, whether
// or not it carries close-on-exec: Asio opens sockets without it, and the relay's TLS socket
// must never reach a command.
struct ChildStdio {
  bool stdin_from_dev_null = false;  // false: the child inherits our descriptor 0
  int stdout_fd = -1;                // -1: inherited; otherwise duplicated onto 1
  int stderr_fd = -1;                // -1: inherited; otherwise duplicated onto 2
  bool new_session = false;          // true: the child leads a session of its own
  bool new_process_group = false;    // true: the child leads a process group of its own
};

// posix_spawnp with an empty signal mask and every signal at its default disposition, so a
// SIGPIPE that we ignore is not ignored by the child. The error text is os_error_text.
Result<pid_t> spawn_child(const std::vector<std::string>& argv, const ChildStdio& stdio);

// Both ends carry close-on-exec and are at least 3, so that duplicating them onto 1 and 2 in
// a child can never overwrite one with the other.
struct PipeFds {
  int read_end = -1;
  int write_end = -1;
};
Result<PipeFds> make_pipe();

// What a reaper thread sends through its notification descriptor: the wait status of the child
// when kReaped is set, otherwise the errno of the failed waitpid.
inline constexpr std::uint64_t kReaped = std::uint64_t{1} << 32;
inline constexpr std::uint64_t kWaitFailed = std::uint64_t{2} << 32;

// Reaps pid on a detached thread with waitpid(pid). When notify_fd is not -1 the thread writes
// one 8-byte value (kReaped | status, or kWaitFailed | errno) to it and closes it; it takes
// ownership of notify_fd (an eventfd). False when no thread could be started (notify_fd is then
// closed and the child stays unreaped until we exit).
bool reap_in_background(pid_t pid, int notify_fd = -1);

}  // namespace detail
}  // namespace corvane::tools
