#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvane {

// Free-form JSON values. Objects are std::map, so members are written in ascending key order.
using Json = nlohmann::json;

// Deepest nesting of arrays and objects that parse_json_strict accepts. Whatever walks a parsed
// tree (copying, dumping, comparing) recurses on it, so outside text never gets deeper than this.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The one reader for text that comes from outside (configuration file, relay frames, relay
// answers): exactly one JSON value followed by nothing but white space, valid UTF-8, no object
// that repeats a key, and no nesting deeper than kMaxJsonDepth. Never throws.
Result<Json> parse_json_strict(std::string_view text);

// Compact JSON text: no white space, non-ASCII written as is. Never throws; invalid UTF-8 in a
// string is written as U+FFFD.
std::string dump_compact(const Json& value);

// Two-space indented JSON text without a trailing newline.
std::string dump_pretty(const Json& value);

// A JSON string literal (with its quotes) for text, escaped as dump_compact does.
std::string quote_json(std::string_view text);

// Appends quote_json(text) to out without an intermediate string; the writer for large tool
// texts (clean runs are copied whole).
void append_quoted_json(std::string& out, std::string_view text);

// How a piece of text is written into JSON text: as it is; escaped once (what quote_json writes
// between its quotes); or escaped twice (the same for text that is itself escaped JSON: the
// piece sits in a string inside JSON text that is carried in a string).
enum class Escape : unsigned char { None, Once, Twice };

// Bytes that escape_into writes for the whole of text.
std::size_t escaped_size(std::string_view text, Escape level);

struct EscapeStep {
  std::size_t consumed;  // bytes of text taken, always whole characters
  std::size_t written;   // bytes stored at out
};

// Room that escape_into needs to make progress: with less free, an escaping level stops.
inline constexpr std::size_t kEscapeSlack = 32;

// Writes text from byte `from` (a position an earlier step ended at, or 0) into out[0, room) at
// the given level, until the text ends or fewer than kEscapeSlack bytes stay free (Escape::None
// fills out to the last byte). Resuming where a step stopped gives exactly the bytes of one
// whole pass.
EscapeStep escape_into(std::string_view text, std::size_t from, Escape level, char* out,
                       std::size_t room);

// Text made of pieces, each written at its own level, and produced in slices of any size: the
// writer of large answers, which go out while later slices are still being escaped. Holds
// views: whoever adds a piece keeps its bytes alive and unchanged while this object is used.
// Not thread-safe; one thread at a time may use it.
class PiecedText {
 public:
  void add(std::string_view bytes, Escape level);

  // Bytes of the whole text (a counting pass over the escaped pieces).
  std::size_t size() const;

  // Writes the next bytes into out[0, room) and returns how many. Fills out until fewer than
  // kEscapeSlack bytes stay free or the text ends; 0 means the end when room >= kEscapeSlack.
  std::size_t fill(char* out, std::size_t room);

  // The whole text in one string, from the start (the position of fill is not moved).
  std::string str() const;

 private:
  struct Piece {
    std::string_view bytes;
    Escape level;
  };
  std::vector<Piece> pieces_;
  std::size_t piece_ = 0;   // fill's position: the piece
  std::size_t offset_ = 0;  // and the byte within it
};

}  // namespace corvane
