#include "tools/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/home_directory.h"
#include "common/json.h"
#include "common/memory.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "config/config_store.h"
#include "tools/args.h"
#include "tools/blocking.h"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotRegular = "not a regular file";

constexpr const char* kOwnFolder = "refused: the path is inside Corvane's own folder";

// Corvane's own folder (the configuration's): its canonical path, and its device and inode
// when it exists, so that another name for it (a link, a bind mount) is recognised too; and
// the configuration file's own device and inode, which every other name of that file shares
// (a hard link, a link into a dotfiles folder that the configuration path points at).
struct OwnFolder {
  fs::path path;
  std::optional<std::pair<dev_t, ino_t>> id;
  std::optional<std::pair<dev_t, ino_t>> file_id;
};

OwnFolder own_folder() {
  OwnFolder folder;
  std::error_code ec;
  const fs::path file = config::config_path();
  const fs::path configured = file.parent_path();
  folder.path = fs::weakly_canonical(fs::absolute(configured, ec), ec);
  if (ec) folder.path = configured;
  struct stat info {};
  if (::stat(configured.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    folder.id = std::make_pair(info.st_dev, info.st_ino);
  if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode))
    folder.file_id = std::make_pair(info.st_dev, info.st_ino);
  return folder;
}

// Whether an absolute path without links lies in the folder or is the folder: by name, and by
// the device and inode of each of its ancestors.
bool is_inside(const fs::path& resolved, const OwnFolder& folder) {
  const auto [mismatch, unused] =
      std::mismatch(folder.path.begin(), folder.path.end(), resolved.begin(), resolved.end());
  (void)unused;
  if (!folder.path.empty() && mismatch == folder.path.end()) return true;
  if (!folder.id) return false;
  for (fs::path at = resolved;; at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0 && info.st_dev == folder.id->first &&
        info.st_ino == folder.id->second) {
      return true;
    }
    if (at == at.parent_path() || at.empty()) return false;
  }
}

// What a path names once every link is followed, also a link at its end whose target does not
// exist yet (opening it for writing would create that target).
fs::path resolve_links(fs::path path) {
  std::error_code ec;
  for (int hops = 0; hops < 40; ++hops) {
    fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return path;
    if (!fs::is_symlink(resolved, ec)) return resolved;
    const fs::path target = fs::read_symlink(resolved, ec);
    if (ec) return resolved;
    path = target.is_absolute() ? target : resolved.parent_path() / target;
  }
  return path;
}

// The opened file's own path, as the kernel resolved it, and its own device and inode: no link
// swapped in after a check can lead the open elsewhere unnoticed, and no other name of the
// configuration file reaches it.
bool opened_inside_own_folder(int fd) {
  const OwnFolder folder = own_folder();
  struct stat info {};
  if (folder.file_id && ::fstat(fd, &info) == 0 &&
      std::make_pair(info.st_dev, info.st_ino) == *folder.file_id)
    return true;
  std::error_code ec;
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !opened.is_absolute()) return false;
  return is_inside(opened, folder);
}

// Opens the folder path names (following links), creating it and each missing ancestor
// (mode 0777 less the umask) one level at a time: each level is opened first and checked
// before anything is made in it, so no link swapped in meanwhile can have a folder made in
// Corvane's own. Errors are the descriptions that follow "create_dir: ".
Result<UniqueFd> open_or_make_folder(const fs::path& path) {
  UniqueFd at(::open(path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return make_error(os_error_text(errno));
  for (const fs::path& part : path.relative_path()) {
    if (part.empty()) continue;  // a trailing separator
    int next = ::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (opened_inside_own_folder(at.get())) return make_error(kOwnFolder);
      if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        return make_error(os_error_text(errno));
      next = ::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (next < 0) return make_error(os_error_text(errno));
    at = UniqueFd(next);
  }
  return at;
}

// Opens path for writing without truncating it. A file that does not exist yet (also the
// missing target of a link) is created only in a folder that was opened and checked first,
// and by its last name without following a link, so nothing is ever created in Corvane's own
// folder. The caller checks the opened file itself.
Result<UniqueFd> open_for_writing(fs::path path) {
  // O_NONBLOCK: opening a FIFO without a reader fails at once instead of waiting for one.
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int hops = 0; hops < 40; ++hops) {
    const int raw = ::open(path.c_str(), kFlags);
    if (raw >= 0) return UniqueFd(raw);
    if (errno != ENOENT) return make_error(os_error_text(errno));
    const fs::path name = path.filename();
    // A name ending in a separator can only be a folder.
    if (name.empty()) return make_error(os_error_text(EISDIR));
    const fs::path parent = path.parent_path();
    const UniqueFd folder(
        ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return make_error(os_error_text(errno));
    if (opened_inside_own_folder(folder.get())) return make_error(kOwnFolder);
    const int created =
        ::openat(folder.get(), name.c_str(), kFlags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (created >= 0) return UniqueFd(created);
    if (errno != EEXIST) return make_error(os_error_text(errno));
    // Something is there after all: a link to nothing (its target is what a write creates), or
    // a file made meanwhile, which the next open finds.
    std::array<char, 4096> target{};
    const ssize_t n = ::readlinkat(folder.get(), name.c_str(), target.data(), target.size());
    if (n > 0 && static_cast<std::size_t>(n) < target.size()) {
      const fs::path link(std::string(target.data(), static_cast<std::size_t>(n)));
      path = link.is_absolute() ? link : parent / link;
    }
  }
  return make_error(os_error_text(ELOOP));
}

std::string describe_size(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Status write_bytes(const fs::path& path, std::string_view bytes) {
  // No O_TRUNC: nothing is changed before the opened file has been checked.
  auto opened = open_for_writing(path);
  if (!opened) return make_error(opened.error());
  UniqueFd fd = std::move(*opened);
  if (opened_inside_own_folder(fd.get())) return make_error(kOwnFolder);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return make_error(os_error_text(errno));
  // A device or a pipe could block for ever; only regular files are written.
  if (!S_ISREG(info.st_mode)) return make_error(kNotRegular);
  if (::ftruncate(fd.get(), 0) != 0) return make_error(os_error_text(errno));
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

namespace {

// An opened regular file outside Corvane's own folder, and the size it reports.
struct OpenedFile {
  UniqueFd fd;
  std::size_t reported_size = 0;
};

Result<OpenedFile> open_for_reading(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (raw < 0) return make_error(os_error_text(errno));
  UniqueFd fd(raw);
  // The folder holds the device token and the user's choices.
  if (opened_inside_own_folder(fd.get())) return make_error(kOwnFolder);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return make_error(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return make_error(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return make_error(kNotRegular);
  return OpenedFile{std::move(fd), info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0};
}

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

std::string too_large(std::size_t limit) { return "file is larger than " + describe_size(limit); }

Result<std::string> read_whole(int fd, std::size_t reported_size, std::size_t limit) {
  std::string content;
  // st_size is a hint only: /proc files report 0, and a file may grow while being read. Reads
  // ask for whole pages past the limit, since some kernel files (pagemap) refuse counts that
  // are not a multiple of their record size.
  constexpr std::size_t kPage = 4096;
  const std::size_t ceiling = limit + kPage;
  const std::size_t capacity = kPage + std::min(reported_size, limit);
  content.reserve(capacity);
  advise_huge_pages(content);
  content.resize(capacity);
  std::size_t size = 0;
  while (size <= limit) {
    if (size == content.size()) content.resize(std::min(content.size() * 2, ceiling));
    const ssize_t n = ::read(fd, content.data() + size, content.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > limit) return make_error(too_large(limit));
  content.resize(size);
  if (!is_valid_utf8(content)) return make_error(kNotUtf8);
  return content;
}

// Where the last character of a chunk starts when it may go on in the next chunk (a lead byte
// within its last four), else the chunk's end: the bytes before it are whole characters or
// invalid in any case.
std::size_t whole_characters(std::string_view chunk) {
  std::size_t i = chunk.size();
  for (int back = 0; back < 4 && i > 0; ++back, --i) {
    const auto c = static_cast<unsigned char>(chunk[i - 1]);
    if (c < 0x80) return chunk.size();
    if (c >= 0xC0) return i - 1;
  }
  return chunk.size();
}

// Makes room for at least `want` bytes after out[0, used), reserving generously so that the
// string is rarely moved; only the room asked for is zeroed.
void make_room(std::string& out, std::size_t used, std::size_t want) {
  if (out.size() - used >= want) return;
  const std::size_t needed = used + want;
  if (needed > out.capacity()) {
    out.reserve(std::max(needed, out.capacity() + out.capacity() / 2));
    advise_huge_pages(out);
  }
  out.resize(needed);
}

// Checks and escapes a text that arrives in chunks, each while it is still in the cache, so the
// answer needs neither a pass over the whole text to count it nor one to escape it. A character
// cut by the end of a chunk is carried to the front of the next one.
class ChunkEscaper {
 public:
  ChunkEscaper(std::size_t chunk_bytes, std::size_t expected)
      : buffer_(new char[kCarry + chunk_bytes]), chunk_bytes_(chunk_bytes) {
    out_.reserve(expected + expected / 8 + chunk_bytes);
    advise_huge_pages(out_);
  }

  // Where the next chunk_bytes bytes are read to.
  char* chunk() { return buffer_.get() + kCarry; }
  std::size_t chunk_bytes() const { return chunk_bytes_; }

  // n bytes were read into chunk(), of which the first `skip` belong to someone else's text.
  void take(std::size_t n, std::size_t skip = 0) {
    const std::string_view bytes(chunk() - carried_ + skip, carried_ + n - skip);
    const std::size_t whole = whole_characters(bytes);
    escape(bytes.substr(0, whole));
    carried_ = bytes.size() - whole;
    std::memmove(chunk() - carried_, bytes.data() + whole, carried_);
  }

  // The end of the text: what is carried, followed by `tail`, is checked and escaped as it is.
  void finish(std::string_view tail = {}) {
    if (!tail.empty()) std::memcpy(chunk(), tail.data(), tail.size());
    escape(std::string_view(chunk() - carried_, carried_ + tail.size()));
    carried_ = 0;
    out_.resize(used_);
  }

  bool valid() const { return valid_; }

  // The text: escaped, then (past the point where escaping grew it by half) as it is.
  void move_parts_to(std::vector<TextPart>& parts) {
    parts.push_back({std::move(out_), Escape::None});
    if (!raw_.empty()) parts.push_back({std::move(raw_), Escape::Once});
  }

 private:
  static constexpr std::size_t kCarry = 64;  // room for a carried character, kept aligned

  void escape(std::string_view piece) {
    if (valid_ && !is_valid_utf8(piece)) valid_ = false;
    if (!valid_) return;
    if (as_is_) {
      raw_.append(piece);
      return;
    }
    for (std::size_t from = 0; from < piece.size();) {
      make_room(out_, used_, piece.size() - from + 2 * kEscapeSlack);
      const EscapeStep step =
          escape_into(piece, from, Escape::Once, out_.data() + used_, out_.size() - used_);
      from += step.consumed;
      used_ += step.written;
    }
    // Text dense with escapes (control characters grow sixfold) is kept as it is from here on
    // and escaped on its way out, so that the answer never holds much more than the file.
    escaped_from_ += piece.size();
    if (used_ > escaped_from_ + escaped_from_ / 2 + chunk_bytes_) as_is_ = true;
  }

  std::unique_ptr<char[]> buffer_;
  std::size_t chunk_bytes_;
  std::string out_;
  std::size_t used_ = 0;
  std::size_t escaped_from_ = 0;  // bytes of text that out_ holds escaped
  std::string raw_;
  bool as_is_ = false;
  std::size_t carried_ = 0;
  bool valid_ = true;
};

// One stretch of the file read with pread from `offset`: `length` bytes, or to its end.
struct Stretch {
  std::size_t total = 0;  // bytes read
  int error = 0;          // errno of a failed read
  bool over = false;      // stopped after more than `budget` bytes
};

// Reads into escaper until `length` bytes, the end of the file, or past `budget` bytes. With
// `skip_joined`, the continuation bytes that open the stretch (at most three) belong to the
// character before it: they are left out and returned in *joined.
Stretch read_stretch(int fd, std::size_t offset, std::size_t length, std::size_t budget,
                     ChunkEscaper& escaper, std::string* joined = nullptr) {
  Stretch stretch;
  while (stretch.total < length) {
    const std::size_t want = std::min(escaper.chunk_bytes(), length - stretch.total);
    const ssize_t n =
        ::pread(fd, escaper.chunk(), want, static_cast<off_t>(offset + stretch.total));
    if (n < 0) {
      if (errno == EINTR) continue;
      stretch.error = errno;
      return stretch;
    }
    if (n == 0) break;
    std::size_t skip = 0;
    if (joined != nullptr && stretch.total == 0) {
      while (skip < 3 && skip < static_cast<std::size_t>(n) &&
             (static_cast<unsigned char>(escaper.chunk()[skip]) & 0xC0) == 0x80)
        ++skip;
      joined->assign(escaper.chunk(), skip);
    }
    stretch.total += static_cast<std::size_t>(n);
    if (stretch.total > budget) {
      stretch.over = true;
      return stretch;
    }
    escaper.take(static_cast<std::size_t>(n), skip);
  }
  return stretch;
}

// The file read and escaped in one stretch, or in two at once (the second on a thread of its
// own) when it is large enough: then the first half ends with the bytes that the second one
// found completing its last character. Nothing is returned before both have ended: a file that
// changes meanwhile gives whatever the reads saw, checked like any other.
Result<std::vector<TextPart>> read_escaped(int fd, std::size_t reported_size, std::size_t limit,
                                           std::size_t chunk_bytes, std::size_t split_from) {
  const std::size_t expected = std::min(reported_size, limit);
  const std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  const std::size_t half = expected >= split_from ? expected / 2 / chunk_bytes * chunk_bytes : 0;
  ChunkEscaper first(chunk_bytes, half != 0 ? half : expected);
  std::optional<ChunkEscaper> second;
  Stretch tail_stretch;
  std::string joined;
  std::exception_ptr failure;
  std::thread helper;
  if (half != 0) {
    try {
      second.emplace(chunk_bytes, expected - half);
      helper = std::thread([&] {
        try {
          tail_stretch = read_stretch(fd, half, unbounded, limit - half, *second, &joined);
          if (tail_stretch.error == 0 && !tail_stretch.over) second->finish();
        } catch (...) {
          failure = std::current_exception();
        }
      });
    } catch (const std::exception&) {
      second.reset();  // no thread or no memory for it: one stretch after all
    }
  }
  Stretch head_stretch;
  try {
    head_stretch = read_stretch(fd, 0, second ? half : unbounded, limit, first);
  } catch (...) {
    if (helper.joinable()) helper.join();
    throw;
  }
  if (helper.joinable()) helper.join();
  if (failure) std::rethrow_exception(failure);
  for (const Stretch& stretch : {head_stretch, tail_stretch}) {
    if (stretch.error != 0) return make_error(os_error_text(stretch.error));
  }
  // Past the limit the rest is not read; the limit is reported before any UTF-8 fault.
  if (head_stretch.over || tail_stretch.over || head_stretch.total + tail_stretch.total > limit)
    return make_error(too_large(limit));
  first.finish(joined);
  if (!first.valid() || (second && !second->valid())) return make_error(kNotUtf8);
  std::vector<TextPart> parts;
  first.move_parts_to(parts);
  if (second) second->move_parts_to(parts);
  return parts;
}

}  // namespace

Result<std::string> read_text_file(const fs::path& path, std::size_t limit) {
  auto file = open_for_reading(path);
  if (!file) return make_error(file.error());
  return read_whole(file->fd.get(), file->reported_size, limit);
}

Result<FileText> read_file_text(const fs::path& path, std::size_t limit, std::size_t chunk_bytes,
                                std::size_t split_from) {
  auto file = open_for_reading(path);
  if (!file) return make_error(file.error());
  if (file->reported_size < kEscapeWhileReadingFrom) {
    auto text = read_whole(file->fd.get(), file->reported_size, limit);
    if (!text) return make_error(text.error());
    return FileText{std::move(*text), {}};
  }
  auto parts = read_escaped(file->fd.get(), file->reported_size, limit, chunk_bytes, split_from);
  if (!parts) return make_error(parts.error());
  return FileText{{}, std::move(*parts)};
}

// expand_path may consult the password database (no HOME), so it runs on the pool as well. The
// jobs write into this frame, which stays suspended until they have run; the resumption after
// the job orders those writes before the reads here.
boost::asio::awaitable<ToolOutcome> read_file(const Json& args, const ToolContext& context) {
  const auto path_arg = required_string(args, "path");
  if (!path_arg) co_return ToolOutcome::failure(path_arg.error());
  const std::string_view text = *path_arg;
  // The system would read the path only up to the NUL: another file than the one named.
  if (text.find('\0') != std::string_view::npos)
    co_return ToolOutcome::failure("read_file: the path contains a NUL character");
  auto result =
      co_await run_blocking(context, [text] { return read_file_text(expand_path(text)); });
  if (!result) co_return ToolOutcome::failure("read_file: " + std::string(kBackgroundTaskFailed));
  if (!result->ok()) co_return ToolOutcome::failure("read_file: " + result->error());
  FileText& read = **result;
  if (!read.escaped.empty()) co_return ToolOutcome::success_escaped(std::move(read.escaped));
  co_return ToolOutcome::success(std::move(read.text));
}

boost::asio::awaitable<ToolOutcome> write_file(const Json& args, const ToolContext& context) {
  const auto path_arg = required_string(args, "path");
  if (!path_arg) co_return ToolOutcome::failure(path_arg.error());
  const auto content = required_string(args, "content");
  if (!content) co_return ToolOutcome::failure(content.error());
  // Both views point into the arguments, which dispatch_tool owns until this call returns.
  const std::string_view text = *path_arg;
  const std::string_view bytes = *content;
  if (text.find('\0') != std::string_view::npos)
    co_return ToolOutcome::failure("write_file: the path contains a NUL character");
  fs::path path;
  bool refused = false;

  auto created = co_await run_blocking(context, [text, &path, &refused]() -> Status {
    path = expand_path(text);
    // Before any folder is created: a link may point into the own folder, or at a file there
    // that does not exist yet.
    if (is_inside(resolve_links(path), own_folder())) {
      refused = true;
      return Ok{};
    }
    const fs::path parent = path.parent_path();
    if (parent.empty()) return Ok{};
    auto folder = open_or_make_folder(parent);
    if (!folder) {
      if (folder.error() != kOwnFolder) return make_error(folder.error());
      refused = true;
    }
    return Ok{};
  });
  if (!created) co_return ToolOutcome::failure("create_dir: " + std::string(kBackgroundTaskFailed));
  if (refused) co_return ToolOutcome::failure(std::string("write_file: ") + kOwnFolder);
  if (!created->ok()) co_return ToolOutcome::failure("create_dir: " + created->error());

  auto written =
      co_await run_blocking(context, [&path, bytes] { return write_bytes(path, bytes); });
  if (!written) co_return ToolOutcome::failure("write_file: " + std::string(kBackgroundTaskFailed));
  if (!written->ok()) co_return ToolOutcome::failure("write_file: " + written->error());
  co_return ToolOutcome::success("Written " + std::to_string(bytes.size()) + " bytes to " +
                                 path.string());
}

}  // namespace corvane::tools
