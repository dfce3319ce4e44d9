#include "tools/containment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>

#include "common/unique_fd.h"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

bool has_word(std::string_view list, std::string_view word, char separator) {
  while (!list.empty()) {
    const auto end = list.find(separator);
    if (list.substr(0, end) == word) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

bool user_manager_runs() {
  // The platform's own variable, as systemctl --user reads it.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (runtime == nullptr || *runtime != '/') return false;
  struct stat info {};
  if (::stat((fs::path(runtime) / "systemd" / "private").c_str(), &info) != 0 ||
      !S_ISSOCK(info.st_mode))
    return false;
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto end = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, end)) / "systemd-run";
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return false;
}

struct CgroupMounts {
  fs::path v1_pids;
  fs::path v2;
};

CgroupMounts cgroup_mounts() {
  CgroupMounts mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root mount-point options [optional...] - type source super-options"
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, word;
    fields >> id >> parent >> device >> root >> point >> options;
    while (fields >> word && word != "-") {
    }
    std::string type, source, super_options;
    fields >> type >> source >> super_options;
    if (type == "cgroup" && has_word(super_options, "pids", ',') && mounts.v1_pids.empty())
      mounts.v1_pids = point;
    if (type == "cgroup2" && mounts.v2.empty()) mounts.v2 = point;
  }
  return mounts;
}

fs::path under(const fs::path& mount, const std::string& path) {
  return path.empty() || path == "/" ? mount : mount / fs::path(path).relative_path();
}

}  // namespace

fs::path own_pids_cgroup() {
  const CgroupMounts mounts = cgroup_mounts();
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  fs::path v1;
  fs::path v2;
  while (std::getline(in, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (!mounts.v1_pids.empty() && has_word(controllers, "pids", ','))
      v1 = under(mounts.v1_pids, path);
    if (!mounts.v2.empty() && line.starts_with("0::")) v2 = under(mounts.v2, path);
  }
  if (!v1.empty() && ::access(v1.c_str(), W_OK) == 0) return v1;
  if (!v2.empty() && ::access(v2.c_str(), W_OK) == 0) {
    // The pids controller reaches only folders below one that hands it on.
    std::ifstream control(v2 / "cgroup.subtree_control");
    std::string enabled((std::istreambuf_iterator<char>(control)),
                        std::istreambuf_iterator<char>());
    if (has_word(enabled.substr(0, enabled.find('\n')), "pids", ' ')) return v2;
  }
  return {};
}

namespace {

bool write_text(const fs::path& path, const std::string& text) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

constexpr std::string_view kFolderPrefix = "corvane-";

constexpr const char* kJoinByThread = "echo 0 2>/dev/null >\"$0\"; exec sh -c \"$1\"";
constexpr const char* kJoinByProcess = "echo $$ 2>/dev/null >\"$0\"; exec sh -c \"$1\"";

std::string folder_prefix() {
  return std::string(kFolderPrefix) + std::to_string(::getpid()) + "-";
}

// Folders of earlier commands whose processes have all ended (rmdir refuses the others): this
// process's, and those of instances that are gone.
void remove_emptied(const fs::path& parent) {
  std::error_code ec;
  const std::string own = folder_prefix();
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kFolderPrefix)) continue;
    const std::string pid = name.substr(
        kFolderPrefix.size(), name.find('-', kFolderPrefix.size()) - kFolderPrefix.size());
    std::error_code gone;
    if (name.starts_with(own) || (!pid.empty() && !fs::exists(fs::path("/proc") / pid, gone)))
      (void)::rmdir(it->path().c_str());
  }
}

}  // namespace

Containment find_containment() {
  if (user_manager_runs()) return Containment{Containment::Kind::SystemdScope, {}};
  if (auto parent = own_pids_cgroup(); !parent.empty())
    return Containment{Containment::Kind::PidsCgroup, std::move(parent)};
  return {};
}

const Containment& host_containment() {
  static const Containment containment = find_containment();
  return containment;
}

std::vector<std::string> contained_argv(const Containment& containment, const std::string& command,
                                        std::uint32_t tasks_limit) {
  const std::string limit = std::to_string(tasks_limit);
  switch (containment.kind) {
    case Containment::Kind::None:
      break;
    case Containment::Kind::SystemdScope:
      return std::vector<std::string>{
          "systemd-run",       "--user", "--scope", "--quiet", "--collect", "-p",
          "TasksMax=" + limit, "--",     "sh",      "-c",      command};
    case Containment::Kind::PidsCgroup: {
      static std::atomic<std::uint64_t> counter{0};
      remove_emptied(containment.cgroup_parent);
      const fs::path folder =
          containment.cgroup_parent / (folder_prefix() + std::to_string(++counter));
      if (::mkdir(folder.c_str(), 0755) != 0) break;
      if (!write_text(folder / "pids.max", limit)) {
        (void)::rmdir(folder.c_str());
        break;
      }
      // $0 is the file the shell writes itself into and $1 the command: nothing is quoted into
      // the script. Naming a process by its pid takes the kernel's lock on every thread group,
      // which waits for an RCU grace period (tens of milliseconds) on each command. Cgroup v1
      // has a list of threads: "0" there moves the writing thread alone, which skips that lock,
      // and the shell has a single thread. Cgroup v2 moves a process only as a whole.
      const bool v1 = ::access((folder / "tasks").c_str(), F_OK) == 0;
      return std::vector<std::string>{"sh", "-c", v1 ? kJoinByThread : kJoinByProcess,
                                      (folder / (v1 ? "tasks" : "cgroup.procs")).string(), command};
    }
  }
  return std::vector<std::string>{"sh", "-c", command};
}

}  // namespace corvane::tools
