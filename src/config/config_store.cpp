#include "config/config_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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
  const auto path = config_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return std::optional<AppConfig>{};

  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("failed to open " + path.string() + ": " + os_error_text(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return make_error("failed to read " + path.string());
  if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");

  auto config = parse_config(text);
  if (!config) return make_error(config.error());
  return std::optional<AppConfig>(std::move(*config));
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
