#include "support/temp_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace corvane::testing {

TempHome::TempHome(bool chdir_into) {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (const char* home = std::getenv("HOME")) old_home_ = home;
  ::setenv("HOME", path_.c_str(), 1);
  if (chdir_into) {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
}

TempHome::~TempHome() {
  if (old_cwd_) std::filesystem::current_path(*old_cwd_);
  if (old_home_) {
    ::setenv("HOME", old_home_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file_bytes(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace corvane::testing
