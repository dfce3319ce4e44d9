#include "config/config_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include "common/os_error.h"
#include "common/utf8.h"

namespace corvane::config {
namespace {

std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

WriteFunction& write_function() {
  static WriteFunction f;
  return f;
}

// Closes a descriptor on every path out of save_config.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const long n = write_function() ? write_function()(fd, data.data(), data.size())
                                    : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    if (n == 0) return make_error(os_error_text(ENOSPC));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

// mkdir -p with 0700 for every directory created here.
Status make_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok{};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Ok{};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = make_private_directories(dir.parent_path()); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("failed to create " + dir.string() + ": " + os_error_text(errno));
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return make_error("failed to create " + dir.string() + ": " + os_error_text(ENOTDIR));
  }
  return Ok{};
}

// The file that a save replaces: the target of a symbolic link at path, else path itself.
std::filesystem::path resolve_target(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(target, ec)) break;
    const auto link = std::filesystem::read_symlink(target, ec);
    if (ec) break;
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target;
}

// The file holds the device token: a copy readable by others is narrowed to the owner, and so
// is its folder. Only the user's own file and folder are touched; failures change nothing.
void tighten_permissions(int fd, const struct stat& info, const std::filesystem::path& dir) {
  const uid_t me = ::geteuid();
  if (info.st_uid == me && (info.st_mode & 077) != 0) (void)::fchmod(fd, info.st_mode & 0700);
  Fd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat dir_info {};
  if (dir_fd.get() >= 0 && ::fstat(dir_fd.get(), &dir_info) == 0 && dir_info.st_uid == me &&
      (dir_info.st_mode & 077) != 0) {
    (void)::fchmod(dir_fd.get(), dir_info.st_mode & 0700);
  }
}

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream s;
  s << std::hex << rng();
  return s.str();
}

}  // namespace

std::optional<std::filesystem::path> home_directory() {
  // The platform's home directory, not a setting of ours. getenv is safe here: nothing in the
  // program calls setenv once threads run.
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  if (home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  passwd entry{};
  passwd* result = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path config_path() {
  const auto home = home_directory();
  return (home ? *home : std::filesystem::path(".")) / ".corvane" / "app-config.json";
}

Result<std::optional<AppConfig>> load_config() {
  // Nothing here may throw: a broken file must leave the program on its setup screen.
  try {
    const auto path = config_path();
    // O_NONBLOCK: a FIFO at the path must not wait for a writer; it is refused after fstat.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<AppConfig>{};
      return make_error("failed to open " + path.string() + ": " + os_error_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
      return make_error("failed to examine " + path.string() + ": " + os_error_text(errno));
    // A directory, a device (a link to /dev/zero never ends) or a pipe is not a configuration.
    if (!S_ISREG(info.st_mode)) return make_error(path.string() + " is not a regular file");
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
    if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");

    auto config = parse_config(text);
    if (!config) return make_error(config.error());
    return std::optional<AppConfig>(std::move(*config));
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

Status save_config(const AppConfig& config) {
  const std::lock_guard lock(save_mutex());
  const auto target = resolve_target(config_path());
  const auto dir = target.parent_path();
  if (auto st = make_private_directories(dir); !st) return st;

  const std::string text = to_json_pretty(config);
  const auto temp = (dir.empty() ? std::filesystem::path(".") : dir) /
                    ("." + target.filename().string() + ".tmp-" + temp_suffix());

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0)
    return make_error("failed to write " + target.string() + ": " + os_error_text(errno));
  const auto fail = [&](const std::string& what) -> Status {
    ::unlink(temp.c_str());
    return make_error("failed to write " + target.string() + ": " + what);
  };
  // The umask may have narrowed 0600 further; never wider.
  if (::fchmod(fd.get(), 0600) != 0) return fail(os_error_text(errno));
  if (auto st = write_all(fd.get(), text); !st) return fail(st.error());
  if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
  if (::close(fd.release()) != 0) return fail(os_error_text(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));

  Fd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return Ok{};
}

void set_write_function_for_testing(WriteFunction write) { write_function() = std::move(write); }

}  // namespace corvane::config
