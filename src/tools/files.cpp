#include "tools/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/home_directory.h"
#include "common/memory.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "tools/args.h"
#include "tools/blocking.h"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

std::string describe(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

constexpr const char* kNotRegular = "not a regular file";

std::string describe_size(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Status write_bytes(const fs::path& path, std::string_view bytes) {
  // O_NONBLOCK: opening a FIFO without a reader fails at once instead of waiting for one.
  const int raw =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (raw < 0) return make_error(os_error_text(errno));
  UniqueFd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return make_error(os_error_text(errno));
  // A device or a pipe could block for ever; only regular files are written.
  if (!S_ISREG(info.st_mode)) return make_error(kNotRegular);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (const int err = fd.close(); err != 0) return make_error(os_error_text(err));
  return Ok{};
}

}  // namespace

fs::path expand_path(std::string_view text) {
  if (text.empty() || text.front() != '~') return fs::path(text);
  // The byte after "~" must be a whole character; "~" with a multi-byte one is left alone.
  if (text.size() >= 2 && static_cast<unsigned char>(text[1]) >= 0x80) return fs::path(text);
  const auto home = home_directory();
  if (!home) return fs::path(text);
  if (text.size() == 1) return *home;
  return *home / fs::path(text.substr(2));
}

Result<std::string> read_text_file(const fs::path& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (raw < 0) return make_error(os_error_text(errno));
  UniqueFd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return make_error(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return make_error(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return make_error(kNotRegular);

  std::string content;
  // st_size is a hint only: /proc files report 0, and a file may grow while being read. Reads
  // ask for whole pages past the limit, since some kernel files (pagemap) refuse counts that
  // are not a multiple of their record size.
  constexpr std::size_t kPage = 4096;
  const std::size_t ceiling = limit + kPage;
  std::size_t capacity = kPage;
  if (info.st_size > 0)
    capacity += std::min<std::size_t>(static_cast<std::size_t>(info.st_size), limit);
  content.reserve(capacity);
  advise_huge_pages(content);
  content.resize(capacity);
  std::size_t size = 0;
  while (size <= limit) {
    if (size == content.size()) content.resize(std::min(content.size() * 2, ceiling));
    const ssize_t n = ::read(fd.get(), content.data() + size, content.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > limit) return make_error("file is larger than " + describe_size(limit));
  content.resize(size);
  if (!is_valid_utf8(content)) return make_error("stream did not contain valid UTF-8");
  return content;
}

// expand_path may consult the password database (no HOME), so it runs on the pool as well. The
// jobs write into this frame, which stays suspended until they have run; the resumption after
// the job orders those writes before the reads here.
boost::asio::awaitable<ToolOutcome> read_file(const Json& args, const ToolContext& context) {
  const auto path_arg = required_string(args, "path");
  if (!path_arg) co_return ToolOutcome::failure(path_arg.error());
  const std::string_view text = *path_arg;
  auto result =
      co_await run_blocking(context, [text] { return read_text_file(expand_path(text)); });
  if (!result) co_return ToolOutcome::failure("read_file: background task failed");
  if (!result->ok()) co_return ToolOutcome::failure("read_file: " + result->error());
  co_return ToolOutcome::success(std::move(**result));
}

boost::asio::awaitable<ToolOutcome> write_file(const Json& args, const ToolContext& context) {
  const auto path_arg = required_string(args, "path");
  if (!path_arg) co_return ToolOutcome::failure(path_arg.error());
  const auto content = required_string(args, "content");
  if (!content) co_return ToolOutcome::failure(content.error());
  // Both views point into the arguments, which dispatch_tool owns until this call returns.
  const std::string_view text = *path_arg;
  const std::string_view bytes = *content;
  fs::path path;

  auto created = co_await run_blocking(context, [text, &path]() -> Status {
    path = expand_path(text);
    const fs::path parent = path.parent_path();
    if (parent.empty()) return Ok{};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return make_error(describe(ec));
    return Ok{};
  });
  if (!created) co_return ToolOutcome::failure("create_dir: background task failed");
  if (!created->ok()) co_return ToolOutcome::failure("create_dir: " + created->error());

  auto written =
      co_await run_blocking(context, [&path, bytes] { return write_bytes(path, bytes); });
  if (!written) co_return ToolOutcome::failure("write_file: background task failed");
  if (!written->ok()) co_return ToolOutcome::failure("write_file: " + written->error());
  co_return ToolOutcome::success("Written " + std::to_string(bytes.size()) + " bytes to " +
                                 path.string());
}

}  // namespace corvane::tools
