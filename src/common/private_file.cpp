#include "common/private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <sstream>
#include <string_view>
#include <system_error>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace corvane {
namespace {

WriteFunction& write_function() {
  static WriteFunction f;
  return f;
}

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

// The file that a write replaces: the target of a symbolic link at path, else path itself.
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

// Temporary files of earlier saves that never reached their rename (the program was killed):
// each holds a full copy of what was saved, so they are removed. Only regular files of this
// user whose whole name is the prefix and a hexadecimal suffix, as temp_suffix makes them.
void remove_stale_temporaries(const std::filesystem::path& dir, const std::string& prefix) {
  const UniqueFd dir_fd(
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return;
  const int scan_fd = ::dup(dir_fd.get());
  if (scan_fd < 0) return;
  DIR* scan = ::fdopendir(scan_fd);
  if (scan == nullptr) {
    ::close(scan_fd);
    return;
  }
  const uid_t me = ::geteuid();
  // readdir on a stream of our own: no other thread reads it.
  while (const dirent* entry = ::readdir(scan)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string_view suffix = name.substr(prefix.size());
    if (suffix.empty() || suffix.size() > 16 ||
        suffix.find_first_not_of("0123456789abcdef") != std::string_view::npos)
      continue;
    struct stat info {};
    if (::fstatat(dir_fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != me) continue;
    (void)::unlinkat(dir_fd.get(), entry->d_name, 0);
  }
  ::closedir(scan);
}

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream s;
  s << std::hex << rng();
  return s.str();
}

}  // namespace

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

std::string temp_file_prefix(const std::filesystem::path& target) {
  // Appended piece by piece: GCC 12 reports a false -Wrestrict for "." + string at -O2.
  std::string prefix = ".";
  prefix += target.filename().string();
  prefix += ".tmp-";
  return prefix;
}

Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto target = resolve_target(path);
  const auto dir = target.parent_path();
  if (auto st = make_private_directories(dir); !st) return st;
  // Before the new copy is written: on a full disk, the space they hold may be what it needs.
  remove_stale_temporaries(dir, temp_file_prefix(target));

  const auto temp =
      (dir.empty() ? std::filesystem::path(".") : dir) / (temp_file_prefix(target) + temp_suffix());

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0)
    return make_error("failed to write " + target.string() + ": " + os_error_text(errno));
  const auto fail = [&](const std::string& what) -> Status {
    ::unlink(temp.c_str());
    return make_error("failed to write " + target.string() + ": " + what);
  };
  // The umask may have narrowed 0600 further; never wider.
  if (::fchmod(fd.get(), 0600) != 0) return fail(os_error_text(errno));
  if (auto st = write_all(fd.get(), bytes); !st) return fail(st.error());
  if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
  if (const int error = fd.close(); error != 0) return fail(os_error_text(error));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));

  const UniqueFd dir_fd(
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return Ok{};
}

Status probe_private_file(const std::filesystem::path& path) {
  const auto target = resolve_target(path);
  const auto dir = target.parent_path();
  const auto fail = [&](int error) {
    return make_error("failed to write " + target.string() + ": " + os_error_text(error));
  };
  // Missing folders would be made by the write: the nearest one that exists must take them.
  std::filesystem::path existing = dir.empty() ? std::filesystem::path(".") : dir;
  struct stat info {};
  while (::stat(existing.c_str(), &info) != 0) {
    if (errno != ENOENT || !existing.has_relative_path()) return fail(errno);
    existing = existing.parent_path().empty() ? std::filesystem::path(".") : existing.parent_path();
  }
  if (!S_ISDIR(info.st_mode)) return fail(ENOTDIR);
  if (existing != (dir.empty() ? std::filesystem::path(".") : dir)) {
    if (::access(existing.c_str(), W_OK | X_OK) != 0) return fail(errno);
    return Ok{};
  }
  const auto temp = existing / (temp_file_prefix(target) + temp_suffix());
  const UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(errno);
  ::unlink(temp.c_str());
  return Ok{};
}

void set_write_function_for_testing(WriteFunction write) { write_function() = std::move(write); }

}  // namespace corvane
