#include "tools/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/os_error.h"

extern char** environ;

namespace corvane::tools {
namespace detail {
namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path out.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_error_ = posix_spawn_file_actions_init(&actions_);
    attr_error_ = posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    if (actions_error_ == 0) posix_spawn_file_actions_destroy(&actions_);
    if (attr_error_ == 0) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or the first errno value met while filling the objects in.
  int prepare(const ChildStdio& stdio) {
    if (actions_error_ != 0) return actions_error_;
    if (attr_error_ != 0) return attr_error_;
    int error = 0;
    auto step = [&error](int result) {
      if (error == 0) error = result;
    };
    if (stdio.stdin_from_dev_null)
      step(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
    if (stdio.stdout_fd >= 0) step(posix_spawn_file_actions_adddup2(&actions_, stdio.stdout_fd, 1));
    if (stdio.stderr_fd >= 0) step(posix_spawn_file_actions_adddup2(&actions_, stdio.stderr_fd, 2));
    step(posix_spawn_file_actions_addclosefrom_np(&actions_, 3));

    sigset_t none;
    sigemptyset(&none);
    step(posix_spawnattr_setsigmask(&attr_, &none));
    // The threads of this process may ignore or block signals (SIGPIPE above all); a command
    // must start as it would from a terminal.
    sigset_t all;
    sigfillset(&all);
    step(posix_spawnattr_setsigdefault(&attr_, &all));
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (stdio.new_session) flags |= POSIX_SPAWN_SETSID;
    if (stdio.new_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      step(posix_spawnattr_setpgroup(&attr_, 0));
    }
    step(posix_spawnattr_setflags(&attr_, flags));
    return error;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  int actions_error_ = 0;
  int attr_error_ = 0;
};

// Moves fd to a number of at least 3, keeping close-on-exec.
int above_stdio(int fd) {
  if (fd >= 3) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  close(fd);
  errno = error;
  return moved;
}

}  // namespace

Result<pid_t> spawn_child(const std::vector<std::string>& argv, const ChildStdio& stdio) {
  if (argv.empty()) return make_error(os_error_text(EINVAL));
  SpawnSetup setup;
  if (const int error = setup.prepare(stdio); error != 0) return make_error(os_error_text(error));

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec (a missing program, say) here rather than through exit code 127.
  const int error =
      posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  if (error != 0) return make_error(os_error_text(error));
  return pid;
}

Result<PipeFds> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return make_error(os_error_text(errno));
  PipeFds pipe{above_stdio(fds[0]), above_stdio(fds[1])};
  if (pipe.read_end < 0 || pipe.write_end < 0) {
    const int error = errno;
    if (pipe.read_end >= 0) close(pipe.read_end);
    if (pipe.write_end >= 0) close(pipe.write_end);
    return make_error(os_error_text(error));
  }
  return pipe;
}

bool reap_in_background(pid_t pid, int notify_fd) {
  try {
    std::thread([pid, notify_fd] {
      int status = 0;
      pid_t reaped = -1;
      do {
        reaped = waitpid(pid, &status, 0);
      } while (reaped < 0 && errno == EINTR);
      if (notify_fd < 0) return;
      const std::uint64_t value = reaped == pid ? kReaped | static_cast<std::uint32_t>(status)
                                                : kWaitFailed | static_cast<std::uint32_t>(errno);
      // An eventfd: one write of 8 bytes never blocks here and never raises SIGPIPE.
      [[maybe_unused]] const ssize_t written = write(notify_fd, &value, sizeof value);
      close(notify_fd);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    if (notify_fd >= 0) close(notify_fd);
    return false;
  }
}

}  // namespace detail

Status spawn_detached(const std::vector<std::string>& argv) {
  const std::string name = argv.empty() ? std::string() : argv.front();
  detail::ChildStdio stdio;
  stdio.stdin_from_dev_null = true;
  // Out of our session and process group: a Ctrl-C meant for us does not reach the browser.
  stdio.new_session = true;
  auto pid = detail::spawn_child(argv, stdio);
  if (!pid) return make_error("failed to start " + name + ": " + pid.error());
  // Without a reaper thread the opener stays a zombie until we exit; it has started all the
  // same, so that is no failure of the call.
  detail::reap_in_background(*pid);
  return Ok{};
}

}  // namespace corvane::tools
