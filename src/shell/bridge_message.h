#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace corvane::shell {

// The origin of the page; nothing else is ever loaded into the view.
inline constexpr std::string_view kPageOrigin = "app://corvane/";
inline constexpr std::string_view kPageUri = "app://corvane/index.html";
inline constexpr std::string_view kPageCsp = "default-src 'self'";

// A command posted by the page's shim: {cmd: name, args: {...}}.
struct PageCall {
  std::string command;
  Json args;
};

// Decodes the JSON text of a posted message; errors are the texts the page receives.
Result<PageCall> decode_page_call(std::string_view message_json);

// The reply the shim expects: {"ok":true,"result":"<json text>"} or {"ok":false,"error":"..."}.
std::string page_reply_json(const Result<std::string>& outcome);

// Whether a navigation to uri stays inside the page's origin.
bool is_page_uri(std::string_view uri);

// A file of the page: its GResource path and MIME type.
struct PageFile {
  std::string resource_path;
  std::string mime_type;
};

// Maps app://corvane/<name> to the embedded file; "" and "/" give index.html. Query and
// fragment are dropped; paths with "..", "//" or a backslash are refused.
Result<PageFile> page_file_for_uri(std::string_view uri);

}  // namespace corvane::shell
