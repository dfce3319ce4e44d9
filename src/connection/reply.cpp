#include "connection/reply.h"

namespace corvane::connection {
namespace {

// A piece of the tool's text, now inside a string literal of the answer.
Escape one_deeper(Escape level) { return level == Escape::None ? Escape::Once : Escape::Twice; }

}  // namespace

Reply Reply::tool_text(std::string head, tools::ToolOutcome outcome, std::string_view tail) {
  Reply reply{std::string()};
  reply.tool_ = std::make_unique<Tool>();
  Tool& tool = *reply.tool_;
  tool.head = std::move(head);
  tool.outcome = std::move(outcome);
  tool.tail = std::string(tail);
  // Views into the heap-held Tool, which never moves.
  tool.pieced.add(tool.head, Escape::None);
  tool.pieced.add("\"", Escape::None);
  if (!tool.outcome.ok) tool.pieced.add("Error: ", Escape::Once);
  if (tool.outcome.parts.empty()) {
    tool.pieced.add(tool.outcome.text, Escape::Once);
  } else {
    for (const tools::TextPart& part : tool.outcome.parts) {
      tool.pieced.add(part.bytes, tool.outcome.escaped ? part.level : one_deeper(part.level));
    }
  }
  tool.pieced.add("\"", Escape::None);
  tool.pieced.add(tool.tail, Escape::None);
  return reply;
}

std::size_t Reply::size() {
  if (!tool_) return text_.size();
  if (!tool_->sized) {
    tool_->size = tool_->pieced.size();
    tool_->sized = true;
  }
  return tool_->size;
}

PiecedText& Reply::pieces() {
  if (!tool_) {
    // A ready text moves to the heap first, so that the view stays valid when the Reply moves.
    tool_ = std::make_unique<Tool>();
    tool_->head = std::move(text_);
    tool_->pieced.add(tool_->head, Escape::None);
  }
  return tool_->pieced;
}

std::string Reply::str() && {
  if (!tool_) return std::move(text_);
  return tool_->pieced.str();
}

}  // namespace corvane::connection
