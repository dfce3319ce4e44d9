#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/base64.h"
#include "tools/png_encoder.h"
#include "tools/screen_test_util.h"

namespace corvane::tools {
namespace {

using testing::decode_png;
using testing::png_chunks;

enum class Pattern { kNoise, kGradient, kFlat, kStripes };

RgbaImage make_image(std::uint32_t w, std::uint32_t h, Pattern pattern, unsigned seed = 1) {
  RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t{w} * h * 4);
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 4;
      switch (pattern) {
        case Pattern::kNoise:
          for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(rng());
          break;
        case Pattern::kGradient:
          p[0] = static_cast<std::uint8_t>(x);
          p[1] = static_cast<std::uint8_t>(y);
          p[2] = static_cast<std::uint8_t>(x + y);
          p[3] = static_cast<std::uint8_t>(255 - x);
          break;
        case Pattern::kFlat:
          p[0] = 10, p[1] = 200, p[2] = 30, p[3] = 255;
          break;
        case Pattern::kStripes:
          // Mixed content: flat bands, noise bands, and edges where Paeth and Up win.
          if ((y / 7) % 3 == 0) {
            for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(rng());
          } else {
            p[0] = static_cast<std::uint8_t>((x / 5) * 40);
            p[1] = static_cast<std::uint8_t>(y * 3);
            p[2] = static_cast<std::uint8_t>(x ^ y);
            p[3] = 255;
          }
          break;
      }
    }
  }
  return img;
}

struct Case {
  std::uint32_t width;
  std::uint32_t height;
  Pattern pattern;
  unsigned threads;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.width << "x" << c.height << " on " << c.threads << " threads";
}

class PngRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(PngRoundTrip, DecodesToTheSamePixelsWithOnlyTheRequiredChunks) {
  const Case c = GetParam();
  const RgbaImage img = make_image(c.width, c.height, c.pattern);
  auto png = encode_png(img, c.threads);
  ASSERT_TRUE(png.ok()) << png.error();
  ASSERT_GE(png->size(), 33U);
  EXPECT_EQ(std::string(png->begin(), png->begin() + 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png_chunks(*png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // IHDR: width, height, bit depth 8, colour type 6 (RGBA), deflate, adaptive, no interlace.
  EXPECT_EQ((*png)[24], 8);
  EXPECT_EQ((*png)[25], 6);
  EXPECT_EQ((*png)[28], 0);
  auto decoded = decode_png(*png);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, c.width);
  EXPECT_EQ(decoded->height, c.height);
  EXPECT_TRUE(decoded->pixels == img.pixels) << "pixels differ";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PngRoundTrip,
    ::testing::Values(Case{1, 1, Pattern::kNoise, 0}, Case{1, 300, Pattern::kGradient, 8},
                      Case{3, 2, Pattern::kGradient, 1}, Case{300, 1, Pattern::kNoise, 4},
                      Case{257, 67, Pattern::kStripes, 1}, Case{257, 67, Pattern::kStripes, 2},
                      Case{640, 480, Pattern::kStripes, 8}, Case{640, 481, Pattern::kNoise, 3},
                      Case{800, 600, Pattern::kFlat, 0}, Case{1920, 1080, Pattern::kStripes, 0},
                      Case{1920, 1080, Pattern::kGradient, 7}, Case{1, 1, Pattern::kFlat, 8},
                      Case{5, 65, Pattern::kStripes, 2}, Case{7, 64, Pattern::kNoise, 2},
                      Case{1023, 97, Pattern::kGradient, 3}, Case{2, 2, Pattern::kStripes, 1}));

// The benchmark scenes (a desktop: wallpaper, panel, photo, text windows) in
// $CORVANE_BENCH_SCENES or ../shared/bench beside the source tree, when they are there.
std::vector<std::filesystem::path> bench_scenes() {
  const char* env = std::getenv("CORVANE_BENCH_SCENES");  // NOLINT(concurrency-mt-unsafe)
  const std::filesystem::path dir =
      env != nullptr ? std::filesystem::path(env) : std::filesystem::path(CORVANE_BENCH_SCENES);
  std::vector<std::filesystem::path> out;
  for (const char* name : {"scene-1920.png", "scene-3840.png"}) {
    if (std::filesystem::is_regular_file(dir / name)) out.push_back(dir / name);
  }
  return out;
}

// The thread counts a scene is encoded on: bands of every size for the smaller scene, one split
// for the larger (each of its runs costs four of the smaller's).
std::vector<unsigned> scene_threads(const std::filesystem::path& path) {
  if (path.filename() == "scene-1920.png") return {1, 2, 8};
  return {3};
}

TEST(PngEncoder, BenchScenesRoundTripOnAnyNumberOfThreads) {
  const auto scenes = bench_scenes();
  if (scenes.empty()) GTEST_SKIP() << "no benchmark scenes";
  for (const auto& path : scenes) {
    std::vector<std::uint8_t> file(std::filesystem::file_size(path));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
    ASSERT_TRUE(in.good()) << path;
    auto scene = decode_png(file);
    ASSERT_TRUE(scene.has_value()) << path;
    for (const unsigned threads : scene_threads(path)) {
      auto png = encode_png(*scene, threads);
      ASSERT_TRUE(png.ok()) << png.error();
      EXPECT_EQ(png_chunks(*png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
      auto decoded = decode_png(*png);
      ASSERT_TRUE(decoded.has_value()) << path << " on " << threads << " threads";
      EXPECT_EQ(decoded->width, scene->width);
      EXPECT_EQ(decoded->height, scene->height);
      EXPECT_TRUE(decoded->pixels == scene->pixels) << path << " on " << threads << " threads";
    }
  }
}

// The zlib stream of a PNG file with one IDAT chunk, inflated: the filtered rows, each led by
// its filter type. Fails the test unless the stream is exactly one complete zlib stream (with a
// matching Adler-32) that fills the rows to the last byte.
std::vector<std::uint8_t> inflate_rows(const std::vector<std::uint8_t>& png, std::uint32_t width,
                                       std::uint32_t height) {
  // IDAT data begins after signature (8) + IHDR (25) + IDAT length and type (8).
  const std::size_t start = 8 + 25 + 8;
  const std::uint32_t len = (std::uint32_t{png[33]} << 24) | (std::uint32_t{png[34]} << 16) |
                            (std::uint32_t{png[35]} << 8) | png[36];
  std::vector<std::uint8_t> zlib(png.begin() + start, png.begin() + start + len);
  EXPECT_EQ(zlib[0], 0x78);
  EXPECT_EQ((zlib[0] * 256 + zlib[1]) % 31, 0);

  const std::size_t size = (std::size_t{width} * 4 + 1) * height;
  inflate_state state;
  isal_inflate_init(&state);
  state.crc_flag = ISAL_ZLIB;
  std::vector<std::uint8_t> raw(size + 16);
  state.next_in = zlib.data();
  state.avail_in = static_cast<std::uint32_t>(zlib.size());
  state.next_out = raw.data();
  state.avail_out = static_cast<std::uint32_t>(raw.size());
  EXPECT_EQ(isal_inflate(&state), ISAL_DECOMP_OK);
  EXPECT_EQ(state.block_state, ISAL_BLOCK_FINISH);
  EXPECT_EQ(raw.size() - state.avail_out, size);
  EXPECT_EQ(state.avail_in, 0U);
  raw.resize(size);
  return raw;
}

// The bands inside form exactly one zlib stream (libpng checks it too, but this names the fault).
TEST(PngEncoder, BandsFormOneZlibStream) {
  const RgbaImage img = make_image(333, 400, Pattern::kStripes, 5);
  auto png = encode_png(img, 6);
  ASSERT_TRUE(png.ok());
  inflate_rows(*png, 333, 400);
}

// Rows built so that each filter the encoder uses is clearly the cheapest for one of them; the
// file must decode to the same pixels, so every filter's arithmetic is checked against libpng's.
TEST(PngEncoder, EachFilterWinsWhereItFitsAndDecodesExactly) {
  constexpr std::uint32_t kW = 64;
  constexpr std::uint32_t kH = 6;
  RgbaImage img;
  img.width = kW;
  img.height = kH;
  img.pixels.resize(std::size_t{kW} * kH * 4);
  const auto px = [&img](std::uint32_t x, std::uint32_t y) {
    return img.pixels.data() + (std::size_t{y} * kW + x) * 4;
  };
  std::mt19937 rng(11);
  std::vector<std::uint8_t> column_noise(kW * 4);
  for (auto& v : column_noise) v = static_cast<std::uint8_t>(rng());
  for (std::uint32_t x = 0; x < kW; ++x) {
    for (std::uint32_t k = 0; k < 3; ++k) {
      // A ramp (Sub, first row); the ramp far below it (Sub); the row above again (Up); small
      // values (None).
      px(x, 0)[k] = static_cast<std::uint8_t>(2 * x + 40 + 10 * k);
      px(x, 1)[k] = static_cast<std::uint8_t>(2 * x);
      px(x, 2)[k] = px(x, 1)[k];
      px(x, 3)[k] = static_cast<std::uint8_t>(x % 2);
      // Left half: columns of noise that repeat downwards; right half: a flat run per row.
      // Only Paeth predicts both halves (row 4 sets up row 5).
      px(x, 4)[k] = x < kW / 2 ? column_noise[x * 4 + k] : std::uint8_t{90};
      px(x, 5)[k] = x < kW / 2 ? column_noise[x * 4 + k] : std::uint8_t{200};
    }
    for (std::uint32_t y = 0; y < kH; ++y) px(x, y)[3] = 255;
  }
  auto png = encode_png(img, 1);
  ASSERT_TRUE(png.ok()) << png.error();
  const auto rows = inflate_rows(*png, kW, kH);
  const std::size_t line = kW * 4 + 1;
  EXPECT_EQ(rows[0 * line], 1) << "Sub";
  EXPECT_EQ(rows[1 * line], 1) << "Sub";
  EXPECT_EQ(rows[2 * line], 2) << "Up";
  EXPECT_EQ(rows[3 * line], 0) << "None";
  EXPECT_EQ(rows[5 * line], 4) << "Paeth";
  auto decoded = decode_png(*png);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->pixels == img.pixels) << "pixels differ";
}

// Rows written by another thread while the encoder runs: each band waits for the rows it needs,
// and the file is the same, byte for byte, as the one made from the finished image.
TEST(PngEncoder, RowsStillArrivingGiveTheSameFile) {
  const RgbaImage done = make_image(301, 260, Pattern::kStripes, 9);
  const auto whole = encode_png(done, 3);
  ASSERT_TRUE(whole.ok());

  RgbaImage image;
  image.width = done.width;
  image.height = done.height;
  image.pixels.resize(done.pixels.size());
  std::mutex mutex;
  std::condition_variable changed;
  std::uint32_t written = 0;
  std::uint32_t highest_asked = 0;
  std::thread writer([&] {
    const std::size_t stride = std::size_t{done.width} * 4;
    for (std::uint32_t y = 0; y < done.height; ++y) {
      std::copy_n(done.pixels.data() + stride * y, stride, image.pixels.data() + stride * y);
      const std::lock_guard lock(mutex);
      written = y + 1;
      changed.notify_all();
    }
  });
  const auto streamed = encode_png(image, 3, [&](std::uint32_t rows) {
    std::unique_lock lock(mutex);
    highest_asked = std::max(highest_asked, rows);
    changed.wait(lock, [&] { return written >= rows; });
    return true;
  });
  writer.join();
  ASSERT_TRUE(streamed.ok()) << streamed.error();
  EXPECT_EQ(highest_asked, done.height);
  EXPECT_TRUE(*streamed == *whole) << "the files differ";
}

TEST(PngEncoder, RowsThatNeverArriveAreAnError) {
  const RgbaImage image = make_image(64, 200, Pattern::kGradient);
  for (const unsigned threads : {1U, 4U}) {
    const auto png = encode_png(image, threads, [](std::uint32_t rows) { return rows <= 100; });
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error(), "PNG encoding failed: the image's rows did not arrive");
  }
}

TEST(PngEncoder, Adler32CombineMatchesTheWholeChecksum) {
  std::vector<std::uint8_t> data(200000);
  std::mt19937 rng(3);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (const std::size_t split :
       {std::size_t{0}, std::size_t{1}, std::size_t{65521}, std::size_t{100000}, data.size()}) {
    const std::uint32_t a = isal_adler32(1, data.data(), split);
    const std::uint32_t b = isal_adler32(1, data.data() + split, data.size() - split);
    EXPECT_EQ(adler32_combine(a, b, data.size() - split), isal_adler32(1, data.data(), data.size()))
        << "split at " << split;
  }
}

TEST(PngEncoder, RejectsEmptyAndMismatchedImages) {
  RgbaImage empty;
  auto r = encode_png(empty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "PNG encoding failed: invalid image size 0x0");
  RgbaImage short_buffer;
  short_buffer.width = 4;
  short_buffer.height = 4;
  short_buffer.pixels.resize(10);
  auto s = encode_png(short_buffer);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "PNG encoding failed: pixel buffer does not match the image size");
}

TEST(Base64, StandardAlphabetPaddingNoLineBreaks) {
  const auto enc = [](std::string s) {
    return base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, "p:");
  };
  EXPECT_EQ(enc(""), "p:");
  EXPECT_EQ(enc("f"), "p:Zg==");
  EXPECT_EQ(enc("fo"), "p:Zm8=");
  EXPECT_EQ(enc("foo"), "p:Zm9v");
  EXPECT_EQ(enc("foobar"), "p:Zm9vYmFy");
  EXPECT_EQ(enc("\xfb\xff\xfe"), "p:+//+");
  const std::string long_text = enc(std::string(1000, 'x'));
  EXPECT_EQ(long_text.find('\n'), std::string::npos);
  EXPECT_EQ(long_text.size(), 2 + 1336U);
}

}  // namespace
}  // namespace corvane::tools
