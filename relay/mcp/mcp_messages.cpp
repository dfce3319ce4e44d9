#include "relay/mcp/mcp_messages.h"

#include <array>

#include "relay/mcp/json_scan.h"

namespace corvane::relay {

std::variant<ClientMessage, BodyRefusal> classify_client_body(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return BodyRefusal{kParseError};
  Json& v = *parsed;
  if (v.is_array()) return BodyRefusal{kBatchRefused};
  if (!v.is_object()) return BodyRefusal{kInvalidRequest};
  if (auto version = v.find("jsonrpc"); version == v.end() || *version != "2.0")
    return BodyRefusal{kInvalidRequest};
  auto method = v.find("method");
  bool has_id = v.contains("id");
  if (method != v.end()) {
    if (!method->is_string()) return BodyRefusal{kInvalidRequest};
    if (has_id) {
      const Json& id = v["id"];
      // JSON-RPC ids are strings or numbers; a null id cannot be mapped back unambiguously.
      if (!id.is_string() && !id.is_number()) return BodyRefusal{kInvalidRequest};
      // The id's own text, because the tree holds numbers beyond 64 bits only approximately.
      auto spans = scan_message(body);
      if (!spans || !spans->id) return BodyRefusal{kParseError};
      return ClientMessage{ClientMessageKind::request, std::move(v),
                           std::string(spans->id->of(body))};
    }
    return ClientMessage{ClientMessageKind::notification, std::move(v), "null"};
  }
  if (has_id && (v.contains("result") || v.contains("error"))) {
    return ClientMessage{ClientMessageKind::response, std::move(v), "null"};
  }
  return BodyRefusal{kInvalidRequest};
}

std::string error_reply_text(std::string_view id_text, const RpcErrorKind& error) {
  return error_reply_text(id_text, error, Json());
}

std::string error_reply_text(std::string_view id_text, const RpcErrorKind& error, Json data) {
  Json body{{"code", error.code}, {"message", std::string(error.message)}};
  if (!data.is_null()) body["data"] = std::move(data);
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id_text;
  out += R"(,"error":)";
  out += dump_compact(body);
  out += "}";
  return out;
}

std::string result_reply_text(std::string_view id_text, std::string_view result_text) {
  std::string out;
  out.reserve(id_text.size() + result_text.size() + 32);
  out += R"({"jsonrpc":"2.0","id":)";
  out += id_text;
  out += R"(,"result":)";
  out += result_text;
  out += "}";
  return out;
}

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_standard_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    if (base64_value(text[i]) < 0) return false;
  }
  return true;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size_from_base64(std::string_view b64) {
  // Signature (8), IHDR length (4), "IHDR" (4), width (4), height (4): the first 24 bytes are
  // the first 32 base64 characters.
  if (b64.size() < 32 || !is_standard_base64(b64)) return std::nullopt;
  std::array<unsigned char, 24> head{};
  for (std::size_t group = 0; group < 8; ++group) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k)
      v = (v << 6) | std::uint32_t(base64_value(b64[group * 4 + k]));
    head[group * 3] = static_cast<unsigned char>(v >> 16);
    head[group * 3 + 1] = static_cast<unsigned char>(v >> 8);
    head[group * 3 + 2] = static_cast<unsigned char>(v);
  }
  static constexpr std::array<unsigned char, 16> kStart = {
      0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::size_t i = 0; i < kStart.size(); ++i) {
    if (head[i] != kStart[i]) return std::nullopt;
  }
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(head[at]) << 24) | (std::uint32_t(head[at + 1]) << 16) |
           (std::uint32_t(head[at + 2]) << 8) | std::uint32_t(head[at + 3]);
  };
  std::uint32_t width = be32(16);
  std::uint32_t height = be32(20);
  if (width == 0 || height == 0) return std::nullopt;
  return std::pair{width, height};
}

bool is_screenshot_call(const Json& request) {
  if (!request.is_object()) return false;
  auto method = request.find("method");
  if (method == request.end() || *method != "tools/call") return false;
  auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return false;
  auto name = params->find("name");
  return name != params->end() && *name == "screenshot";
}

std::optional<Json> rewrite_screenshot_response(const Json& response) {
  static constexpr std::string_view kPrefix = "data:image/png;base64,";
  if (!response.is_object()) return std::nullopt;
  auto result = response.find("result");
  if (result == response.end() || !result->is_object()) return std::nullopt;
  auto is_error = result->find("isError");
  if (is_error != result->end() && *is_error != false) return std::nullopt;
  auto content = result->find("content");
  if (content == result->end() || !content->is_array() || content->size() != 1) return std::nullopt;
  const Json& item = (*content)[0];
  if (!item.is_object() || item.value("type", Json()) != "text") return std::nullopt;
  auto text = item.find("text");
  if (text == item.end() || !text->is_string()) return std::nullopt;
  const std::string& url = text->get_ref<const std::string&>();
  if (url.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  std::string_view data = std::string_view(url).substr(kPrefix.size());
  auto size = png_size_from_base64(data);
  if (!size) return std::nullopt;

  Json out = response;
  Json& out_result = out["result"];
  out_result["content"] = Json::array({
      Json{{"type", "image"}, {"mimeType", "image/png"}, {"data", std::string(data)}},
      Json{{"type", "text"},
           {"text", "Screenshot " + std::to_string(size->first) + "\u00d7" +
                        std::to_string(size->second) + " PNG"}},
  });
  out_result["isError"] = false;
  return out;
}

}  // namespace corvane::relay
