#pragma once

#include <string>

namespace corvane::tools {

// The result of one tool call: the success text, or the error text without any prefix.
struct ToolOutcome {
  bool ok = false;
  std::string text;

  static ToolOutcome success(std::string text) { return {true, std::move(text)}; }
  static ToolOutcome failure(std::string text) { return {false, std::move(text)}; }
  bool operator==(const ToolOutcome&) const = default;
};

}  // namespace corvane::tools
