#include "tools/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "common/json.h"
#include "common/memory.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "tools/args.h"
#include "tools/process.h"

namespace corvane::tools {
namespace asio = boost::asio;

namespace detail {

std::string truncation_note(std::size_t cap) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string amount = cap % kMiB == 0 && cap != 0 ? std::to_string(cap / kMiB) + " MiB"
                                                         : std::to_string(cap) + " bytes";
  return "\n[output truncated: more than " + amount + "]";
}

std::string answer_truncation_note(std::size_t share) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string amount = share % kMiB == 0 && share != 0 ? std::to_string(share / kMiB) + " MiB"
                                                             : std::to_string(share) + " bytes";
  return "\n[output truncated: more than " + amount + " in the answer]";
}

std::uint64_t parse_timeout(const Json& args) {
  constexpr std::uint64_t kDefault = 30;
  if (!args.is_object()) return kDefault;
  const auto it = args.find("timeout_secs");
  if (it == args.end()) return kDefault;
  // 10.0 is a float and stays the default, like 5.5.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value >= 0 ? static_cast<std::uint64_t>(value) : kDefault;
  }
  return kDefault;
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::steady_clock::time_point now, std::uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (room.count() < 0 || seconds > static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

}  // namespace detail

namespace {

// Pipe capacity asked for a command's standard output (the system's largest by default).
constexpr int kPipeBytes = 1 << 20;

using boost::system::error_code;

std::string describe(const error_code& error) {
  if (error.category() == boost::system::system_category()) return os_error_text(error.value());
  return error.message();
}

// How the end of the child is noticed: a pidfd turns readable when it exits (we then reap it
// with waitpid on its pid), or a reaper thread that has already reaped it writes the status to
// an eventfd.
struct ExitWatch {
  UniqueFd fd;
  bool is_pidfd = true;
};

Result<ExitWatch> watch_exit(pid_t pid, bool use_pidfd) {
  if (use_pidfd) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) return ExitWatch{UniqueFd(static_cast<int>(fd)), true};
  }
  UniqueFd event(::eventfd(0, EFD_CLOEXEC));
  if (event.get() < 0) {
    const int error = errno;
    detail::reap_in_background(pid);
    return make_error(os_error_text(error));
  }
  const int notify = ::fcntl(event.get(), F_DUPFD_CLOEXEC, 3);
  if (notify < 0) {
    const int error = errno;
    detail::reap_in_background(pid);
    return make_error(os_error_text(error));
  }
  if (!detail::reap_in_background(pid, notify)) return make_error(os_error_text(EAGAIN));
  return ExitWatch{std::move(event), false};
}

// One running command. All of its handlers run on its strand; the pending operations hold it
// alive through shared_ptr, so after a time-out the exit watch alone keeps it until the child
// has been reaped, whatever becomes of the caller.
class ShellRun : public std::enable_shared_from_this<ShellRun> {
 public:
  using Handler = asio::any_completion_handler<void(ToolOutcome)>;

  ShellRun(const asio::any_io_executor& executor, pid_t pid, std::uint64_t limit_secs,
           std::size_t cap, std::size_t answer_share)
      : strand_(asio::make_strand(executor)),
        out_(strand_),
        err_(strand_),
        exit_(strand_),
        timer_(strand_),
        kill_timer_(strand_),
        pid_(pid),
        limit_secs_(limit_secs),
        cap_(cap),
        answer_share_(answer_share) {}

  // Takes the descriptors; on failure every one of them is closed and the child is left to a
  // reaper. Called once, before start.
  Status adopt(ExitWatch watch, UniqueFd out, UniqueFd err) {
    exit_is_pidfd_ = watch.is_pidfd;
    error_code ec;
    exit_.assign(watch.fd.get(), ec);
    if (ec) {
      if (exit_is_pidfd_) detail::reap_in_background(pid_);
      return make_error(describe(ec));
    }
    watch.fd.release();
    for (auto [stream, fd] : {std::pair{&out_, &out}, std::pair{&err_, &err}}) {
      stream->fd.assign(fd->get(), ec);
      if (ec) {
        // The exit watch is in place: let it reap the child with no one waiting for the answer.
        finished_ = true;
        out_.fd.close(ec);
        err_.fd.close(ec);
        asio::post(strand_, [self = shared_from_this()] { self->wait_for_exit(); });
        return make_error(describe(ec));
      }
      fd->release();
    }
    return Ok{};
  }

  template <typename CompletionHandler>
  void start(CompletionHandler&& handler) {
    handler_executor_ = asio::get_associated_executor(handler, strand_.get_inner_executor());
    handler_.emplace(std::forward<CompletionHandler>(handler));
    // The type-erased handler has taken over the caller's slot and forwards to its own.
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none)
          return;
        if (auto self = weak.lock()) {
          // Total: the call is called off, and the command with it (its process group);
          // terminal or partial: only the waiting ends and the command runs on, as after a
          // time-out.
          const bool stop =
              (type & asio::cancellation_type::total) != asio::cancellation_type::none;
          asio::post(self->strand_, [self, stop] {
            if (stop) self->stop_group();
            self->finish(ToolOutcome::failure("shell_exec: " + os_error_text(ECANCELED)));
          });
        }
      });
    }
    asio::post(strand_, [self = shared_from_this()] { self->begin(); });
  }

 private:
  struct Stream {
    explicit Stream(const asio::strand<asio::any_io_executor>& strand) : fd(strand) {}
    asio::posix::stream_descriptor fd;
    std::string kept;
    bool truncated = false;
    bool at_end = false;
    // Bytes the kept text takes in the answer, once counted (see fit_answer).
    std::size_t answer_bytes = 0;
    bool counted = false;
    bool answer_full = false;  // cut by its share of the answer rather than by the cap
    std::array<char, std::size_t{64} * 1024> chunk{};
  };

  // Ends the command's process group: TERM now and KILL after the grace, so that what ignores
  // TERM or runs in the background goes too. The group outlives its leader while any member
  // is left, and its number is not handed out again meanwhile.
  void stop_group() {
    if (group_stopped_) return;
    group_stopped_ = true;
    (void)::kill(-pid_, SIGTERM);
    kill_timer_.expires_after(detail::kKillGrace);
    kill_timer_.async_wait(
        [self = shared_from_this()](const error_code&) { (void)::kill(-self->pid_, SIGKILL); });
  }

  void begin() {
    // Armed even when the call was cancelled before this step: the child must be reaped.
    wait_for_exit();
    if (finished_) return;
    if (limit_secs_ == 0) {
      finish(ToolOutcome::failure("Command timed out after 0s"));
      return;
    }
    if (auto deadline = detail::deadline_after(std::chrono::steady_clock::now(), limit_secs_)) {
      timer_.expires_at(*deadline);
      timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (ec || self->finished_) return;
        self->finish(ToolOutcome::failure("Command timed out after " +
                                          std::to_string(self->limit_secs_) + "s"));
      });
    }
    read_more(out_);
    read_more(err_);
  }

  void read_more(Stream& stream) {
    stream.fd.async_read_some(asio::buffer(stream.chunk), [self = shared_from_this(), &stream](
                                                              const error_code& ec, std::size_t n) {
      self->on_read(stream, ec, n);
    });
  }

  void on_read(Stream& stream, const error_code& ec, std::size_t n) {
    if (finished_) return;
    // Past the cap the pipe is still drained, so that the child is not stalled on a full pipe.
    const std::size_t take = fit_answer(stream, std::min(n, cap_ - stream.kept.size()));
    if (stream.kept.capacity() - stream.kept.size() < take) {
      // Fourfold growth copies a third of the bytes that doubling would, and the fresh room is
      // asked for in huge pages.
      constexpr std::size_t kFirstRoom = std::size_t{256} * 1024;
      stream.kept.reserve(std::min(
          cap_, std::max({kFirstRoom, stream.kept.size() + take, stream.kept.capacity() * 4})));
      advise_huge_pages(stream.kept);
    }
    stream.kept.append(stream.chunk.data(), take);
    if (take < n) stream.truncated = true;
    if (!ec) {
      read_more(stream);
    } else if (ec == asio::error::eof) {
      stream.at_end = true;
      finish_if_complete();
    } else {
      finish(ToolOutcome::failure("shell_exec: " + describe(ec)));
    }
  }

  // How many of the first `take` bytes of the stream's chunk still fit in its share of the
  // answer, where the stream is escaped twice (inside this tool's JSON text, which the answer
  // carries as a string): a control character takes seven bytes there. Counted only once the
  // kept bytes could take more than the share at seven bytes each.
  std::size_t fit_answer(Stream& stream, std::size_t take) {
    constexpr std::size_t kWorstGrowth = 7;
    if (stream.answer_full) return 0;
    if (!stream.counted) {
      if ((stream.kept.size() + take) * kWorstGrowth <= answer_share_) return take;
      stream.answer_bytes = escaped_size(stream.kept, Escape::Twice);
      stream.counted = true;
    }
    const std::string_view chunk(stream.chunk.data(), take);
    // A character cut by the end of a chunk counts as invalid bytes here, which take at least
    // as much room as the character: the count never falls short of the answer.
    if (const std::size_t cost = escaped_size(chunk, Escape::Twice);
        stream.answer_bytes + cost <= answer_share_) {
      stream.answer_bytes += cost;
      return take;
    }
    std::size_t fit = 0;
    for (; fit < take; ++fit) {
      const std::size_t one = escaped_size(chunk.substr(fit, 1), Escape::Twice);
      if (stream.answer_bytes + one > answer_share_) break;
      stream.answer_bytes += one;
    }
    stream.answer_full = true;
    return fit;
  }

  void wait_for_exit() {
    exit_.async_wait(asio::posix::descriptor_base::wait_read,
                     [self = shared_from_this()](const error_code& ec) { self->on_exit(ec); });
  }

  void on_exit(const error_code& ec) {
    if (ec) {
      // The watch is lost; a reaper thread takes over so that the child is not left a zombie.
      if (exit_is_pidfd_) detail::reap_in_background(pid_);
      if (!finished_) finish(ToolOutcome::failure("shell_exec: " + describe(ec)));
      return;
    }
    int status = 0;
    int wait_error = 0;
    if (exit_is_pidfd_) {
      pid_t reaped = -1;
      do {
        reaped = ::waitpid(pid_, &status, WNOHANG);
      } while (reaped < 0 && errno == EINTR);
      if (reaped == 0) {
        wait_for_exit();
        return;
      }
      if (reaped < 0) wait_error = errno;
    } else {
      std::uint64_t value = 0;
      const ssize_t got = ::read(exit_.native_handle(), &value, sizeof value);
      if (got != static_cast<ssize_t>(sizeof value)) {
        wait_for_exit();
        return;
      }
      if ((value & detail::kReaped) != 0)
        status = static_cast<int>(value & 0xFFFFFFFFu);
      else
        wait_error = static_cast<int>(value & 0xFFFFFFFFu);
    }
    if (finished_) return;
    if (wait_error != 0) {
      finish(ToolOutcome::failure("shell_exec: " + os_error_text(wait_error)));
      return;
    }
    status_ = status;
    finish_if_complete();
  }

  void finish_if_complete() {
    if (finished_ || !out_.at_end || !err_.at_end || !status_) return;
    const int exit_code = WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    // Member order is part of the answer: "exit_code", "stderr", "stdout". The streams stay
    // raw: the answer escapes them once, on its way out (a large output is never escaped here
    // and then again around this text).
    std::vector<TextPart> parts;
    parts.reserve(5);
    parts.push_back(
        {"{\"exit_code\":" + std::to_string(exit_code) + ",\"stderr\":\"", Escape::None});
    parts.push_back({captured(err_), Escape::Once});
    parts.push_back({"\",\"stdout\":\"", Escape::None});
    parts.push_back({captured(out_), Escape::Once});
    parts.push_back({"\"}", Escape::None});
    finish(ToolOutcome::success_parts(std::move(parts)));
  }

  // The captured bytes, moved. They stay raw: escaping them replaces each maximal invalid UTF-8
  // subsequence with one U+FFFD, and the note changes no such sequence (one cut by the cap is
  // just as invalid before the note's line break).
  std::string captured(Stream& stream) const {
    std::string text = std::move(stream.kept);
    if (stream.answer_full) {
      text += detail::answer_truncation_note(answer_share_);
    } else if (stream.truncated) {
      text += detail::truncation_note(cap_);
    }
    return text;
  }

  // Delivers the one answer. Anything still running is let go: our pipe ends are closed (the
  // child gets EPIPE or SIGPIPE if it writes on) and the exit watch, if armed, stays armed to
  // reap the child.
  void finish(ToolOutcome outcome) {
    if (finished_) return;
    finished_ = true;
    error_code ignored;
    timer_.cancel();
    out_.fd.close(ignored);
    err_.fd.close(ignored);
    if (!handler_) return;
    Handler handler = std::move(*handler_);
    handler_.reset();
    asio::post(handler_executor_,
               [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                 // Our cancellation handler must not outlive the operation that it cancels.
                 auto slot = asio::get_associated_cancellation_slot(handler);
                 if (slot.is_connected()) slot.clear();
                 std::move(handler)(std::move(outcome));
               });
  }

  asio::strand<asio::any_io_executor> strand_;
  Stream out_;
  Stream err_;
  asio::posix::stream_descriptor exit_;
  bool exit_is_pidfd_ = true;
  asio::steady_timer timer_;
  asio::steady_timer kill_timer_;
  bool group_stopped_ = false;
  const pid_t pid_;
  const std::uint64_t limit_secs_;
  const std::size_t cap_;
  const std::size_t answer_share_;
  std::optional<int> status_;
  bool finished_ = false;
  std::optional<Handler> handler_;
  // Where the answer is delivered: the awaiting coroutine's executor.
  asio::any_io_executor handler_executor_;
};

Result<std::shared_ptr<ShellRun>> start_command(const asio::any_io_executor& executor,
                                                const std::string& command,
                                                std::uint64_t limit_secs,
                                                const detail::RunOptions& options) {
  auto out_pipe = detail::make_pipe();
  if (!out_pipe) return make_error(out_pipe.error());
  UniqueFd out_read(out_pipe->read_end), out_write(out_pipe->write_end);
  // A larger pipe lets a chatty command write on while we read: with the default 64 KiB, every
  // 64 KiB of output costs a pair of context switches. Best effort: the system may refuse it.
  (void)::fcntl(out_read.get(), F_SETPIPE_SZ, kPipeBytes);
  auto err_pipe = detail::make_pipe();
  if (!err_pipe) return make_error(err_pipe.error());
  UniqueFd err_read(err_pipe->read_end), err_write(err_pipe->write_end);

  detail::ChildStdio stdio;
  stdio.stdout_fd = out_write.get();
  stdio.stderr_fd = err_write.get();
  // A cancelled call stops the command's whole tree through its group.
  stdio.new_process_group = true;
  const auto argv =
      contained_argv(options.containment != nullptr ? *options.containment : host_containment(),
                     command, options.tasks_limit);
  auto pid = detail::spawn_child(argv, stdio);
  // Only the child may hold the write ends, or the pipes would never reach their end.
  out_write.reset();
  err_write.reset();
  if (!pid) return make_error(pid.error());

  auto watch = watch_exit(*pid, options.use_pidfd);
  if (!watch) return make_error(watch.error());
  auto run = std::make_shared<ShellRun>(executor, *pid, limit_secs, options.output_cap,
                                        options.answer_share);
  if (auto adopted = run->adopt(std::move(*watch), std::move(out_read), std::move(err_read));
      !adopted)
    return make_error(adopted.error());
  return run;
}

}  // namespace

namespace detail {

asio::awaitable<ToolOutcome> run_shell_command(std::string command, std::uint64_t limit_secs,
                                               RunOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  auto started = start_command(executor, command, limit_secs, options);
  if (!started) co_return ToolOutcome::failure("shell_exec: " + started.error());
  // The run is moved out when the operation starts: the awaiting frame must not own it, or a
  // run left pending at shutdown and the frame would keep each other alive. The initiation is a
  // named object because GCC 12 destroys lambda captures in a co_await expression twice.
  auto initiation = [run = std::move(*started)](auto handler) mutable {
    auto owned = std::move(run);
    owned->start(std::move(handler));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ToolOutcome)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace detail

asio::awaitable<ToolOutcome> shell_exec(const Json& args, const ToolContext&) {
  const auto command = required_string(args, "command");
  if (!command) co_return ToolOutcome::failure(command.error());
  // Both are read before the first suspension; args belongs to the caller.
  std::string text(*command);
  // The shell would see the command only up to the NUL: another command than the one sent.
  if (text.find('\0') != std::string::npos)
    co_return ToolOutcome::failure("shell_exec: the command contains a NUL character");
  const std::uint64_t limit = detail::parse_timeout(args);
  co_return co_await detail::run_shell_command(std::move(text), limit);
}

}  // namespace corvane::tools
