#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "tools/tool_context.h"
#include "tools/tool_outcome.h"

namespace corvane::tools {

// "~" followed by one more byte is replaced by the home directory; everything else is unchanged.
// "~" alone gives the home directory; "~" followed by a multi-byte character is left as it is.
std::filesystem::path expand_path(std::string_view text);

// Upper bound of what read_file returns, counted on the bytes actually read (files in /proc
// report a size of 0, and some of them never end).
inline constexpr std::size_t kReadFileLimit = std::size_t{64} << 20;

// Blocking halves of the file tools, run on the pool; errors are the descriptions that follow
// "read_file: " / "create_dir: " / "write_file: ".
Result<std::string> read_text_file(const std::filesystem::path& path,
                                   std::size_t limit = kReadFileLimit);

// Files that report at least this size are escaped while they are read.
inline constexpr std::size_t kEscapeWhileReadingFrom = std::size_t{1} << 20;
// Bytes read at a time when escaping while reading: they stay in the core's cache between the
// read, the UTF-8 check and the escaping.
inline constexpr std::size_t kReadChunkBytes = std::size_t{256} * 1024;

// Files that report at least this size are read in two halves at once.
inline constexpr std::size_t kSplitReadFrom = std::size_t{8} << 20;

// What read_file answers with: the text as read_text_file gives it, or, for a file that reports
// at least kEscapeWhileReadingFrom bytes, that text as the parts of an escaped outcome (see
// ToolOutcome::escaped: each half of the file escaped once, as inside a JSON string, up to where
// escaping would make it half as large again, and the rest as it is). Same checks, limit and
// errors either way; chunk_bytes must be a multiple of 4096.
struct FileText {
  std::string text;
  std::vector<TextPart> escaped;
};
Result<FileText> read_file_text(const std::filesystem::path& path,
                                std::size_t limit = kReadFileLimit,
                                std::size_t chunk_bytes = kReadChunkBytes,
                                std::size_t split_from = kSplitReadFrom);

boost::asio::awaitable<ToolOutcome> read_file(const Json& args, const ToolContext& context);
boost::asio::awaitable<ToolOutcome> write_file(const Json& args, const ToolContext& context);

}  // namespace corvane::tools
