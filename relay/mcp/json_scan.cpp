#include "relay/mcp/json_scan.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/hex.h"
#include "common/json.h"
#include "common/utf8.h"
#include "relay/mcp/rpc_errors.h"

namespace corvane::relay {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  std::optional<MessageSpans> run() {
    // A leading byte order mark is skipped, as the strict reader does.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    skip_space();
    if (!at('{')) return std::nullopt;
    stack_.push_back('{');
    ++i_;
    skip_space();
    if (at('}')) {
      ++i_;
      return finish();
    }
    if (!member_key()) return std::nullopt;
    for (;;) {
      // A value starts here.
      skip_space();
      if (i_ >= s_.size()) return std::nullopt;
      char c = s_[i_];
      if (c == '{' || c == '[') {
        if (stack_.size() >= kMaxJsonDepth) return fail("nested too deep");
        stack_.push_back(c);
        ++i_;
        skip_space();
        if (at(c == '{' ? '}' : ']')) {
          ++i_;
          stack_.pop_back();
        } else if (c == '{') {
          if (!member_key()) return std::nullopt;
          continue;
        } else {
          continue;
        }
      } else if (!scalar()) {
        return std::nullopt;
      }
      // A value ended here: close what it ends, then find where the next one starts.
      for (;;) {
        if (stack_.size() == 1) value_ended();
        skip_space();
        if (i_ >= s_.size()) return std::nullopt;
        char top = stack_.back();
        char d = s_[i_++];
        if (d == ',') {
          if (top == '{' && !member_key()) return std::nullopt;
          break;
        }
        if (d != (top == '{' ? '}' : ']')) return std::nullopt;
        stack_.pop_back();
        if (stack_.empty()) return finish();
      }
    }
  }

  // The start of a message still arriving: its outer members up to the key "result", each
  // value a complete scalar. The spans found so far; nullopt when the text is no such start.
  std::optional<MessageSpans> head() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    skip_space();
    if (!at('{')) return std::nullopt;
    stack_.push_back('{');
    ++i_;
    for (;;) {
      if (!member_key()) return std::nullopt;
      if (current_ == &spans_.result) {
        spans_.result = Span{value_begin_, value_begin_};  // its start only
        return spans_;
      }
      skip_space();
      if (i_ >= s_.size() || !scalar()) return std::nullopt;
      value_ended();
      skip_space();
      if (!at(',')) return std::nullopt;
      ++i_;
    }
  }

  // Why run() found no message: the first fault it met, by name where it has one.
  std::string_view why() const {
    if (why_ != nullptr) return why_;
    if (i_ < s_.size()) {
      auto u = static_cast<unsigned char>(s_[i_]);
      if (u < 0x20 && !is_space(s_[i_])) return "a raw control character";
      if (u >= 0x80) return "invalid UTF-8";
    }
    return "not a JSON object";
  }

 private:
  std::optional<MessageSpans> fail(const char* why) {
    if (why_ == nullptr) why_ = why;
    return std::nullopt;
  }
  bool fail_flag(const char* why) {
    if (why_ == nullptr) why_ = why;
    return false;
  }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }

  std::optional<MessageSpans> finish() {
    skip_space();
    if (i_ != s_.size()) return std::nullopt;
    return spans_;
  }

  // A member's key and its colon; the value follows.
  bool member_key() {
    skip_space();
    if (!at('"')) return false;
    bool top = stack_.size() == 1;
    std::string key;
    if (!string(top ? &key : nullptr)) return false;
    skip_space();
    if (!at(':')) return false;
    ++i_;
    if (top) {
      if (!keys_.insert(key).second) return fail_flag("a repeated key");
      skip_space();
      current_ = nullptr;
      if (key == "id") current_ = &spans_.id;
      if (key == "method") current_ = &spans_.method;
      if (key == "result") current_ = &spans_.result;
      if (key == "error") current_ = &spans_.error;
      value_begin_ = i_;
    }
    return true;
  }

  void value_ended() {
    if (current_ != nullptr) *current_ = Span{value_begin_, i_};
    current_ = nullptr;
  }

  bool scalar() {
    char c = s_[i_];
    if (c == '"') return string(nullptr);
    if (c == '-' || is_digit(c)) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    return false;
  }

  bool number() {
    std::size_t start = i_;
    bool integer = true;
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (i_ < s_.size() && is_digit(s_[i_])) {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      return false;
    }
    if (at('.')) {
      integer = false;
      ++i_;
      if (!(i_ < s_.size() && is_digit(s_[i_]))) return false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (at('e') || at('E')) {
      integer = false;
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!(i_ < s_.size() && is_digit(s_[i_]))) return false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    // Like the strict reader: a number that is no 64-bit integer must fit a double.
    std::size_t length = i_ - start;
    if (integer && length <= 19) return true;
    return fits_double(s_.substr(start, length));
  }

  static bool fits_double(std::string_view number) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    std::string copy(number);
    double v = strtod_l(copy.c_str(), nullptr, c_locale);
    return std::isfinite(v);
  }

  // Four hex digits after "\u"; -1 when malformed.
  long hex4() {
    if (s_.size() - i_ < 4) return -1;
    long v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = hex_value(s_[i_ + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    i_ += 4;
    return v;
  }

  static void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // A string literal at i_; its decoded text goes to decoded when given.
  bool string(std::string* decoded) {
    ++i_;  // the opening quote
    for (;;) {
      std::size_t run = i_;
      while (i_ < s_.size()) {
        auto u = static_cast<unsigned char>(s_[i_]);
        if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) break;
        ++i_;
      }
      if (decoded != nullptr) decoded->append(s_.substr(run, i_ - run));
      if (i_ >= s_.size()) return false;
      auto u = static_cast<unsigned char>(s_[i_]);
      if (u == '"') {
        ++i_;
        return true;
      }
      if (u < 0x20) return fail_flag("a raw control character");
      if (u >= 0x80) {
        std::size_t invalid = 0;
        std::size_t n = utf8_sequence_length(s_, i_, &invalid);
        if (n == 0) return fail_flag("invalid UTF-8");
        if (decoded != nullptr) decoded->append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      // A backslash.
      if (++i_ >= s_.size()) return false;
      char e = s_[i_++];
      unsigned long cp = 0;
      switch (e) {
        case '"':
          cp = '"';
          break;
        case '\\':
          cp = '\\';
          break;
        case '/':
          cp = '/';
          break;
        case 'b':
          cp = '\b';
          break;
        case 'f':
          cp = '\f';
          break;
        case 'n':
          cp = '\n';
          break;
        case 'r':
          cp = '\r';
          break;
        case 't':
          cp = '\t';
          break;
        case 'u': {
          long first = hex4();
          if (first < 0) return false;
          cp = static_cast<unsigned long>(first);
          if (first >= 0xdc00 && first <= 0xdfff) return false;
          if (first >= 0xd800 && first <= 0xdbff) {
            if (s_.substr(i_, 2) != "\\u") return false;
            i_ += 2;
            long second = hex4();
            if (second < 0xdc00 || second > 0xdfff) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + static_cast<unsigned long>(second - 0xdc00);
          }
          break;
        }
        default:
          return false;
      }
      if (decoded != nullptr) append_utf8(*decoded, cp);
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<char> stack_;               // open containers: '{' or '['
  std::unordered_set<std::string> keys_;  // the outer object's keys
  MessageSpans spans_;
  std::optional<Span>* current_ = nullptr;  // the span the current outer member fills
  std::size_t value_begin_ = 0;
  const char* why_ = nullptr;
};

}  // namespace

std::optional<MessageSpans> scan_message(std::string_view text) { return Scanner(text).run(); }

namespace {

// The answer whose outer members spans are, when its id is a relay id.
std::optional<DeviceAnswer> device_answer(std::string_view frame,
                                          const std::optional<MessageSpans>& spans) {
  if (!spans || !spans->id || (!spans->result && !spans->error)) return std::nullopt;
  std::string_view digits = spans->id->of(frame);
  if (digits.empty() || !is_digit(digits.front())) return std::nullopt;
  DeviceAnswer answer;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), answer.relay_id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  answer.id = *spans->id;
  answer.result = spans->result;
  return answer;
}

}  // namespace

std::optional<DeviceAnswer> scan_device_answer(std::string_view frame) {
  return device_answer(frame, scan_message(frame));
}

std::optional<DeviceAnswer> scan_answer_head(std::string_view head) {
  auto answer = device_answer(head, Scanner(head).head());
  // Only the result's start is known.
  if (answer) answer->result.reset();
  return answer;
}

std::optional<std::uint64_t> leading_answer_id(std::string_view frame) {
  std::size_t at = frame.find("\"id\"");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 4;
  while (i < frame.size() && is_space(frame[i])) ++i;
  if (i >= frame.size() || frame[i] != ':') return std::nullopt;
  ++i;
  while (i < frame.size() && is_space(frame[i])) ++i;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(frame.data() + i, frame.data() + frame.size(), id);
  if (ec != std::errc() || end == frame.data() + i) return std::nullopt;
  return id;
}

std::optional<std::string_view> device_frame_fault(std::string_view frame) {
  Scanner scanner(frame);
  auto spans = scanner.run();
  if (!spans) return scanner.why();
  if (!spans->result && !spans->error) return std::nullopt;  // a notification or a request
  // A string id answers one of the relay's own requests (see RelayRequests), never a client's;
  // without an id, or with null, it answers something the device could not read (a
  // notification it took for a request, say), never a request of the relay's.
  if (!spans->id) return std::nullopt;
  std::string_view id = spans->id->of(frame);
  if (id.starts_with('"') || id == "null") return std::nullopt;
  if (!scan_device_answer(frame)) return kWrongAnswerId;
  return std::nullopt;
}

}  // namespace corvane::relay
