#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane {

// mkdir -p with 0700 for every directory created here; existing directories keep their mode.
// Error: "failed to create <dir>: <os error>".
Status make_private_directories(const std::filesystem::path& dir);

// Replaces the file at path with bytes, atomically and owner-only: a 0600 temporary file in
// the same directory (named temp_file_prefix(target) and a random suffix), fsync, rename over
// the old file, fsync of the directory. A symbolic link at path is written through to its
// target; missing directories are made with make_private_directories. Temporary files of this
// naming pattern that earlier writes left behind (a killed process) are removed first. On
// failure the temporary file is removed and the old file is unchanged. Error: "failed to write
// <target>: <os error>". Not serialised: callers that write one path from several threads hold
// their own lock.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Whether write_private_file(path, ...) could write now, changing nothing: in an existing
// directory it creates one temporary file and removes it again; for missing directories, the
// nearest existing one must be a directory that this process may create entries in. Error:
// "failed to write <target>: <os error>".
Status probe_private_file(const std::filesystem::path& path);

// The name every temporary file of write_private_file for target starts with
// (".<file name>.tmp-"); whatever is left behind by a crash matches it.
std::string temp_file_prefix(const std::filesystem::path& target);

// Test seam: the write(2) used by write_private_file, so a full disk can be simulated. Null
// restores write(2).
using WriteFunction = std::function<long(int fd, const void* data, std::size_t size)>;
void set_write_function_for_testing(WriteFunction write);

}  // namespace corvane
