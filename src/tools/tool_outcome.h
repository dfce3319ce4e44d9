#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace corvane::tools {

// One piece of a tool's text, kept as the raw bytes that the text shows at `level`.
struct TextPart {
  std::string bytes;
  Escape level = Escape::None;
  bool operator==(const TextPart&) const = default;
};

// The result of one tool call: the success text, or the error text without any prefix.
struct ToolOutcome {
  ToolOutcome() = default;
  ToolOutcome(bool success, std::string text_value, std::vector<TextPart> text_parts = {})
      : ok(success), text(std::move(text_value)), parts(std::move(text_parts)) {}

  bool ok = false;
  // The text, unless `parts` holds it.
  std::string text;
  // A large success text kept as its pieces (shell_exec's answer, whose captured streams the
  // answer then escapes once, on their way out): the text is their concatenation, each piece
  // written at its level. When not empty, `text` is empty.
  std::vector<TextPart> parts;
  // The parts hold the success text one level deeper than the text shows it: as it reads
  // between the quotation marks of a JSON string (a large file that read_file escaped while
  // reading it; a part at Escape::Once is escaped on its way out). The answer writes each part
  // at its own level.
  bool escaped = false;

  static ToolOutcome success(std::string text) { return {true, std::move(text), {}}; }
  static ToolOutcome failure(std::string text) { return {false, std::move(text), {}}; }
  static ToolOutcome success_parts(std::vector<TextPart> parts) {
    return {true, std::string(), std::move(parts)};
  }
  // A success text whose parts are held one level deeper than the text shows them (escaped).
  static ToolOutcome success_escaped(std::vector<TextPart> parts) {
    ToolOutcome outcome(true, std::string(), std::move(parts));
    outcome.escaped = true;
    return outcome;
  }

  // The text, whichever way it is held.
  std::string full_text() const {
    if (parts.empty()) return text;
    PiecedText pieced;
    for (const TextPart& part : parts) pieced.add(part.bytes, part.level);
    if (!escaped) return pieced.str();
    std::string literal(1, '"');
    literal += pieced.str();
    literal += '"';
    const Json parsed = Json::parse(literal, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : std::string();
  }

  // Outcomes are equal when they read the same, however their texts are held.
  bool operator==(const ToolOutcome& other) const {
    return ok == other.ok && full_text() == other.full_text();
  }
};

}  // namespace corvane::tools
