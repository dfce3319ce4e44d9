#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::tools {

// How the process tree of each shell command is held to a number of tasks, so that a command
// that forks without end exhausts its own allowance and not the user's process limit, which the
// agent's own threads count against.
struct Containment {
  enum class Kind {
    None,          // no way found: commands run as they are (the README says so)
    SystemdScope,  // systemd-run --user --scope with TasksMax, where a user manager runs
    PidsCgroup,    // a child of the program's own pids cgroup, one per command
  };
  Kind kind = Kind::None;
  // PidsCgroup: the folder in which the commands' cgroups are made.
  std::filesystem::path cgroup_parent;
};

// The tasks a command's whole tree may hold at once.
inline constexpr std::uint32_t kCommandTasksLimit = 512;

// What this machine offers, looked up once per process (the first call; thread-safe).
const Containment& host_containment();

// Looks it up afresh: a user manager (its private socket under XDG_RUNTIME_DIR and systemd-run
// on the system), else a pids cgroup folder of this process that it may create folders in.
Containment find_containment();

// The folder of this process's own pids cgroup (cgroup v1's pids hierarchy, or v2 where the
// folder hands the pids controller on) when this process may make folders in it; else empty.
std::filesystem::path own_pids_cgroup();

// The argv that runs "sh -c command" inside a new allowance of tasks_limit tasks. For
// PidsCgroup the cgroup is made first, named after this process and a counter; the shell moves
// itself into it before it runs the command (nothing is forked before that; on cgroup v1 through
// the folder's thread list, which is far cheaper than naming its pid), and when the move
// fails, or the cgroup cannot be made, the command runs all the same. Cgroups of earlier commands
// of this process that have emptied are removed on the way.
std::vector<std::string> contained_argv(const Containment& containment, const std::string& command,
                                        std::uint32_t tasks_limit = kCommandTasksLimit);

}  // namespace corvane::tools
