#include "relay/mcp/endpoint_guard.h"

#include <algorithm>
#include <cctype>

#include "relay/http/routes.h"
#include "relay/mcp/mcp_messages.h"
#include "relay/mcp/rpc_errors.h"

namespace corvane::relay {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The media type of a Content-Type or of one Accept range, lower-case, without parameters.
std::string media_type(std::string_view value) {
  return lower(trim(value.substr(0, value.find(';'))));
}

// The weight of an Accept range: q=0 refuses what it names.
bool weight_is_zero(std::string_view range) {
  for (auto semi = range.find(';'); semi != std::string_view::npos; semi = range.find(';')) {
    range.remove_prefix(semi + 1);
    std::string_view param = trim(range.substr(0, range.find(';')));
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    std::string_view q = trim(param.substr(2));
    return !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
  }
  return false;
}

HttpResponse refusal(unsigned status, const RpcErrorKind& error) {
  return json_response(status, error_reply_text("null", error));
}

std::string own_origin(const RouteContext& ctx, std::string_view username) {
  return "https://" + std::string(username) + "." + ctx.display_host;
}

bool is_listed(const RouteContext& ctx, std::string_view origin) {
  return std::find(ctx.allowed_origins.begin(), ctx.allowed_origins.end(), origin) !=
         ctx.allowed_origins.end();
}

}  // namespace

std::optional<std::string> normalize_origin(std::string_view text) {
  std::string origin = lower(trim(text));
  while (origin.ends_with('/')) origin.pop_back();
  std::string_view rest;
  if (origin.starts_with("https://")) {
    rest = std::string_view(origin).substr(8);
  } else if (origin.starts_with("http://")) {
    rest = std::string_view(origin).substr(7);
  } else {
    return std::nullopt;
  }
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
  return origin;
}

bool accepts_json(std::string_view accept) {
  while (!accept.empty()) {
    auto comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    std::string type = media_type(range);
    if ((type == "application/json" || type == "application/*" || type == "*/*") &&
        !weight_is_zero(range)) {
      return true;
    }
  }
  return false;
}

bool accepts_event_stream(std::string_view accept) {
  while (!accept.empty()) {
    auto comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    if (media_type(range) == "text/event-stream" && !weight_is_zero(range)) return true;
  }
  return false;
}

bool is_json_content_type(std::string_view content_type) {
  return media_type(content_type) == "application/json";
}

std::optional<HttpResponse> refuse_endpoint_request(const RouteContext& ctx,
                                                    const HttpRequest& req) {
  if (req.origin) {
    auto origin = normalize_origin(*req.origin);
    if (!origin || (*origin != own_origin(ctx, req.username) && !is_listed(ctx, *origin)))
      return refusal(403, kOriginRefused);
  }
  if (req.method != "POST") return std::nullopt;
  if (!is_json_content_type(req.content_type)) return refusal(415, kUnsupportedMediaType);
  // No Accept header accepts every type.
  if (req.accept && !accepts_json(*req.accept)) return refusal(406, kNotAcceptable);
  return std::nullopt;
}

HttpResponse answer_preflight(const RouteContext& ctx, const HttpRequest& req) {
  auto origin = req.origin ? normalize_origin(*req.origin) : std::nullopt;
  if (!origin || !is_listed(ctx, *origin)) {
    HttpResponse res = text_response(403, "Origin not allowed");
    res.set("Vary", "Origin");
    return res;
  }
  HttpResponse res;
  res.status = 204;
  res.set("Access-Control-Allow-Origin", *origin);
  res.set("Access-Control-Allow-Methods", "POST, DELETE");
  res.set("Access-Control-Allow-Headers",
          "Content-Type, Accept, Authorization, Mcp-Session-Id, MCP-Protocol-Version, "
          "Mcp-Method, Mcp-Name, Last-Event-ID");
  res.set("Access-Control-Max-Age", "600");
  res.set("Vary", "Origin");
  return res;
}

void allow_listed_origin(const RouteContext& ctx, std::string_view origin_header,
                         HttpResponse& res) {
  auto origin = normalize_origin(origin_header);
  if (!origin || !is_listed(ctx, *origin)) return;
  res.set("Access-Control-Allow-Origin", *origin);
  res.set("Access-Control-Expose-Headers", "Mcp-Session-Id");
  res.set("Vary", "Origin");
}

}  // namespace corvane::relay
