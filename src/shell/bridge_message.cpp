#include "shell/bridge_message.h"

namespace corvane::shell {

namespace {

constexpr std::string_view kResourcePrefix = "/dev/corvane/ui/";

std::string_view mime_type_for(std::string_view name) {
  struct Entry {
    std::string_view suffix;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".png", "image/png"},      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
  };
  for (const auto& entry : kTypes) {
    if (name.size() >= entry.suffix.size() &&
        name.substr(name.size() - entry.suffix.size()) == entry.suffix) {
      return entry.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace

Result<PageCall> decode_page_call(std::string_view message_json) {
  auto parsed = parse_json_strict(message_json);
  if (!parsed || !parsed->is_object()) return make_error("invalid page message");
  const Json& message = *parsed;
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return make_error("missing command name");
  PageCall call{cmd->get<std::string>(), Json::object()};
  const auto args = message.find("args");
  if (args != message.end() && !args->is_null()) {
    if (!args->is_object()) return make_error("invalid arguments for " + call.command);
    call.args = *args;
  }
  return call;
}

std::string page_reply_json(const Result<std::string>& outcome) {
  Json reply = Json::object();
  reply["ok"] = outcome.ok();
  if (outcome.ok()) {
    reply["result"] = outcome.value();
  } else {
    reply["error"] = outcome.error();
  }
  return dump_compact(reply);
}

bool is_page_uri(std::string_view uri) { return uri.substr(0, kPageOrigin.size()) == kPageOrigin; }

Result<PageFile> page_file_for_uri(std::string_view uri) {
  if (!is_page_uri(uri)) return make_error("not a page address");
  std::string_view path = uri.substr(kPageOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "index.html";
  if (path.front() == '/' || path.find("..") != std::string_view::npos ||
      path.find("//") != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return make_error("not a page file");
  }
  return PageFile{std::string(kResourcePrefix) + std::string(path),
                  std::string(mime_type_for(path))};
}

}  // namespace corvane::shell
