// The writer of large answers against the plain way: the same bytes as the library's JSON
// writer, framed as one masked text frame.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "connection/frame_writer.h"
#include "connection/reply.h"
#include "connection/rpc.h"

namespace corvane::connection {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tools::TextPart;
using tools::ToolOutcome;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(TextFrameHeader, LengthFormsAndTheMaskingKey) {
  const std::array<unsigned char, 4> key{0x11, 0x22, 0x33, 0x44};
  const struct {
    std::size_t size;
    std::string header;
  } cases[] = {
      {0, bytes({0x81, 0x80, 0x11, 0x22, 0x33, 0x44})},
      {125, bytes({0x81, 0xFD, 0x11, 0x22, 0x33, 0x44})},
      {126, bytes({0x81, 0xFE, 0x00, 0x7E, 0x11, 0x22, 0x33, 0x44})},
      {65535, bytes({0x81, 0xFE, 0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44})},
      {65536, bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 0x11, 0x22, 0x33, 0x44})},
      {std::size_t{5} << 32, bytes({0x81, 0xFF, 0, 0, 0, 5, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44})},
  };
  for (const auto& c : cases) {
    char out[14];
    const std::size_t n = text_frame_header(c.size, key, out);
    EXPECT_EQ(std::string(out, n), c.header) << c.size;
  }
}

TEST(MaskPayload, AnyOffsetMatchesTheBytewiseRule) {
  const std::array<unsigned char, 4> key{0xA1, 0x07, 0x5C, 0xF0};
  std::mt19937 random(5);
  for (int round = 0; round < 200; ++round) {
    std::string data(random() % 100, '\0');
    for (char& c : data) c = static_cast<char>(random());
    const std::uint64_t offset = random() % 1000;
    std::string masked = data;
    mask_payload(masked.data(), masked.size(), key, offset);
    for (std::size_t i = 0; i < data.size(); ++i) {
      ASSERT_EQ(static_cast<unsigned char>(masked[i]),
                static_cast<unsigned char>(data[i]) ^ key[(offset + i) % 4])
          << round << " " << i;
    }
  }
}

// Keeps every write; fails the write numbered fail_at (from 1), if set.
class RecordingSink final : public RawSink {
 public:
  asio::awaitable<error_code> write(const char* data, std::size_t n) override {
    const std::lock_guard lock(mutex_);
    ++writes_;
    if (writes_ == fail_at) co_return make_error_code(asio::error::broken_pipe);
    out_.append(data, n);
    co_return error_code{};
  }
  std::string out() const { return out_; }
  int writes() const { return writes_; }
  int fail_at = 0;

 private:
  std::mutex mutex_;
  std::string out_;
  int writes_ = 0;
};

// The payload of one complete masked text frame, unmasked; empty optional when it is not one.
std::optional<std::string> unframe(const std::string& frame) {
  if (frame.size() < 6 || static_cast<unsigned char>(frame[0]) != 0x81) return std::nullopt;
  const auto b1 = static_cast<unsigned char>(frame[1]);
  if ((b1 & 0x80) == 0) return std::nullopt;
  std::uint64_t size = b1 & 0x7F;
  std::size_t at = 2;
  const int extra = size == 126 ? 2 : size == 127 ? 8 : 0;
  if (extra != 0) {
    size = 0;
    for (int k = 0; k < extra; ++k) size = (size << 8) | static_cast<unsigned char>(frame[at++]);
  }
  std::array<unsigned char, 4> key{};
  for (auto& k : key) k = static_cast<unsigned char>(frame[at++]);
  if (frame.size() - at != size) return std::nullopt;
  std::string payload = frame.substr(at);
  mask_payload(payload.data(), payload.size(), key, 0);
  return payload;
}

// A shell answer around outputs of the given sizes, dense with what needs escaping.
ToolOutcome shell_like(std::size_t out_bytes, std::size_t err_bytes) {
  std::mt19937 random(static_cast<unsigned>(out_bytes + err_bytes));
  const std::string alphabet =
      std::string("plain text \"q\" \\ \t\n\x01 é … 😀 \xFF\xE2\x82") + std::string(1, '\0');
  const auto make = [&](std::size_t n) {
    std::string s;
    while (s.size() < n) s.push_back(alphabet[random() % alphabet.size()]);
    return s;
  };
  return ToolOutcome::success_parts({{R"({"exit_code":3,"stderr":")", Escape::None},
                                     {make(err_bytes), Escape::Once},
                                     {R"(","stdout":")", Escape::None},
                                     {make(out_bytes), Escape::Once},
                                     {R"("})", Escape::None}});
}

// The plain way: the library's writer over the whole result.
std::string reference_answer(const Json& id, const ToolOutcome& outcome) {
  Json result = Json::object();
  result["content"] =
      Json::array({{{"text", outcome.ok ? outcome.full_text() : "Error: " + outcome.full_text()},
                    {"type", "text"}}});
  result["isError"] = !outcome.ok;
  return ok_response(id, result);
}

Reply tool_reply(const Json& id, const ToolOutcome& outcome) {
  std::string head = ok_response_head(id) + R"({"content":[{"text":)";
  return Reply::tool_text(std::move(head), outcome,
                          outcome.ok ? R"(,"type":"text"}],"isError":false}})"
                                     : R"(,"type":"text"}],"isError":true}})");
}

TEST(ToolReply, MatchesTheLibraryWriterForEveryKindOfText) {
  const ToolOutcome outcomes[] = {
      ToolOutcome::success(""),
      ToolOutcome::success("line\n\"quoted\"\t\\ é \xFF"),
      ToolOutcome::failure("read_file: No such file or directory (os error 2)"),
      shell_like(0, 0),
      shell_like(1000, 300),
      ToolOutcome::success_parts({{"raw \"", Escape::None}, {"", Escape::Once}}),
      // read_file's large files: escaped pieces, and a rest kept as it is.
      ToolOutcome::success_escaped({{R"(line\n\"quoted\"\t\\ \u0001)", Escape::None}}),
      ToolOutcome::success_escaped({{R"(half \"one\")", Escape::None},
                                    {"\x01\x02 \"raw\" \xC3\xA9", Escape::Once},
                                    {R"(half two\\)", Escape::None},
                                    {"", Escape::Once}}),
  };
  for (const Json& id : {Json(7), Json("req-\"1\"")}) {
    for (const auto& outcome : outcomes) {
      const std::string expected = reference_answer(id, outcome);
      Reply reply = tool_reply(id, outcome);
      EXPECT_EQ(reply.size(), expected.size());
      EXPECT_EQ(std::move(reply).str(), expected);
    }
  }
}

std::string write_frame(Reply& reply, const asio::any_io_executor& helper, RecordingSink& sink,
                        asio::io_context& io, error_code* result) {
  const std::size_t size = reply.size();
  auto future =
      asio::co_spawn(io, write_text_frame(reply.pieces(), size, helper, sink), asio::use_future);
  io.run();
  io.restart();
  *result = future.get();
  return sink.out();
}

TEST(WriteTextFrame, OneMaskedFrameOfTheWholeAnswerWithAndWithoutAHelper) {
  asio::thread_pool pool(2);
  const std::vector<ToolOutcome> outcomes = {
      shell_like(3 << 20, 70000),                      // many slices, escapes everywhere
      ToolOutcome::success(std::string(300000, 'x')),  // clean, a slice and a bit
      // Escaped pieces over several slices, then a rest escaped on the way out.
      ToolOutcome::success_escaped({{std::string(600000, 'y') + R"(\"\u0001)", Escape::None},
                                    {std::string(400000, '\x01') + "\"", Escape::Once}}),
      ToolOutcome::success("small"),
  };
  for (const bool with_helper : {true, false}) {
    for (const auto& outcome : outcomes) {
      asio::io_context io;
      RecordingSink sink;
      Reply reply = tool_reply(Json(1), outcome);
      error_code ec;
      const std::string frame = write_frame(
          reply, with_helper ? pool.get_executor() : asio::any_io_executor(), sink, io, &ec);
      EXPECT_FALSE(ec) << ec.message();
      const auto payload = unframe(frame);
      ASSERT_TRUE(payload.has_value()) << with_helper;
      EXPECT_EQ(*payload, reference_answer(Json(1), outcome)) << with_helper;
    }
  }
}

TEST(WriteTextFrame, AFailedWriteEndsTheFrameWithItsError) {
  asio::thread_pool pool(2);
  for (const bool with_helper : {true, false}) {
    asio::io_context io;
    RecordingSink sink;
    sink.fail_at = 2;
    Reply reply = tool_reply(Json(1), shell_like(2 << 20, 0));
    error_code ec;
    write_frame(reply, with_helper ? pool.get_executor() : asio::any_io_executor(), sink, io, &ec);
    EXPECT_EQ(ec, asio::error::broken_pipe) << with_helper;
    EXPECT_EQ(sink.writes(), 2) << with_helper;
  }
}

}  // namespace
}  // namespace corvane::connection
