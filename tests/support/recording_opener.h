#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace corvane::testing {

// The desktop's opener (xdg-open) replaced, for as long as the object lives, by a script in
// folder that records the address it is handed, one a line: the browser of a test. PATH is set
// on construction and restored afterwards; make it before any thread of the test starts.
class RecordingOpener {
 public:
  explicit RecordingOpener(const std::filesystem::path& folder)
      : record_(folder / "opened"), bin_(folder / "opener-bin") {
    write_file_bytes(bin_ / "xdg-open",
                     "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + record_.string() + "'\n");
    ok_ = ::chmod((bin_ / "xdg-open").c_str(), 0755) == 0;
    const char* path = std::getenv("PATH");
    if (path != nullptr) old_path_ = path;
    ::setenv("PATH", (bin_.string() + ":" + old_path_.value_or("")).c_str(), 1);
  }
  ~RecordingOpener() {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  RecordingOpener(const RecordingOpener&) = delete;
  RecordingOpener& operator=(const RecordingOpener&) = delete;

  bool ok() const { return ok_; }

  // Every address opened so far, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path record_;
  std::filesystem::path bin_;
  std::optional<std::string> old_path_;
  bool ok_ = false;
};

}  // namespace corvane::testing
