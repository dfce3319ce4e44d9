#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/async.h"
#include "support/temp_home.h"
#include "tools/files.h"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;
using testing::read_file_bytes;
using testing::write_file_bytes;

TEST(ExpandPath, TildeRules) {
  const testing::TempHome home;
  const std::string h = home.path().string();
  struct Case {
    const char* text;
    std::string path;
  };
  const Case cases[] = {
      {"~/x", h + "/x"},  {"~/notes/a.txt", h + "/notes/a.txt"},
      {"~/", h + "/"},    {"~//etc/hosts", "/etc/hosts"},
      {"~", h},           {"~é/x", "~é/x"},
      {"~ab", h + "/b"},  {"relative/file", "relative/file"},
      {"a/~/b", "a/~/b"}, {"/abs/path", "/abs/path"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_path(c.text).string(), c.path) << c.text;
  }
}

struct FileTools : ::testing::Test {
  testing::TempHome home{/*chdir_into=*/true};
  testing::AsyncRunner runner;
  std::string h = home.path().string();

  ToolOutcome read(const Json& args) { return runner.run(read_file(args, runner.context())); }
  ToolOutcome write(const Json& args) { return runner.run(write_file(args, runner.context())); }
};

TEST_F(FileTools, WriteCreatesParentsAndCountsBytes) {
  EXPECT_EQ(write({{"path", "~/new/dir/f.txt"}, {"content", "hello"}}),
            ToolOutcome::success("Written 5 bytes to " + h + "/new/dir/f.txt"));
  EXPECT_EQ(read_file_bytes(home.path() / "new/dir/f.txt"), "hello");

  EXPECT_EQ(write({{"path", "~/new/dir/f.txt"}, {"content", "éé"}}),
            ToolOutcome::success("Written 4 bytes to " + h + "/new/dir/f.txt"));
  EXPECT_EQ(read_file_bytes(home.path() / "new/dir/f.txt"), "éé");

  EXPECT_EQ(write({{"path", "bare.txt"}, {"content", ""}}),
            ToolOutcome::success("Written 0 bytes to bare.txt"));
  EXPECT_TRUE(fs::is_regular_file(home.path() / "bare.txt"));
}

TEST_F(FileTools, WriteArgumentErrorsInOrder) {
  EXPECT_EQ(write(nullptr), ToolOutcome::failure("missing 'path'"));
  EXPECT_EQ(write({{"content", 1}}), ToolOutcome::failure("missing 'path'"));
  EXPECT_EQ(write({{"path", "~/a"}}), ToolOutcome::failure("missing 'content'"));
  EXPECT_EQ(write({{"path", "~/a"}, {"content", nullptr}}),
            ToolOutcome::failure("missing 'content'"));
  EXPECT_FALSE(fs::exists(home.path() / "a"));
}

TEST_F(FileTools, WriteFailures) {
  write_file_bytes(home.path() / "file.txt", "x");
  const auto under_file = write({{"path", "~/file.txt/sub/f.txt"}, {"content", "y"}});
  EXPECT_FALSE(under_file.ok);
  EXPECT_EQ(under_file.text.rfind("create_dir: ", 0), 0U) << under_file.text;
  EXPECT_NE(under_file.text.find(" (os error "), std::string::npos) << under_file.text;

  EXPECT_EQ(write({{"path", "~/"}, {"content", "y"}}),
            ToolOutcome::failure("write_file: Is a directory (os error 21)"));

  // A FIFO without a reader must neither block the open nor be written.
  ASSERT_EQ(::mkfifo((home.path() / "fifo").c_str(), 0600), 0);
  const auto fifo = write({{"path", "~/fifo"}, {"content", "y"}});
  EXPECT_FALSE(fifo.ok);
  EXPECT_EQ(fifo.text.rfind("write_file: ", 0), 0U) << fifo.text;
}

TEST_F(FileTools, ReadReturnsContentUnchanged) {
  const std::string content = std::string("line\r\nnul\0é\n\"q\"", 16);
  write_file_bytes(home.path() / "a.txt", content);
  EXPECT_EQ(read({{"path", "~/a.txt"}}), ToolOutcome::success(content));
  EXPECT_EQ(read({{"path", "a.txt"}}), ToolOutcome::success(content));
  write_file_bytes(home.path() / "empty", "");
  EXPECT_EQ(read({{"path", "~/empty"}}), ToolOutcome::success(""));
}

TEST_F(FileTools, ReadFailures) {
  write_file_bytes(home.path() / "latin1.txt", "caf\xE9");
  ASSERT_EQ(::mkfifo((home.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    Json args;
    std::string text;
  };
  const Case cases[] = {
      {{{"path", 5}}, "missing 'path'"},
      {nullptr, "missing 'path'"},
      {Json::array({"~/a"}), "missing 'path'"},
      {{{"path", "~/missing"}}, "read_file: No such file or directory (os error 2)"},
      {{{"path", "~/"}}, "read_file: Is a directory (os error 21)"},
      {{{"path", "~/latin1.txt"}}, "read_file: stream did not contain valid UTF-8"},
      {{{"path", "~/fifo"}}, "read_file: not a regular file"},
      {{{"path", "/dev/zero"}}, "read_file: not a regular file"},
      {{{"path", "/proc/self/pagemap"}}, "read_file: file is larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.args), ToolOutcome::failure(c.text)) << dump_compact(c.args);
  }
}

TEST_F(FileTools, ReadsFilesThatReportNoSize) {
  const auto status = read({{"path", "/proc/self/status"}});
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_NE(status.text.find("Pid:"), std::string::npos);
}

TEST_F(FileTools, LimitCountsBytesRead) {
  write_file_bytes(home.path() / "sixteen", std::string(16, 'x'));
  write_file_bytes(home.path() / "seventeen", std::string(17, 'x'));
  EXPECT_TRUE(read_text_file(home.path() / "sixteen", 16).ok());
  const auto over = read_text_file(home.path() / "seventeen", 16);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "file is larger than 16 bytes");
  EXPECT_FALSE(read_text_file("/proc/self/status", 16).ok());
}

TEST_F(FileTools, PathsWithANulAreRefusedBeforeAnythingIsTouched) {
  write_file_bytes(home.path() / "a", "kept");
  const std::string path = std::string("~/a\0.txt", 8);
  EXPECT_EQ(read({{"path", path}}),
            ToolOutcome::failure("read_file: the path contains a NUL character"));
  EXPECT_EQ(write({{"path", path}, {"content", "lost"}}),
            ToolOutcome::failure("write_file: the path contains a NUL character"));
  EXPECT_EQ(read_file_bytes(home.path() / "a"), "kept");
  EXPECT_EQ(write({{"path", std::string("\0", 1)}, {"content", ""}}),
            ToolOutcome::failure("write_file: the path contains a NUL character"));
}

// Every way of naming a file in ~/.corvane: directly, through links (also one to a file that
// does not exist yet, or to a folder above it), by a relative path and by another name of the
// folder (a bind mount would look the same: same device and inode).
TEST_F(FileTools, TheOwnFolderIsOutOfReachByEveryName) {
  const fs::path own = home.path() / ".corvane";
  write_file_bytes(own / "app-config.json", "{\"token\":\"secret\"}");
  fs::create_symlink(own / "app-config.json", home.path() / "link-to-config");
  fs::create_symlink(own / "not-yet.json", home.path() / "link-to-new-file");
  fs::create_symlink(own, home.path() / "link-to-folder");
  fs::create_symlink(home.path(), home.path() / "link-to-home");
  const std::string kRead = "read_file: refused: the path is inside Corvane's own folder";
  const std::string kWrite = "write_file: refused: the path is inside Corvane's own folder";
  const char* paths[] = {
      "~/.corvane/app-config.json",
      "~/.corvane",
      "~/.corvane/",
      "~/.corvane/sub/new.txt",
      "~/./x/../.corvane/app-config.json",
      ".corvane/app-config.json",
      "~/link-to-config",
      "~/link-to-new-file",
      "~/link-to-folder/app-config.json",
      "~/link-to-folder/deeper/f",
      "~/link-to-home/.corvane/app-config.json",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const auto read_outcome = read({{"path", path}});
    EXPECT_FALSE(read_outcome.ok);
    EXPECT_EQ(read_outcome.text.find("secret"), std::string::npos);
    if (fs::exists(expand_path(path))) {
      EXPECT_EQ(read_outcome, ToolOutcome::failure(kRead));
    }
    EXPECT_EQ(write({{"path", path}, {"content", "{}"}}), ToolOutcome::failure(kWrite));
  }
  EXPECT_EQ(read_file_bytes(own / "app-config.json"), "{\"token\":\"secret\"}");
  EXPECT_FALSE(fs::exists(own / "not-yet.json"));
  EXPECT_FALSE(fs::exists(own / "sub"));
  // Names that only look alike are ordinary files.
  EXPECT_TRUE(write({{"path", "~/.corvane-notes"}, {"content", "x"}}).ok);
  EXPECT_TRUE(write({{"path", "~/.corvane.txt"}, {"content", "x"}}).ok);
  EXPECT_EQ(read({{"path", "~/.corvane.txt"}}), ToolOutcome::success("x"));
}

// The configuration file by names outside the folder: the target of a link at the configuration
// path (a dotfiles folder), a hard link made earlier, a link to either. Each shares the file's
// device and inode; reading gives nothing of it and writing changes nothing.
TEST_F(FileTools, TheConfigurationFileIsOutOfReachByItsOtherNames) {
  const fs::path own = home.path() / ".corvane";
  const std::string secret = "{\"token\":\"secret\"}";
  fs::create_directories(own);
  write_file_bytes(home.path() / "dotfiles" / "corvane.json", secret);
  fs::create_symlink(home.path() / "dotfiles" / "corvane.json", own / "app-config.json");
  fs::create_hard_link(home.path() / "dotfiles" / "corvane.json", home.path() / "backup.json");
  fs::create_symlink(home.path() / "backup.json", home.path() / "link-to-backup");
  const std::string kRead = "read_file: refused: the path is inside Corvane's own folder";
  const std::string kWrite = "write_file: refused: the path is inside Corvane's own folder";
  for (const char* path :
       {"~/.corvane/app-config.json", "~/dotfiles/corvane.json",
        "dotfiles/../dotfiles/corvane.json", "~/backup.json", "~/link-to-backup"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(read({{"path", path}}), ToolOutcome::failure(kRead));
    EXPECT_EQ(write({{"path", path}, {"content", "{}"}}), ToolOutcome::failure(kWrite));
  }
  EXPECT_EQ(read_file_bytes(home.path() / "dotfiles" / "corvane.json"), secret);
  // The rest of the dotfiles folder is the user's, as before.
  EXPECT_TRUE(write({{"path", "~/dotfiles/other"}, {"content", "x"}}).ok);
  EXPECT_EQ(read({{"path", "~/dotfiles/other"}}), ToolOutcome::success("x"));
}

// A link swapped between the own folder and another one while write_file runs: whichever the
// open finds, nothing is ever created in the own folder (the file used to be made before the
// check, and left there empty).
TEST_F(FileTools, ALinkSwappedMeanwhileNeverLeavesAFileInTheOwnFolder) {
  const fs::path own = home.path() / ".corvane";
  write_file_bytes(own / "app-config.json", "{}");
  fs::create_directories(home.path() / "elsewhere");
  const fs::path flip = home.path() / "flip";
  fs::create_symlink(home.path() / "elsewhere", flip);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const fs::path next = home.path() / "flip.next";
    for (bool to_own = true; !done; to_own = !to_own) {
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_symlink(to_own ? own : home.path() / "elsewhere", next, ec);
      fs::rename(next, flip, ec);
    }
  });
  int written = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "~/flip/new-" + std::to_string(i) + ".txt";
    const auto outcome = write({{"path", name}, {"content", "x"}});
    if (outcome.ok) ++written;
    EXPECT_TRUE(outcome.ok || outcome == ToolOutcome::failure("write_file: refused: the path is "
                                                              "inside Corvane's own folder"))
        << outcome.text;
    // The folder made on one side of the swap may be gone on the other by the time the file is
    // opened.
    const auto deeper =
        write({{"path", "~/flip/sub-" + std::to_string(i) + "/f"}, {"content", "x"}});
    EXPECT_TRUE(deeper.ok || deeper.text.find("refused") != std::string::npos ||
                deeper.text == "write_file: No such file or directory (os error 2)")
        << deeper.text;
  }
  done = true;
  swapper.join();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(own)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"app-config.json"});
  EXPECT_GT(written, 0);
}

// A bind mount of the folder elsewhere shares no name with it, only its device and inode.
TEST(FileToolsOwnFolder, IsRecognisedByDeviceAndInodeUnderABindMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root (in a private mount namespace)";
  const testing::TempHome home;
  const fs::path own = home.path() / ".corvane";
  write_file_bytes(own / "app-config.json", "{}");
  fs::create_directories(home.path() / "elsewhere");
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(own.c_str(), (home.path() / "elsewhere").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(2);
    const auto read = read_text_file(home.path() / "elsewhere" / "app-config.json");
    ::_exit(!read.ok() && read.error() == "refused: the path is inside Corvane's own folder" ? 0
                                                                                             : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileTools, WriteThroughALinkStillWorksOutsideTheOwnFolder) {
  write_file_bytes(home.path() / "real.txt", "old content");
  fs::create_symlink(home.path() / "real.txt", home.path() / "link.txt");
  EXPECT_TRUE(write({{"path", "~/link.txt"}, {"content", "new"}}).ok);
  EXPECT_EQ(read_file_bytes(home.path() / "real.txt"), "new");
}

// The body of content's JSON string literal: what a large file's escaped text must be.
std::string escaped_once(const std::string& content) {
  const std::string quoted = quote_json(content);
  return quoted.substr(1, quoted.size() - 2);
}

// A file large enough to be escaped while it is read, read in 4 KiB chunks, with `text` at
// offset `at` (so that a character or an escape can sit across the end of a chunk).
std::string large_with(const std::string& text, std::size_t at) {
  std::string content(kEscapeWhileReadingFrom + 8192, 'a');
  content.replace(at, text.size(), text);
  return content;
}

constexpr std::size_t kTestChunk = 4096;
// Where the second half starts when large_with's file is read in two (see read_file_text).
constexpr std::size_t kHalf = (kEscapeWhileReadingFrom + 8192) / 2 / kTestChunk * kTestChunk;

// read_file_text in 4 KiB chunks, in one stretch or in two halves; the escaped pieces joined.
Result<std::string> read_escaped(const fs::path& path, bool halves,
                                 std::size_t limit = kReadFileLimit) {
  auto read = read_file_text(path, limit, kTestChunk,
                             halves ? kEscapeWhileReadingFrom : kReadFileLimit + 1);
  if (!read.ok()) return make_error(read.error());
  PiecedText pieced;
  std::size_t escaped_parts = 0;
  for (const TextPart& part : read->escaped) {
    pieced.add(part.bytes, part.level);
    if (part.level == Escape::None) ++escaped_parts;
  }
  if (escaped_parts != (halves ? 2U : 1U)) return make_error("not in the expected pieces");
  return pieced.str();
}

// Whatever the chunk ends and the halves cut (a character of two, three or four bytes, an
// escape, a control character), the escaped text is that of the whole file, and read_file
// answers with the same text as the plain read.
TEST_F(FileTools, LargeFilesAreEscapedWhileReadAcrossChunkEnds) {
  struct Case {
    std::string text;
    std::size_t at;
  };
  const Case cases[] = {
      {"\xC3\xA9", kTestChunk - 1},
      {"\xE2\x82\xAC", kTestChunk - 1},
      {"\xE2\x82\xAC", kTestChunk - 2},
      {"\xF0\x9F\x98\x80", kTestChunk - 1},
      {"\xF0\x9F\x98\x80", kTestChunk - 3},
      {"\xF0\x9F\x98\x80", kTestChunk - 4},
      {"\"\\\n\x01\x7f", kTestChunk - 2},
      {std::string("\0\t\r", 3), 2 * kTestChunk - 1},
      {"\xC3\xA9", kHalf - 1},
      {"\xE2\x82\xAC", kHalf - 2},
      {"\xF0\x9F\x98\x80", kHalf - 3},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", kHalf - 1},
      {"\"\\", kHalf - 1},
      {"\xC3\xA9", kEscapeWhileReadingFrom + 8190},  // the file's last character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    const std::string content = large_with(c.text, c.at);
    write_file_bytes(home.path() / "large.txt", content);
    for (const bool halves : {false, true}) {
      const auto escaped = read_escaped(home.path() / "large.txt", halves);
      ASSERT_TRUE(escaped.ok()) << escaped.error();
      EXPECT_TRUE(*escaped == escaped_once(content)) << halves;
    }
    const ToolOutcome outcome = read({{"path", "~/large.txt"}});
    EXPECT_TRUE(outcome.escaped);
    EXPECT_TRUE(outcome == ToolOutcome::success(content));
  }
}

// Text dense with escapes is escaped only until escaping has made it half as large again; the
// rest stays as it is, to be escaped on its way out: the same answer, and never six times the
// file in memory.
TEST_F(FileTools, DenseEscapesAreKeptAsTheyAreAfterAWhile) {
  std::string content = large_with(std::string(kEscapeWhileReadingFrom, '\x01'), 4096);
  write_file_bytes(home.path() / "dense.txt", content);
  for (const bool halves : {false, true}) {
    const auto read = read_file_text(home.path() / "dense.txt", kReadFileLimit, kTestChunk,
                                     halves ? kEscapeWhileReadingFrom : kReadFileLimit + 1);
    ASSERT_TRUE(read.ok()) << read.error();
    std::size_t held = 0;
    for (const TextPart& part : read->escaped) held += part.bytes.size();
    EXPECT_LT(held, content.size() + content.size() / 2) << halves;
    EXPECT_EQ(read->escaped.size(), halves ? 4U : 2U);
    const auto escaped = read_escaped(home.path() / "dense.txt", halves);
    ASSERT_TRUE(escaped.ok()) << escaped.error();
    EXPECT_TRUE(*escaped == escaped_once(content)) << halves;
  }
  EXPECT_TRUE(read({{"path", "~/dense.txt"}}) == ToolOutcome::success(content));
}

// Invalid UTF-8 anywhere (also a character cut by the end of the file or left open where the
// second half starts) and a file past the limit give the plain read's errors, the limit first.
TEST_F(FileTools, LargeFilesGiveThePlainReadsErrors) {
  struct Case {
    std::string content;
    std::size_t limit;
    std::string error;
  };
  const std::size_t last = kEscapeWhileReadingFrom + 8191;
  const std::string kNotUtf8 = "stream did not contain valid UTF-8";
  const Case cases[] = {
      {large_with("\xE2\x82", kTestChunk - 2), kReadFileLimit, kNotUtf8},
      {large_with("\xE2\x82", kTestChunk - 1), kReadFileLimit, kNotUtf8},
      {large_with("\xFF", 10), kReadFileLimit, kNotUtf8},
      {large_with("\x80", kTestChunk), kReadFileLimit, kNotUtf8},
      {large_with("\xED\xA0\x80", kTestChunk - 1), kReadFileLimit, kNotUtf8},
      {large_with("\xC3", last), kReadFileLimit, kNotUtf8},
      {large_with("\xC3", kHalf - 1), kReadFileLimit, kNotUtf8},
      {large_with("\x80", kHalf), kReadFileLimit, kNotUtf8},
      {large_with("\xF0\x9F\x98\x80\x80", kHalf - 1), kReadFileLimit, kNotUtf8},
      {large_with("\x80\x80\x80\x80", kHalf), kReadFileLimit, kNotUtf8},
      {large_with("\xFF", 10), kEscapeWhileReadingFrom, "file is larger than 1 MiB"},
      {large_with("a", 0), kEscapeWhileReadingFrom + 8191, "file is larger than 1056767 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    write_file_bytes(home.path() / "large.txt", c.content);
    const auto plain = read_text_file(home.path() / "large.txt", c.limit);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), c.error);
    for (const bool halves : {false, true}) {
      const auto escaped = read_escaped(home.path() / "large.txt", halves, c.limit);
      ASSERT_FALSE(escaped.ok());
      EXPECT_EQ(escaped.error(), c.error) << halves;
    }
  }
  write_file_bytes(home.path() / "exact.txt", large_with("a", 0));
  EXPECT_TRUE(read_escaped(home.path() / "exact.txt", true, kEscapeWhileReadingFrom + 8192).ok());
}

// A file cut shorter again and again while it is read: every answer is a sound text, the
// escaped form of a prefix of the file (what the reads saw), never a crash or a torn escape.
TEST_F(FileTools, AFileThatShrinksWhileReadGivesAPrefixOfIt) {
  const std::string kLine = "line \"quoted\"\tand \\ more\n";
  std::string content;
  while (content.size() < 4 * kEscapeWhileReadingFrom) content += kLine;
  const fs::path path = home.path() / "shrinking.txt";
  for (int round = 0; round < 6; ++round) {
    write_file_bytes(path, content);
    std::atomic<bool> done{false};
    std::thread cutter([&] {
      for (std::size_t size = content.size(); size > 0 && !done; size -= size / 8 + 1) {
        if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) break;
        std::this_thread::yield();
      }
    });
    const auto read_text =
        read_file_text(path, kReadFileLimit, kTestChunk, round % 2 == 0 ? 1 : kReadFileLimit);
    done = true;
    cutter.join();
    ASSERT_TRUE(read_text.ok()) << read_text.error();
    if (read_text->escaped.empty()) {
      EXPECT_EQ(content.compare(0, read_text->text.size(), read_text->text), 0);
      continue;
    }
    // Each half may have seen the file at another length: the first is a prefix of it, the
    // second a stretch of it (the text repeats every kLine.size() bytes, so where the stretch
    // starts matters only up to that).
    const std::string first = ToolOutcome::success_escaped({read_text->escaped[0]}).full_text();
    EXPECT_EQ(content.compare(0, first.size(), first), 0);
    if (read_text->escaped.size() < 2) continue;
    const std::string second = ToolOutcome::success_escaped({read_text->escaped[1]}).full_text();
    bool stretch = false;
    for (std::size_t at = 0; at < kLine.size() && !stretch; ++at)
      stretch = content.compare(at, second.size(), second) == 0;
    EXPECT_TRUE(stretch);
  }
}

TEST(FileToolsWithoutPool, ReportTheBackgroundTaskFailure) {
  const testing::TempHome home;
  const ToolContext no_pool;
  EXPECT_EQ(testing::run_sync(read_file({{"path", "~/x"}}, no_pool)),
            ToolOutcome::failure("read_file: background task failed"));
  EXPECT_EQ(testing::run_sync(write_file({{"path", "~/x"}, {"content", ""}}, no_pool)),
            ToolOutcome::failure("create_dir: background task failed"));
}

}  // namespace
}  // namespace corvane::tools
