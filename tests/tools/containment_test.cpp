#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/containment.h"
#include "tools/shell.h"

namespace corvane::tools {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

TEST(ContainedArgv, EachKindRunsTheCommandAsOneArgument) {
  const std::string command = "echo 'a b' \"$HOME\"; exit 3";
  EXPECT_EQ(contained_argv(Containment{}, command),
            (std::vector<std::string>{"sh", "-c", command}));
  EXPECT_EQ(contained_argv(Containment{Containment::Kind::SystemdScope, {}}, command, 77),
            (std::vector<std::string>{"systemd-run", "--user", "--scope", "--quiet", "--collect",
                                      "-p", "TasksMax=77", "--", "sh", "-c", command}));
  // A folder that is no cgroup takes no pids.max: the command runs as it is.
  const fs::path plain = fs::temp_directory_path() / ("corvane-plain-" + std::to_string(getpid()));
  fs::create_directories(plain);
  EXPECT_EQ(contained_argv(Containment{Containment::Kind::PidsCgroup, plain}, command),
            (std::vector<std::string>{"sh", "-c", command}));
  fs::remove_all(plain);
}

std::vector<pid_t> members(const fs::path& cgroup) {
  std::vector<pid_t> out;
  std::ifstream in(cgroup / "cgroup.procs");
  for (pid_t pid = 0; in >> pid;) out.push_back(pid);
  return out;
}

// A pids cgroup that the test makes itself, with a limit so low that nothing run inside can come
// near the machine's own limits; torn down with everything it still holds.
class TestCgroup {
 public:
  explicit TestCgroup(int limit) {
    const fs::path own = own_pids_cgroup();
    if (own.empty()) return;
    path_ = own / ("corvane-test-" + std::to_string(::getpid()));
    std::error_code ec;
    if (!fs::create_directory(path_, ec) || ec) {
      path_.clear();
      return;
    }
    std::ofstream(path_ / "pids.max") << limit;
  }
  ~TestCgroup() {
    if (path_.empty()) return;
    // Nothing can fork any more once everything is stopped; then kill and remove inside out.
    for (int round = 0; round < 50; ++round) {
      bool any = false;
      std::vector<fs::path> folders{path_};
      std::error_code ec;
      for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory()) folders.push_back(it->path());
      for (const auto& folder : folders) {
        for (const pid_t pid : members(folder)) {
          ::kill(pid, SIGKILL);
          any = true;
        }
      }
      for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
      if (!any && !fs::exists(path_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

ToolOutcome run_command(asio::io_context& ctx, const std::string& command,
                        const detail::RunOptions& options, std::uint64_t limit_secs = 10) {
  std::optional<ToolOutcome> result;
  asio::co_spawn(ctx, detail::run_shell_command(command, limit_secs, options),
                 [&result](const std::exception_ptr&, ToolOutcome outcome) { result = outcome; });
  while (!result && ctx.run_one() > 0) {
  }
  ctx.restart();
  return result.value_or(ToolOutcome::failure("no answer"));
}

// Starts processes that stay (sleep) for as long as it can, and keeps trying: whatever room its
// cgroup has stays taken. It outlives its 1 s limit; the cgroup's tear-down ends it.
const std::string kForkBomb = "while :; do sleep 60 & done";

// Runs scenario in a child process that has joined the test's cgroup; its exit status says how
// it went (0: as expected). The child ends with _exit: nothing of the test's process runs there.
int in_cgroup(const TestCgroup& cgroup, int (*scenario)(const fs::path&)) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::ofstream(cgroup.path() / "cgroup.procs") << ::getpid() << std::flush;
    ::_exit(scenario(cgroup.path()));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Each command's tree has its own allowance: a command that forks without end exhausts only its
// own, and the agent goes on creating threads and processes.
TEST(Containment, AForkBombInACommandLeavesTheAgentRoomToServe) {
  const TestCgroup cgroup(48);
  if (cgroup.path().empty()) GTEST_SKIP() << "no pids cgroup this test may make";
  EXPECT_EQ(
      in_cgroup(cgroup,
                [](const fs::path& parent) -> int {
                  asio::io_context ctx;
                  const Containment contained{Containment::Kind::PidsCgroup, parent};
                  detail::RunOptions options;
                  options.containment = &contained;
                  options.tasks_limit = 12;
                  (void)run_command(ctx, kForkBomb, options, 1);
                  if (run_command(ctx, "echo still", options) !=
                      ToolOutcome::success(R"({"exit_code":0,"stderr":"","stdout":"still\n"})"))
                    return 1;
                  std::thread([] {}).join();
                  return 0;
                }),
      0);
}

// The command runs in a folder of its own below the parent, whichever cgroup version holds the
// pids controller (v1 moves the shell by its thread list, v2 by its process list).
TEST(Containment, TheCommandRunsInItsOwnCgroup) {
  const TestCgroup cgroup(48);
  if (cgroup.path().empty()) GTEST_SKIP() << "no pids cgroup this test may make";
  asio::io_context ctx;
  const Containment contained{Containment::Kind::PidsCgroup, cgroup.path()};
  detail::RunOptions options;
  options.containment = &contained;
  const ToolOutcome outcome = run_command(ctx, "cat /proc/self/cgroup", options);
  ASSERT_TRUE(outcome.ok) << outcome.full_text();
  const std::string own =
      "/" + cgroup.path().filename().string() + "/corvane-" + std::to_string(::getpid()) + "-";
  EXPECT_NE(outcome.full_text().find(own), std::string::npos) << outcome.full_text();
}

// No room for one more process: the command is refused with an error text, the agent carries
// on, and serves the next command once there is room again.
TEST(Containment, AFullProcessTableIsAnErrorAndTheAgentCarriesOn) {
  const TestCgroup cgroup(24);
  if (cgroup.path().empty()) GTEST_SKIP() << "no pids cgroup this test may make";
  EXPECT_EQ(
      in_cgroup(
          cgroup,
          [](const fs::path& folder) -> int {
            asio::io_context ctx;
            const Containment none;
            detail::RunOptions options;
            options.containment = &none;
            // A limit below the count refuses every new task: the count itself may still drop
            // as a task that was ending leaves, which would make room.
            std::ofstream(folder / "pids.max") << 0 << std::flush;
            if (run_command(ctx, "echo never", options) !=
                ToolOutcome::failure("shell_exec: Resource temporarily unavailable (os error 11)"))
              return 1;
            std::ofstream(folder / "pids.max") << 24 << std::flush;
            if (run_command(ctx, "echo again", options) !=
                ToolOutcome::success(R"({"exit_code":0,"stderr":"","stdout":"again\n"})"))
              return 2;
            return 0;
          }),
      0);
}

}  // namespace
}  // namespace corvane::tools
