#include "common/json.h"

#include "common/memory.h"
#include "common/utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/memory.h"
#include "common/utf8.h"

namespace corvane {
namespace {

// Builds a Json tree like nlohmann's DOM parser, but refuses an object that repeats a key.
class StrictSax {
 public:
  explicit StrictSax(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string& /*raw*/) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }

  bool start_object(std::size_t /*size*/) {
    if (!below_depth_cap()) return false;
    Json* slot = place(Json::object());
    if (slot == nullptr) return false;
    stack_.push_back(slot);
    keys_.emplace_back();
    return true;
  }
  bool key(std::string& k) {
    if (!keys_.back().insert(k).second) {
      error_ = "duplicate key \"" + k + "\"";
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) {
    if (!below_depth_cap()) return false;
    Json* slot = place(Json::array());
    if (slot == nullptr) return false;
    stack_.push_back(slot);
    keys_.emplace_back();
    return true;
  }
  bool end_array() { return end_object(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool put(Json&& value) { return place(std::move(value)) != nullptr; }

  bool below_depth_cap() {
    if (stack_.size() < kMaxJsonDepth) return true;
    error_ = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }

  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_object()) {
      Json& slot = parent[pending_key_];
      slot = std::move(value);
      return &slot;
    }
    parent.push_back(std::move(value));
    return &parent.back();
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
  std::string error_;
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  Json root;
  StrictSax sax(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    return make_error(ex.what());
  }
  if (!ok) {
    return make_error(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  }
  return root;
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero when any of the eight bytes of word needs more than a plain copy: a control
// character, '"', '\\' or a byte of a multi-byte sequence (which must be validated). May flag
// bytes above a true hit, never misses one.
inline std::uint64_t needs_attention(std::uint64_t word) {
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t control = (word - kOnes * 0x20) & ~word;
  const std::uint64_t is_quote = (quote - kOnes) & ~quote;
  const std::uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  return (control | is_quote | is_backslash | word) & kHighs;
}

// Output cursor over the tail of a string that has been sized ahead of the writing. Every step
// first makes sure kSlack bytes are free, which covers the longest single step (a 16-byte
// block, or a 6-byte escape after a block's clean prefix), so the hot loop stores unchecked.
class Writer {
 public:
  static constexpr std::size_t kSlack = 32;

  Writer(std::string& out, std::size_t expected) : out_(out), start_(out.size()) {
    out_.reserve(start_ + expected + kSlack);
    advise_huge_pages(out_);
    out_.resize(start_ + expected + kSlack);
    cursor_ = out_.data() + start_;
    end_ = out_.data() + out_.size();
  }
  void ensure() {
    if (static_cast<std::size_t>(end_ - cursor_) >= kSlack) return;
    const std::size_t used = static_cast<std::size_t>(cursor_ - out_.data());
    out_.resize(out_.size() * 2);
    cursor_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
  char* cursor() { return cursor_; }
  void advance(std::size_t n) { cursor_ += n; }
  void put(char c) { *cursor_++ = c; }
  void finish() { out_.resize(static_cast<std::size_t>(cursor_ - out_.data())); }

 private:
  std::string& out_;
  std::size_t start_;
  char* cursor_;
  char* end_;
};

// Index of the first flagged byte of a nonzero needs_attention() mask. The lowest flag of each
// test is exact (a borrow only runs toward higher bytes), so this is a true hit.
inline std::size_t first_flagged(std::uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(mask)) / 8;
  }
}

}  // namespace

void append_quoted_json(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  // Sized for the text plus a few escapes; resizing is a memset, far cheaper than the scan, and
  // the writer doubles in the rare case of dense escapes.
  Writer writer(out, size + size / 8 + 2);
  writer.put('"');
  std::size_t i = 0;
  while (i < size) {
    writer.ensure();
    // Clean blocks are stored whole; a flagged block stores its clean prefix (the rest of the
    // stored block is overwritten by what follows).
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (i + 16 <= size) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      // Signed compare: bytes from 0x80 up are negative, so one test flags control characters
      // and every byte of a multi-byte sequence.
      const __m128i flagged =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                       _mm_cmplt_epi8(block, space));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(flagged));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(writer.cursor()), block);
      if (mask != 0) {
        const auto clean = static_cast<std::size_t>(std::countr_zero(mask));
        writer.advance(clean);
        i += clean;
        break;
      }
      writer.advance(16);
      i += 16;
      writer.ensure();
    }
    if (i + 16 > size) {
#endif
      while (i + 8 <= size) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, sizeof word);
        const std::uint64_t mask = needs_attention(word);
        std::memcpy(writer.cursor(), &word, sizeof word);
        if (mask != 0) {
          const std::size_t clean = first_flagged(mask);
          writer.advance(clean);
          i += clean;
          break;
        }
        writer.advance(8);
        i += 8;
        writer.ensure();
      }
#if defined(__SSE2__)
    }
#endif
    if (i >= size) break;
    const unsigned char c = data[i];
    if (c >= 0x80) {
      std::size_t consumed = 0;
      const std::size_t n = utf8_sequence_length(
          std::string_view(reinterpret_cast<const char*>(data), size), i, &consumed);
      if (n != 0) {
        std::memcpy(writer.cursor(), data + i, n);
        writer.advance(n);
        i += n;
      } else {
        std::memcpy(writer.cursor(), "\xEF\xBF\xBD", 3);
        writer.advance(3);
        i += consumed;
      }
      continue;
    }
    char short_escape = 0;
    switch (c) {
      case '"':
        short_escape = '"';
        break;
      case '\\':
        short_escape = '\\';
        break;
      case '\b':
        short_escape = 'b';
        break;
      case '\t':
        short_escape = 't';
        break;
      case '\n':
        short_escape = 'n';
        break;
      case '\f':
        short_escape = 'f';
        break;
      case '\r':
        short_escape = 'r';
        break;
      default:
        break;
    }
    if (short_escape != 0) {
      writer.put('\\');
      writer.put(short_escape);
    } else if (c < 0x20) {
      const char unicode[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(writer.cursor(), unicode, sizeof unicode);
      writer.advance(sizeof unicode);
    } else {
      writer.put(static_cast<char>(c));
    }
    ++i;
  }
  writer.ensure();
  writer.put('"');
  writer.finish();
}

std::string quote_json(std::string_view text) {
  std::string out;
  append_quoted_json(out, text);
  return out;
}

}  // namespace corvane
