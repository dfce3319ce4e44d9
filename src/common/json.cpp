#include "common/json.h"

#include <algorithm>
#include <array>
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

// Index of the first flagged byte of a nonzero needs_attention() mask. The lowest flag of each
// test is exact (a borrow only runs toward higher bytes), so this is a true hit.
inline std::size_t first_flagged(std::uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(mask)) / 8;
  }
}

// What each ASCII character becomes at each level, padded to eight bytes so that it is stored
// with one unchecked copy. Level two is level one applied to level one's output, which is valid
// UTF-8 without control characters: only its quotation marks and backslashes are escaped again.
struct AsciiEscape {
  char bytes[8];
  std::uint8_t size;
};

template <int Level>
constexpr std::array<AsciiEscape, 128> make_ascii_escapes() {
  std::array<AsciiEscape, 128> table{};
  constexpr char kHex[] = "0123456789abcdef";
  for (int c = 0; c < 128; ++c) {
    AsciiEscape& e = table[static_cast<std::size_t>(c)];
    std::uint8_t n = 0;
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
    const bool quote_or_backslash = c == '"' || c == '\\';
    if (short_escape != 0 || c < 0x20) {
      // Level one's backslash, itself escaped at level two.
      e.bytes[n++] = '\\';
      if (Level == 2) e.bytes[n++] = '\\';
      if (short_escape != 0) {
        // At level two a quotation mark or backslash is escaped once more after its backslash.
        if (Level == 2 && quote_or_backslash) e.bytes[n++] = '\\';
        e.bytes[n++] = short_escape;
      } else {
        e.bytes[n++] = 'u';
        e.bytes[n++] = '0';
        e.bytes[n++] = '0';
        e.bytes[n++] = kHex[c >> 4];
        e.bytes[n++] = kHex[c & 0xF];
      }
    } else {
      e.bytes[n++] = static_cast<char>(c);
    }
    e.size = n;
  }
  return table;
}

template <int Level>
inline constexpr std::array<AsciiEscape, 128> kAsciiEscapes = make_ascii_escapes<Level>();

#if defined(__SSE2__)
// What each of the 16 ASCII bytes of block gains at the level, one count per byte lane (block
// holds no byte from 0x80 up). At most 6 per lane.
template <int Level>
inline __m128i ascii_block_growth(__m128i block) {
  const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                     _mm_cmpeq_epi8(block, _mm_set1_epi8('\\')));
  const __m128i control = _mm_cmplt_epi8(block, _mm_set1_epi8(0x20));
  // \b \t \n \f \r have two-character escapes; the other controls take \u00XX.
  const __m128i short_control =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\b')),
                                _mm_cmpeq_epi8(block, _mm_set1_epi8('\t'))),
                   _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n')),
                                             _mm_cmpeq_epi8(block, _mm_set1_epi8('\f'))),
                                _mm_cmpeq_epi8(block, _mm_set1_epi8('\r'))));
  const __m128i long_control = _mm_andnot_si128(short_control, control);
  // Level one: +1 for each mark and short control, +5 for \u00XX. Level two: +3, +2 and +6.
  constexpr char kMark = Level == 1 ? 1 : 3;
  constexpr char kShort = Level == 1 ? 1 : 2;
  constexpr char kLong = Level == 1 ? 5 : 6;
  return _mm_or_si128(_mm_or_si128(_mm_and_si128(marks, _mm_set1_epi8(kMark)),
                                   _mm_and_si128(short_control, _mm_set1_epi8(kShort))),
                      _mm_and_si128(long_control, _mm_set1_epi8(kLong)));
}

// The sum of the byte lanes of counts.
inline std::size_t sum_lanes(__m128i counts) {
  const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
  return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
}
#endif

#if defined(__SSE2__)
// Room that escape_ascii_block may write into: 16 escapes of at most 7 bytes, then a whole
// 16-byte store past the last one.
inline constexpr std::size_t kDenseRoom = 16 * 7 + 16;

// Escapes one block of 16 ASCII bytes whose flagged bytes are the set bits of mask; returns the
// bytes it stands for. Writes (when out is not null) up to kDenseRoom bytes, of which only the
// returned count is meant: each clean run is copied as a whole 16-byte store from a padded
// copy of the block, so nothing is read past the block.
template <int Level, bool Write>
inline std::size_t escape_ascii_block(__m128i block, unsigned mask, char* out) {
  alignas(16) char padded[32] = {};
  _mm_store_si128(reinterpret_cast<__m128i*>(padded), block);
  std::size_t written = 0;
  unsigned from = 0;
  while (mask != 0) {
    const auto at = static_cast<unsigned>(std::countr_zero(mask));
    mask &= mask - 1;
    if constexpr (Write) std::memcpy(out + written, padded + from, 16);
    written += at - from;
    const AsciiEscape& escape = kAsciiEscapes<Level>[static_cast<unsigned char>(padded[at])];
    if constexpr (Write) std::memcpy(out + written, escape.bytes, sizeof escape.bytes);
    written += escape.size;
    from = at + 1;
  }
  if constexpr (Write) std::memcpy(out + written, padded + from, 16);
  return written + (16 - from);
}
#endif

// The one escaping loop, for writing (Write) and for counting. Clean blocks are stored whole; a
// flagged block stores its clean prefix, and the rest of the stored block is overwritten by what
// follows. Every step first makes sure kEscapeSlack bytes are free, which covers the longest
// single step (a 16-byte block, or a 7-byte escape after a block's clean prefix), so the hot
// loop stores unchecked. Counting passes an end that is never reached.
template <int Level, bool Write>
EscapeStep escape_loop(std::string_view text, std::size_t from, char* out, std::size_t room) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = from;
  std::size_t written = 0;
  const auto roomy = [&] { return !Write || room - written >= kEscapeSlack; };
  while (i < size && roomy()) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    bool flagged_block = false;
    while (i + 16 <= size && roomy()) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      // Signed compare: bytes from 0x80 up are negative, so one test flags control characters
      // and every byte of a multi-byte sequence.
      const __m128i flagged =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                       _mm_cmplt_epi8(block, space));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(flagged));
      if (mask != 0 && _mm_movemask_epi8(block) == 0 && (!Write || room - written >= kDenseRoom)) {
        // An ASCII block with escapes: all of them here, without leaving the vector loop.
        written += escape_ascii_block<Level, Write>(block, mask, Write ? out + written : nullptr);
        i += 16;
        continue;
      }
      if constexpr (Write) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + written), block);
      if (mask != 0) {
        const auto clean = static_cast<std::size_t>(std::countr_zero(mask));
        written += clean;
        i += clean;
        flagged_block = true;
        break;
      }
      written += 16;
      i += 16;
    }
    if (!flagged_block) {
#endif
      while (i + 8 <= size && roomy()) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, sizeof word);
        const std::uint64_t mask = needs_attention(word);
        if constexpr (Write) std::memcpy(out + written, &word, sizeof word);
        if (mask != 0) {
          const std::size_t clean = first_flagged(mask);
          written += clean;
          i += clean;
          break;
        }
        written += 8;
        i += 8;
      }
#if defined(__SSE2__)
    }
#endif
    if (i >= size || !roomy()) break;
    const unsigned char c = data[i];
    if (c >= 0x80) {
      std::size_t consumed = 0;
      const std::size_t n = utf8_sequence_length(text, i, &consumed);
      if (n != 0) {
        if constexpr (Write) std::memcpy(out + written, data + i, n);
        written += n;
        i += n;
      } else {
        if constexpr (Write) {
          // Three bytes of U+FFFD into the output; no terminator is wanted.
          // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
          std::memcpy(out + written, "\xEF\xBF\xBD", 3);
        }
        written += 3;
        i += consumed;
      }
      continue;
    }
    const AsciiEscape& escape = kAsciiEscapes<Level>[c];
    if constexpr (Write) std::memcpy(out + written, escape.bytes, sizeof escape.bytes);
    written += escape.size;
    ++i;
  }
  return {i - from, written};
}

// The counting pass: whole ASCII blocks are counted without leaving the vector loop; anything
// else (bytes from 0x80 up, the tail) goes through the escaping loop, which validates UTF-8.
template <int Level>
std::size_t count_escaped(std::string_view text) {
  std::size_t total = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  // Lanes gain at most 6 per block: 40 blocks fit in a byte before the lanes are summed.
  constexpr int kBlocksPerSum = 40;
  __m128i growth = _mm_setzero_si128();
  int blocks = 0;
  while (i + 16 <= text.size()) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    if (_mm_movemask_epi8(block) == 0) {
      growth = _mm_add_epi8(growth, ascii_block_growth<Level>(block));
      total += 16;
      i += 16;
      if (++blocks == kBlocksPerSum) {
        total += sum_lanes(growth);
        growth = _mm_setzero_si128();
        blocks = 0;
      }
      continue;
    }
    // Characters one at a time until past this block (a sequence may reach into the next).
    const std::size_t block_end = i + 16;
    while (i < block_end) {
      const unsigned char c = data[i];
      if (c < 0x80) {
        total += kAsciiEscapes<Level>[c].size;
        ++i;
        continue;
      }
      std::size_t consumed = 0;
      const std::size_t n = utf8_sequence_length(text, i, &consumed);
      total += n != 0 ? n : 3;
      i += n != 0 ? n : consumed;
    }
  }
  total += sum_lanes(growth);
#endif
  return total + escape_loop<Level, false>(text, i, nullptr, 0).written;
}

}  // namespace

std::size_t escaped_size(std::string_view text, Escape level) {
  switch (level) {
    case Escape::None:
      return text.size();
    case Escape::Once:
      return count_escaped<1>(text);
    case Escape::Twice:
      return count_escaped<2>(text);
  }
  return text.size();
}

EscapeStep escape_into(std::string_view text, std::size_t from, Escape level, char* out,
                       std::size_t room) {
  switch (level) {
    case Escape::None: {
      const std::size_t n = std::min(room, text.size() - from);
      std::memcpy(out, text.data() + from, n);
      return {n, n};
    }
    case Escape::Once:
      return escape_loop<1, true>(text, from, out, room);
    case Escape::Twice:
      return escape_loop<2, true>(text, from, out, room);
  }
  return {0, 0};
}

void append_quoted_json(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  // Sized for the text plus a few escapes; resizing is a memset, far cheaper than the scan, and
  // the room doubles in the rare case of dense escapes.
  const std::size_t expected = text.size() + text.size() / 8 + 2 + kEscapeSlack;
  out.reserve(start + expected);
  advise_huge_pages(out);
  out.resize(start + expected);
  std::size_t used = start;
  out[used++] = '"';
  std::size_t from = 0;
  for (;;) {
    const EscapeStep step =
        escape_loop<1, true>(text, from, out.data() + used, out.size() - used - 1);
    from += step.consumed;
    used += step.written;
    if (from == text.size()) break;
    out.resize(out.size() * 2);
  }
  out[used++] = '"';
  out.resize(used);
}

void PiecedText::add(std::string_view bytes, Escape level) {
  if (!bytes.empty()) pieces_.push_back({bytes, level});
}

std::size_t PiecedText::size() const {
  std::size_t total = 0;
  for (const Piece& piece : pieces_) total += escaped_size(piece.bytes, piece.level);
  return total;
}

std::size_t PiecedText::fill(char* out, std::size_t room) {
  std::size_t written = 0;
  while (piece_ < pieces_.size() && written < room) {
    const Piece& piece = pieces_[piece_];
    const EscapeStep step =
        escape_into(piece.bytes, offset_, piece.level, out + written, room - written);
    offset_ += step.consumed;
    written += step.written;
    if (offset_ < piece.bytes.size()) break;  // out is full
    ++piece_;
    offset_ = 0;
  }
  return written;
}

std::string PiecedText::str() const {
  PiecedText copy = *this;
  copy.piece_ = 0;
  copy.offset_ = 0;
  std::string out(copy.size() + kEscapeSlack, '\0');
  const std::size_t n = copy.fill(out.data(), out.size());
  out.resize(n);
  return out;
}

std::string quote_json(std::string_view text) {
  std::string out;
  append_quoted_json(out, text);
  return out;
}

}  // namespace corvane
