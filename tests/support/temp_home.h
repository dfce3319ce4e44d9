#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::testing {

// A fresh temporary directory set as HOME (and as the working directory when asked) for the
// lifetime of the object; both are restored and the directory removed afterwards.
class TempHome {
 public:
  explicit TempHome(bool chdir_into = false);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_home_;
  std::optional<std::filesystem::path> old_cwd_;
};

// Writes bytes to a file, creating parent directories.
void write_file_bytes(const std::filesystem::path& path, const std::string& bytes);
// The whole content of a file.
std::string read_file_bytes(const std::filesystem::path& path);
// The permission bits of path itself (a symbolic link is not followed); 0 when it is missing.
unsigned file_mode(const std::filesystem::path& path);

}  // namespace corvane::testing
