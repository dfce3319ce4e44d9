#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "tools/tool_outcome.h"

namespace corvane::connection {

// One answer as the connection loop sends it: a ready text, or a tool's answer whose text is
// escaped on its way out. Either way it is one text message, byte for byte the text that str()
// returns. Movable; the pieces of a tool's answer stay where they were built.
class Reply {
 public:
  Reply(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)

  // The "tools/call" answer: head, the outcome's text as a JSON string, then tail.
  static Reply tool_text(std::string head, tools::ToolOutcome outcome, std::string_view tail);

  // Answers at least this long are worth producing while they are being sent.
  static constexpr std::size_t kStreamFrom = std::size_t{256} * 1024;

  // The exact size of the text (a counting pass for a tool's answer, done once).
  std::size_t size();

  // The text produced slice by slice (see PiecedText::fill): once, from the start.
  PiecedText& pieces();

  // The whole text.
  std::string str() &&;

 private:
  struct Tool {
    std::string head;
    tools::ToolOutcome outcome;
    std::string tail;
    PiecedText pieced;
    std::size_t size = 0;
    bool sized = false;
  };
  std::string text_;
  std::unique_ptr<Tool> tool_;
};

}  // namespace corvane::connection
