#include "config/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "common/home_directory.h"
#include "common/os_error.h"
#include "common/private_file.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace corvane::config {
namespace {

std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

// The file holds the device token: a copy readable by others is narrowed to the owner, and so
// is its folder. Only the user's own file and folder are touched; failures change nothing.
void tighten_permissions(int fd, const struct stat& info, const std::filesystem::path& dir) {
  const uid_t me = ::geteuid();
  if (info.st_uid == me && (info.st_mode & 077) != 0) (void)::fchmod(fd, info.st_mode & 0700);
  const UniqueFd dir_fd(
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat dir_info {};
  if (dir_fd.get() >= 0 && ::fstat(dir_fd.get(), &dir_info) == 0 && dir_info.st_uid == me &&
      (dir_info.st_mode & 077) != 0) {
    (void)::fchmod(dir_fd.get(), dir_info.st_mode & 0700);
  }
}

// What a file that is not a regular one is, as the user would call it.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// A JSON parser's message says where the text went wrong, and quotes the text read there,
// which may be the token: the quotation is left out (and the library's tag with it).
std::string without_content(std::string message) {
  if (message.starts_with("[json.exception.")) {
    if (const auto tag_end = message.find("] "); tag_end != std::string::npos)
      message.erase(0, tag_end + 2);
  }
  constexpr std::string_view kQuote = "; last read: '";
  const auto quote = message.find(kQuote);
  if (quote == std::string::npos) return message;
  constexpr std::string_view kNext = "'; expected ";
  const auto next = message.rfind(kNext);
  if (next == std::string::npos || next < quote + kQuote.size()) return message.substr(0, quote);
  return message.substr(0, quote) + message.substr(next + 1);
}

}  // namespace

std::filesystem::path config_path() {
  const auto home = home_directory();
  return (home ? *home : std::filesystem::path(".")) / ".corvane" / "app-config.json";
}

Result<std::optional<AppConfig>> load_config() {
  // Nothing here may throw: a broken file must leave the program on its setup screen.
  try {
    const auto path = config_path();
    // O_NONBLOCK: a FIFO at the path must not wait for a writer; it is refused after fstat.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<AppConfig>{};
      return make_error("failed to open " + path.string() + ": " + os_error_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
      return make_error("failed to examine " + path.string() + ": " + os_error_text(errno));
    // A directory, a device (a link to /dev/zero never ends) or a pipe is not a configuration.
    if (!S_ISREG(info.st_mode))
      return make_error(path.string() + " is " + kind_of(info.st_mode) + ", not a regular file");
    // Whoever owns the file can change the modes it grants and the relay it trusts: only the
    // user's own file is used (root's copy too, when Corvane runs as root).
    if (info.st_uid != ::geteuid()) {
      return make_error(path.string() + " belongs to another user (uid " +
                        std::to_string(info.st_uid) +
                        "), who could change its settings: Corvane uses only a file of your own");
    }
    if (static_cast<std::uintmax_t>(info.st_size) > kConfigFileLimit)
      return make_error(path.string() + " is larger than 1 MiB");
    tighten_permissions(fd.get(), info, path.parent_path());

    // The size is checked again on the bytes read: the file may grow while it is read.
    std::string text(kConfigFileLimit + 1, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
      const ssize_t n = ::read(fd.get(), text.data() + size, text.size() - size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_error("failed to read " + path.string() + ": " + os_error_text(errno));
      }
      if (n == 0) break;
      size += static_cast<std::size_t>(n);
    }
    if (size > kConfigFileLimit) return make_error(path.string() + " is larger than 1 MiB");
    text.resize(size);
    if (!is_valid_utf8(text))
      return make_error(path.string() + ": stream did not contain valid UTF-8");

    auto config = parse_config(text);
    if (!config) return make_error(path.string() + ": " + without_content(config.error()));
    return std::optional<AppConfig>(std::move(*config));
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

Status check_config_writable() {
  const std::lock_guard lock(save_mutex());
  const auto path = config_path();
  const auto fail = [](const std::string& why) {
    return make_error("Corvane cannot save its settings: " + why);
  };
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    return fail(path.string() + " is " + kind_of(info.st_mode) + ", not a regular file");
  if (auto probed = probe_private_file(path); !probed) return fail(probed.error());
  return Ok{};
}

Status save_config(const AppConfig& config) {
  const std::lock_guard lock(save_mutex());
  return write_private_file(config_path(), to_json_pretty(config));
}

}  // namespace corvane::config
