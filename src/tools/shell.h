#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "tools/containment.h"
#include "tools/tool_context.h"
#include "tools/tool_outcome.h"

namespace corvane::tools {

// Runs "sh -c command" with a time limit and returns {"exit_code","stderr","stdout"} as JSON text.
boost::asio::awaitable<ToolOutcome> shell_exec(const Json& args, const ToolContext& context);

namespace detail {

// Each of stdout and stderr keeps at most this many bytes; the rest is read and dropped, and
// the kept text ends with truncation_note(cap).
inline constexpr std::size_t kOutputCap = std::size_t{64} << 20;

// "\n[output truncated: more than 64 MiB]" for the default cap ("... more than N bytes]" for a
// cap that is not a whole number of MiB).
std::string truncation_note(std::size_t cap);

// Each of stdout and stderr takes at most this many bytes in the answer frame, where it is
// escaped twice (a control character takes seven bytes there): the kept text stops short of
// that and ends with answer_truncation_note(share). Both streams together stay far below the
// relay's 512 MiB frame limit, and text that escapes to at most three bytes a byte (line
// breaks, tabs, any UTF-8) is cut by the cap first.
inline constexpr std::size_t kAnswerShare = 3 * kOutputCap;

// "\n[output truncated: more than 192 MiB in the answer]" for the default share.
std::string answer_truncation_note(std::size_t share);

// The limit in seconds that "timeout_secs" of the arguments gives: the value when it is a JSON
// integer that is not negative, otherwise 30.
std::uint64_t parse_timeout(const Json& args);

// now + seconds, or nothing when that passes the clock's range.
std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::steady_clock::time_point now, std::uint64_t seconds);

// How long a cancelled command's process group has between TERM and KILL.
inline constexpr std::chrono::seconds kKillGrace{2};

struct RunOptions {
  std::size_t output_cap = kOutputCap;
  std::size_t answer_share = kAnswerShare;
  // false: wait for the exit on a reaper thread, as when pidfd_open is unavailable.
  bool use_pidfd = true;
  // Null: what the machine offers (host_containment()).
  const Containment* containment = nullptr;
  std::uint32_t tasks_limit = kCommandTasksLimit;
};

// shell_exec after its arguments are read. Awaited on the caller's executor; blocks no thread.
boost::asio::awaitable<ToolOutcome> run_shell_command(std::string command, std::uint64_t limit_secs,
                                                      RunOptions options = {});

}  // namespace detail
}  // namespace corvane::tools
