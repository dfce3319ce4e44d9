// An AI client's POST body through the relay's classification, and the relay's scanner of JSON
// messages against the strict reader: whatever is accepted keeps its id exactly, and the
// scanner accepts an object exactly when the strict reader does (repeated keys inside nested
// objects aside, which the scanner leaves to the reader of the whole text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "relay/mcp/json_scan.h"
#include "relay/mcp/mcp_messages.h"

using namespace corvane;
using namespace corvane::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto strict = parse_json_strict(text);
  auto spans = scan_message(text);
  // The strict reader stops at a NUL byte as at the end of the text (its library's lexer does);
  // the scanner refuses what follows, so only NUL-free texts must agree.
  const bool has_nul = text.find('\0') != std::string_view::npos;
  if (strict && strict->is_object() && !spans && !has_nul) std::abort();
  if (spans && !Json::accept(text)) std::abort();
  if (spans) {
    for (const auto* span : {&spans->id, &spans->method, &spans->result, &spans->error}) {
      if (!*span) continue;
      if ((*span)->begin > (*span)->end || (*span)->end > text.size()) std::abort();
      if (!Json::accept((*span)->of(text))) std::abort();
    }
  }

  auto classified = classify_client_body(text);
  if (auto* message = std::get_if<ClientMessage>(&classified)) {
    auto id = parse_json_strict(message->id_text);
    if (!id) std::abort();
    if (message->kind == ClientMessageKind::request &&
        dump_compact(*id) != dump_compact(message->value["id"])) {
      std::abort();
    }
    // Answers built around the id as written are JSON.
    if (!parse_json_strict(error_reply_text(message->id_text, kDeviceOffline))) std::abort();
  } else if (!has_nul && strict && strict->is_object() && strict->contains("method") &&
             (*strict)["method"].is_string() && strict->contains("id") &&
             ((*strict)["id"].is_string() || (*strict)["id"].is_number()) &&
             strict->contains("jsonrpc") && (*strict)["jsonrpc"] == "2.0") {
    std::abort();  // a well-formed request was refused
  }
  return 0;
}
