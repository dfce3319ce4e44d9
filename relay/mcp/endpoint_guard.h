#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/http/http_message.h"

namespace corvane::relay {

struct RouteContext;

// What a request to an MCP endpoint must be before the endpoint reads it. A web page may send
// a browser's simple requests (text/plain POSTs, no preflight) to any address it knows; only
// JSON bodies are taken, so every page of another origin must ask first (a CORS preflight),
// and is answered only when the operator lists its origin.

// An origin as the Origin header writes it: lower-case scheme and host, no trailing "/".
// nullopt for text that is not an http(s) origin (the operator's list is checked at start).
std::optional<std::string> normalize_origin(std::string_view text);

// The refusal of a request to the endpoint of req.username (its method, Origin, Content-Type
// and Accept); nullopt when the endpoint may serve it.
std::optional<HttpResponse> refuse_endpoint_request(const RouteContext& ctx,
                                                    const HttpRequest& req);

// The answer to an OPTIONS request (a CORS preflight) at the endpoint.
HttpResponse answer_preflight(const RouteContext& ctx, const HttpRequest& req);

// A listed origin may read the endpoint's answers: the CORS headers for origin (a request's
// Origin header), added to res when it is listed.
void allow_listed_origin(const RouteContext& ctx, std::string_view origin, HttpResponse& res);

// True when an Accept header lets the answer be application/json.
bool accepts_json(std::string_view accept);
// True when an Accept header names text/event-stream itself (a wildcard does not ask for a
// stream).
bool accepts_event_stream(std::string_view accept);
// True when a Content-Type header names application/json.
bool is_json_content_type(std::string_view content_type);

}  // namespace corvane::relay
