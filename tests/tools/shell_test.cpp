#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "tools/process.h"
#include "tools/shell.h"

namespace corvane::tools {

// Readable failures: ok and the text.
void PrintTo(const ToolOutcome& outcome, std::ostream* os) {
  *os << (outcome.ok ? "success " : "failure ") << ::testing::PrintToString(outcome.full_text());
}

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs task on ctx until it has answered. Work it leaves behind (the exit watch of a command
// that outlived its limit) stays queued; drain() runs it to the end.
ToolOutcome run_until_answer(asio::io_context& ctx, asio::awaitable<ToolOutcome> task) {
  std::optional<ToolOutcome> result;
  asio::co_spawn(
      ctx, std::move(task), [&result](const std::exception_ptr& error, ToolOutcome outcome) {
        result =
            error ? ToolOutcome::failure("exception escaped the coroutine") : std::move(outcome);
      });
  while (!result && ctx.run_one() > 0) {
  }
  ctx.restart();
  return result.value_or(ToolOutcome::failure("the coroutine never answered"));
}

void drain(asio::io_context& ctx) {
  ctx.run();
  ctx.restart();
}

// shell_exec with arguments given as JSON text.
ToolOutcome call(asio::io_context& ctx, const std::string& args_text) {
  auto args = parse_json_strict(args_text);
  if (!args) return ToolOutcome::failure("bad test arguments: " + args.error());
  const Json value = *args;
  return run_until_answer(ctx, shell_exec(value, ToolContext{}));
}

ToolOutcome run(asio::io_context& ctx, const std::string& command) {
  return call(ctx, dump_compact(Json{{"command", command}}));
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

bool process_exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

int count_open_fds() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The reaper thread closes its end of the eventfd just after the write that completes the call,
// so the count may lag the answer by a moment: a leak keeps it high for good, a lag does not.
int open_fds_once_settled_at(int expected) {
  int count = count_open_fds();
  corvane::testing::eventually([&] { return (count = count_open_fds()) == expected; },
                               std::chrono::seconds(5));
  return count;
}

// Opens fifo for writing once its reader is there, giving up after a generous bound so that a
// broken child fails the test instead of hanging it.
int open_fifo_writer(const fs::path& fifo) {
  int fd = -1;
  corvane::testing::eventually(
      [&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
      std::chrono::seconds(20));
  return fd;
}

// A command held up on a fifo until release(): "echo $$ > pid; read line < fifo; rest".
class BlockedCommand {
 public:
  explicit BlockedCommand(const fs::path& dir) : dir_(dir) {
    EXPECT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  }
  std::string command(const std::string& rest) const {
    return "echo $$ > " + quoted(dir_ / "pid") + "; read line < " + quoted(dir_ / "fifo") + "; " +
           rest;
  }
  // Waits until the shell is reading the fifo and returns its pid.
  pid_t wait_until_blocked() {
    writer_ = open_fifo_writer(dir_ / "fifo");
    EXPECT_GE(writer_, 0) << "the command never opened its fifo";
    return static_cast<pid_t>(std::stol(testing::read_file_bytes(dir_ / "pid")));
  }
  void release() {
    if (writer_ < 0) return;
    EXPECT_EQ(::write(writer_, "go\n", 3), 3);
    ::close(writer_);
    writer_ = -1;
  }
  ~BlockedCommand() { release(); }

 private:
  fs::path dir_;
  int writer_ = -1;
};

std::string expected_std_fds() {
  std::string fds;
  for (int fd = 0; fd < 3; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) fds += std::to_string(fd) + "\n";
  return fds;
}

// Checks the "SigBlk:" and "SigIgn:" lines of a child's /proc/self/status. glibc's posix_spawn
// leaves its two internal signals (32 and 33) ignored and no attribute can change that; every
// other signal must be unblocked and at its default.
void expect_clean_signal_state(const std::string& lines) {
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  ASSERT_EQ(std::sscanf(lines.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << lines;
  const unsigned long long glibc_internal = (1ULL << 31) | (1ULL << 32);
  EXPECT_EQ(blocked, 0ULL) << lines;
  EXPECT_EQ(ignored & ~glibc_internal, 0ULL) << lines;
}

TEST(ShellExec, ExitStatusAndOutputAsExactJson) {
  struct Case {
    std::string command;
    std::string text;
  };
  const Case cases[] = {
      {"printf 'hello\\n'", R"({"exit_code":0,"stderr":"","stdout":"hello\n"})"},
      {"echo oops >&2; exit 3", R"({"exit_code":3,"stderr":"oops\n","stdout":""})"},
      {"exit 255", R"({"exit_code":255,"stderr":"","stdout":""})"},
      {"echo before; kill -9 $$", R"({"exit_code":-1,"stderr":"","stdout":"before\n"})"},
      {"", R"({"exit_code":0,"stderr":"","stdout":""})"},
      // Invalid bytes become U+FFFD; valid non-ASCII is written as it is.
      {"printf 'a\\377b\\303\\251'",
       "{\"exit_code\":0,\"stderr\":\"\",\"stdout\":\"a\xEF\xBF\xBD"
       "b\xC3\xA9\"}"},
      {"printf '\\342\\200' >&2", "{\"exit_code\":0,\"stderr\":\"\xEF\xBF\xBD\",\"stdout\":\"\"}"},
      {R"(printf 'q"\\\t\001')", R"({"exit_code":0,"stderr":"","stdout":"q\"\\\t\u0001"})"},
      // One argument to the shell: pipes, redirections and ';' work as typed.
      {"printf 'one\\ntwo\\n' | tr a-z A-Z | sort -r; echo hidden > /dev/null; echo e 1>&2",
       R"({"exit_code":0,"stderr":"e\n","stdout":"TWO\nONE\n"})"},
      {"false; echo $?", R"({"exit_code":0,"stderr":"","stdout":"1\n"})"},
  };
  asio::io_context ctx;
  for (const auto& c : cases) {
    EXPECT_EQ(run(ctx, c.command), ToolOutcome::success(c.text)) << c.command;
  }
}

TEST(ShellExec, MissingOrNonStringCommand) {
  asio::io_context ctx;
  for (const char* args : {"null", "{}", "[]", "\"ls\"", R"({"command":5})", R"({"command":null})",
                           R"({"command":["ls"]})", R"({"cmd":"ls"})"}) {
    EXPECT_EQ(call(ctx, args), ToolOutcome::failure("missing 'command'")) << args;
  }
}

TEST(ShellExec, ACommandWithANulIsRefusedAndNotRun) {
  const testing::TempHome home;
  asio::io_context ctx;
  const auto marker = home.path() / "ran";
  const std::string command = "touch " + marker.string() + std::string("\0; rm -rf x", 11);
  EXPECT_EQ(run(ctx, command),
            ToolOutcome::failure("shell_exec: the command contains a NUL character"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ShellExec, TimeoutArgumentParsing) {
  struct Case {
    const char* args;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"null", 30},
      {"{}", 30},
      {R"({"timeout_secs":null})", 30},
      {R"({"timeout_secs":-1})", 30},
      {R"({"timeout_secs":5.5})", 30},
      {R"({"timeout_secs":10.0})", 30},
      {R"({"timeout_secs":1e3})", 30},
      {R"({"timeout_secs":"5"})", 30},
      {R"({"timeout_secs":true})", 30},
      {R"({"timeout_secs":[5]})", 30},
      {R"({"timeout_secs":0})", 0},
      {R"({"timeout_secs":7})", 7},
      {R"({"timeout_secs":18446744073709551615})", 18446744073709551615ULL},
  };
  for (const auto& c : cases) {
    auto args = parse_json_strict(c.args);
    ASSERT_TRUE(args) << c.args;
    EXPECT_EQ(detail::parse_timeout(*args), c.limit) << c.args;
  }
  // Integers built in code are signed in nlohmann; they count the same.
  EXPECT_EQ(detail::parse_timeout(Json{{"timeout_secs", 7}}), 7U);
  EXPECT_EQ(detail::parse_timeout(Json{{"timeout_secs", -7}}), 30U);
}

TEST(ShellExec, DeadlineOverflowMeansNoDeadline) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(detail::deadline_after(now, 0), now);
  EXPECT_EQ(detail::deadline_after(now, 7), now + std::chrono::seconds(7));
  EXPECT_EQ(detail::deadline_after(now, 18446744073709551615ULL), std::nullopt);
  EXPECT_EQ(detail::deadline_after(now, 9223372036854775807ULL), std::nullopt);
}

TEST(ShellExec, LargeOutputOnBothStreamsDoesNotStall) {
  // Each stream gets far more than a pipe holds, stderr first: a reader that drained stdout
  // alone would wait for ever.
  asio::io_context ctx;
  const auto outcome = run(ctx,
                           "head -c 3000000 /dev/zero | tr '\\0' e >&2; "
                           "head -c 2000000 /dev/zero | tr '\\0' o; echo tail >&2");
  ASSERT_TRUE(outcome.ok) << outcome.full_text().substr(0, 200);
  auto value = parse_json_strict(outcome.full_text());
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["exit_code"], 0);
  EXPECT_EQ((*value)["stderr"].get<std::string>(), std::string(3000000, 'e') + "tail\n");
  EXPECT_EQ((*value)["stdout"].get<std::string>(), std::string(2000000, 'o'));
}

TEST(ShellExec, OutputBeyondTheCapIsDrainedAndMarked) {
  EXPECT_EQ(detail::kOutputCap, 67108864U);
  EXPECT_EQ(detail::truncation_note(detail::kOutputCap), "\n[output truncated: more than 64 MiB]");
  EXPECT_EQ(detail::truncation_note(1000), "\n[output truncated: more than 1000 bytes]");

  asio::io_context ctx;
  detail::RunOptions options;
  options.output_cap = 1000;
  // 500 kB past the cap: the child finishes only if the rest is read and dropped.
  const auto outcome = run_until_answer(
      ctx, detail::run_shell_command("head -c 500000 /dev/zero | tr '\\0' a; printf %01000d 0 >&2",
                                     30, options));
  EXPECT_EQ(outcome,
            ToolOutcome::success("{\"exit_code\":0,\"stderr\":\"" + std::string(1000, '0') +
                                 "\",\"stdout\":\"" + std::string(1000, 'a') +
                                 "\\n[output truncated: more than 1000 bytes]\"}"));
}

// Bytes that the outcome's text takes in the answer frame, where it is itself a JSON string.
std::size_t answer_frame_bytes(const ToolOutcome& outcome) {
  std::size_t total = 0;
  for (const TextPart& part : outcome.parts)
    total += escaped_size(part.bytes, part.level == Escape::None ? Escape::Once : Escape::Twice);
  return total;
}

// Control characters take seven bytes each in the answer (escaped inside the tool's JSON text,
// which the answer carries as a string): each stream is cut by its share of the answer, so both
// together stay within the relay's frame limit whatever a command prints.
TEST(ShellExec, TheAnswerIsBoundedForOutputThatEscapesWorst) {
  EXPECT_EQ(detail::kAnswerShare, 3 * detail::kOutputCap);
  EXPECT_LT(2 * detail::kAnswerShare + 4096, std::size_t{512} << 20);
  EXPECT_EQ(detail::answer_truncation_note(detail::kAnswerShare),
            "\n[output truncated: more than 192 MiB in the answer]");

  asio::io_context ctx;
  detail::RunOptions options;
  options.output_cap = 1000;
  options.answer_share = 3000;
  // Both streams: as many control characters as the cap keeps, and then some; quotes and
  // backslashes (four bytes each there) on the way.
  const auto outcome = run_until_answer(
      ctx, detail::run_shell_command("head -c 5000 /dev/zero | tr '\\0' '\\001' >&2; "
                                     "head -c 5000 /dev/zero | tr '\\0' '\\042'",
                                     30, options));
  ASSERT_TRUE(outcome.ok);
  const std::string note = detail::answer_truncation_note(3000);
  EXPECT_EQ(outcome,
            ToolOutcome::success(
                "{\"exit_code\":0,\"stderr\":" + quote_json(std::string(428, '\x01') + note) +
                ",\"stdout\":" + quote_json(std::string(750, '"') + note) + "}"));
  EXPECT_LE(answer_frame_bytes(outcome), 2 * (3000 + 2 * note.size()) + 100);

  // Plain text that escapes to one byte a byte is cut by the cap, as before.
  const auto plain = run_until_answer(
      ctx, detail::run_shell_command("head -c 5000 /dev/zero | tr '\\0' a", 30, options));
  EXPECT_EQ(plain, ToolOutcome::success("{\"exit_code\":0,\"stderr\":\"\",\"stdout\":\"" +
                                        std::string(1000, 'a') +
                                        "\\n[output truncated: more than 1000 bytes]\"}"));
}

// What the answer says for raw output bytes: their JSON string literal, U+FFFD for each maximal
// invalid subsequence.
std::string shell_answer(const std::string& out) {
  return "{\"exit_code\":0,\"stderr\":\"\",\"stdout\":" + quote_json(out) + "}";
}

// Output arrives in reads that end anywhere: characters, invalid sequences and escapes cut by
// the ends of the reads, text dense with escapes, and a character cut by the cap all read as
// the whole output escaped in one pass.
TEST(ShellExec, OutputInReadsThatEndAnywhereReadsAsTheWholeOutputEscaped) {
  const testing::TempHome home;
  std::mt19937 random(7);
  const std::string alphabet =
      std::string("ab \"\\\t\n\x01 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ") +
      "\xFF\xE2\x82\xC3\xF0\x9F\x80\x80\x80";
  std::string mixed;
  while (mixed.size() < 600000) mixed += alphabet[random() % alphabet.size()];
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t cap;
  };
  const Case cases[] = {
      {"mixed", mixed, detail::kOutputCap},
      {"control characters", std::string(300000, '\x01') + "tail \xC3\xA9", detail::kOutputCap},
      {"cut by the cap", std::string(99999, 'a') + "\xE2\x82\xAC and on", 100001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file_bytes(home.path() / "out.bin", c.bytes);
    asio::io_context ctx;
    detail::RunOptions options;
    options.output_cap = c.cap;
    // Odd-sized writes, so that the reads end all over the place.
    const auto outcome = run_until_answer(
        ctx,
        detail::run_shell_command(
            "dd bs=4093 status=none if='" + (home.path() / "out.bin").string() + "'", 30, options));
    const std::string kept = c.bytes.size() > c.cap
                                 ? c.bytes.substr(0, c.cap) + detail::truncation_note(c.cap)
                                 : c.bytes;
    EXPECT_TRUE(outcome == ToolOutcome::success(shell_answer(kept)));
  }
}

TEST(ShellExec, DefaultSignalsAndEmptyMaskInTheChild) {
  // This process ignores SIGPIPE and blocks SIGUSR2, as a GUI program may; the command must
  // not inherit either.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  asio::io_context ctx;
  const auto head = run(ctx, "yes | head -n 1");
  const auto status = run(ctx, "grep -E '^Sig(Blk|Ign)' /proc/self/status");

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  EXPECT_EQ(head, ToolOutcome::success(R"({"exit_code":0,"stderr":"","stdout":"y\n"})"));
  ASSERT_TRUE(status.ok);
  auto value = parse_json_strict(status.full_text());
  ASSERT_TRUE(value);
  expect_clean_signal_state((*value)["stdout"].get<std::string>());
}

TEST(ShellExec, ChildSeesOnlyDescriptorsZeroToTwo) {
  // Neither carries close-on-exec, like the sockets Asio opens.
  const int plain = ::open("/dev/null", O_RDONLY);
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain, 3);
  ASSERT_GE(sock, 3);
  asio::io_context ctx;
  // "; true" keeps the shell from replacing itself with ls, so ls lists the shell's table.
  const auto listing = run(ctx, "ls /proc/$$/fd; true");
  const auto direct = run(ctx, "test -e /proc/$$/fd/" + std::to_string(plain) + " || test -e " +
                                   "/proc/$$/fd/" + std::to_string(sock) + "; echo $?");
  ::close(plain);
  ::close(sock);
  EXPECT_EQ(listing, ToolOutcome::success(R"({"exit_code":0,"stderr":"","stdout":")" +
                                          dump_compact(Json(expected_std_fds())).substr(1) + "}"));
  EXPECT_EQ(direct, ToolOutcome::success(R"({"exit_code":0,"stderr":"","stdout":"1\n"})"));
}

TEST(ShellExec, TimeoutZeroAnswersAtOnceAndTheCommandRunsOn) {
  testing::TempHome home;
  BlockedCommand blocked(home.path());
  const fs::path ran = home.path() / "ran";
  asio::io_context ctx;
  const auto outcome =
      call(ctx, dump_compact(Json{{"command", blocked.command("echo ran > " + quoted(ran))},
                                  {"timeout_secs", 0}}));
  EXPECT_EQ(outcome, ToolOutcome::failure("Command timed out after 0s"));

  // The answer came while the command was still held up on its fifo.
  const pid_t pid = blocked.wait_until_blocked();
  EXPECT_TRUE(process_exists(pid));
  EXPECT_FALSE(fs::exists(ran));

  blocked.release();
  drain(ctx);  // returns once the exit watch has reaped the child
  EXPECT_EQ(testing::read_file_bytes(ran), "ran\n");
  EXPECT_FALSE(process_exists(pid)) << "left a zombie";
}

TEST(ShellExec, LimitPassesThenTheChildIsReapedWhenItEnds) {
  for (const bool use_pidfd : {true, false}) {
    SCOPED_TRACE(use_pidfd ? "pidfd" : "reaper thread");
    testing::TempHome home;
    BlockedCommand blocked(home.path());
    asio::io_context ctx;
    ASSERT_TRUE(run(ctx, "true").ok);  // the io_context opens its own descriptors on first use
    detail::RunOptions options;
    options.use_pidfd = use_pidfd;
    const int fds_before = count_open_fds();
    const auto outcome =
        run_until_answer(ctx, detail::run_shell_command(blocked.command("true"), 1, options));
    EXPECT_EQ(outcome, ToolOutcome::failure("Command timed out after 1s"));

    const pid_t pid = blocked.wait_until_blocked();
    EXPECT_TRUE(process_exists(pid)) << "the command must not be killed";
    blocked.release();
    drain(ctx);
    EXPECT_FALSE(process_exists(pid)) << "left a zombie";
    EXPECT_EQ(open_fds_once_settled_at(fds_before), fds_before);
  }
}

TEST(ShellExec, ReaperThreadPathGivesTheSameAnswer) {
  asio::io_context ctx;
  detail::RunOptions options;
  options.use_pidfd = false;
  EXPECT_EQ(run_until_answer(ctx, detail::run_shell_command("printf hi; exit 4", 30, options)),
            ToolOutcome::success(R"({"exit_code":4,"stderr":"","stdout":"hi"})"));
  EXPECT_EQ(run_until_answer(ctx, detail::run_shell_command("kill -9 $$", 30, options)),
            ToolOutcome::success(R"({"exit_code":-1,"stderr":"","stdout":""})"));
}

TEST(ShellExec, CancelledCallAnswersAndStillReapsTheChild) {
  testing::TempHome home;
  BlockedCommand blocked(home.path());
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::optional<ToolOutcome> result;
  asio::co_spawn(ctx, detail::run_shell_command(blocked.command("true"), 3600),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&result](const std::exception_ptr& e, ToolOutcome o) {
                       result = e ? ToolOutcome::failure("exception") : std::move(o);
                     }));
  ctx.poll();  // up to the wait for the command
  ASSERT_FALSE(result);
  cancel.emit(asio::cancellation_type::terminal);
  while (!result && ctx.run_one() > 0) {
  }
  ctx.restart();
  EXPECT_EQ(result, ToolOutcome::failure("shell_exec: Operation canceled (os error 125)"));

  const pid_t pid = blocked.wait_until_blocked();
  EXPECT_TRUE(process_exists(pid));
  blocked.release();
  drain(ctx);
  EXPECT_FALSE(process_exists(pid)) << "left a zombie";
}

TEST(ShellExec, NoDescriptorLeaks) {
  asio::io_context ctx;
  EXPECT_TRUE(run(ctx, "true").ok);  // lets the io_context open its own descriptors first
  const int before = count_open_fds();
  EXPECT_TRUE(run(ctx, "echo out; echo err >&2").ok);
  EXPECT_TRUE(run(ctx, "kill -9 $$").ok);
  EXPECT_EQ(call(ctx, R"({"command":"true","timeout_secs":0})"),
            ToolOutcome::failure("Command timed out after 0s"));
  drain(ctx);
  EXPECT_EQ(count_open_fds(), before);
}

TEST(ShellExec, SpawnFailureIsReported) {
  // posix_spawnp searches our PATH for "sh".
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-corvane-dir", 1);
  asio::io_context ctx;
  const int before = count_open_fds();
  const auto outcome = run(ctx, "true");
  const int after = count_open_fds();
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(outcome, ToolOutcome::failure("shell_exec: No such file or directory (os error 2)"));
  EXPECT_EQ(after, before);
}

TEST(ShellExec, ConcurrentCommandsOnAMultiThreadedContext) {
  // The connection's io_context runs on two threads, as here.
  asio::io_context ctx;
  constexpr int kCommands = 8;
  std::vector<std::optional<ToolOutcome>> results(kCommands);
  for (int i = 0; i < kCommands; ++i) {
    asio::co_spawn(
        ctx,
        detail::run_shell_command(
            "printf " + std::to_string(i) + "; printf x >&2; exit " + std::to_string(i), 30, {}),
        [&results, i](const std::exception_ptr& e, ToolOutcome o) {
          results[i] = e ? ToolOutcome::failure("exception") : std::move(o);
        });
  }
  std::thread other([&ctx] { ctx.run(); });
  ctx.run();
  other.join();
  for (int i = 0; i < kCommands; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(results[i], ToolOutcome::success("{\"exit_code\":" + n +
                                               ",\"stderr\":\"x\",\"stdout\":\"" + n + "\"}"));
  }
}

// Waits, within a generous bound, until path exists.
bool wait_for_file(const fs::path& path) {
  return corvane::testing::eventually([&] { return fs::exists(path); }, std::chrono::seconds(20));
}

// Waits, within a generous bound, until pid has been reaped.
bool wait_until_gone(pid_t pid) {
  return corvane::testing::eventually([&] { return !process_exists(pid); },
                                      std::chrono::seconds(20));
}

TEST(SpawnDetached, MissingProgramIsAnError) {
  const auto status = spawn_detached({"corvane-no-such-program", "https://example.org"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "failed to start corvane-no-such-program: No such file or directory (os error 2)");
  EXPECT_FALSE(spawn_detached({}));
}

TEST(SpawnDetached, StartsWithCleanStateAndIsReaped) {
  testing::TempHome home;
  const fs::path report = home.path() / "report";
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 3);
  // The argument reaches the program unchanged, never through a shell of ours.
  const std::string odd = "a b;$(echo no)'\"";
  // exec, not a redirected group: dash would keep the old stdout on a spare descriptor.
  const std::string script = "exec > " + quoted(report) +
                             ".tmp; echo $$; ls /proc/$$/fd; "
                             "grep -E '^Sig(Blk|Ign)' /proc/self/status; printf '%s\\n' \"$1\"; "
                             "mv " +
                             quoted(report) + ".tmp " + quoted(report);
  const auto status = spawn_detached({"sh", "-c", script, "sh", odd});
  ::close(plain);
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(wait_for_file(report));

  const std::string text = testing::read_file_bytes(report);
  const pid_t pid = static_cast<pid_t>(std::stol(text));
  std::string std_fds = "0\n";
  for (int fd = 1; fd < 3; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) std_fds += std::to_string(fd) + "\n";
  // Lines: pid, the descriptor listing, the two signal lines, the argument.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  std::string listing;
  for (std::size_t i = 1; i + 3 < lines.size(); ++i) listing += lines[i] + "\n";
  EXPECT_EQ(listing, std_fds);
  ASSERT_GE(lines.size(), 4U);
  expect_clean_signal_state(lines[lines.size() - 3] + "\n" + lines[lines.size() - 2]);
  EXPECT_EQ(lines.back(), odd);
  EXPECT_TRUE(wait_until_gone(pid)) << "left a zombie";
}

TEST(SpawnDetached, TrueSucceedsAndLeavesNoZombie) {
  // Children of ours, running or zombie: the reaper thread must take the last one away.
  auto children = [] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat;
      try {
        stat = testing::read_file_bytes(entry.path() / "stat");
      } catch (...) {
        continue;  // gone meanwhile
      }
      const auto close = stat.rfind(')');
      char state = 0;
      int ppid = 0;
      if (close != std::string::npos &&
          std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid())
        ++count;
    }
    return count;
  };
  ASSERT_EQ(children(), 0);
  ASSERT_TRUE(spawn_detached({"true"}));
  EXPECT_TRUE(
      corvane::testing::eventually([&] { return children() == 0; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace corvane::tools
