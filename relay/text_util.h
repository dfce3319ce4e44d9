#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane::relay {

// n bytes from OpenSSL's CSPRNG; an error when the generator is not seeded.
Result<std::string> random_bytes(std::size_t n);

// A DNS label of 16 lower-case base32 characters (80 random bits): the endpoint address is the
// user's capability, so it must not be guessable.
Result<std::string> random_username();

// 32 random bytes written as base64url without padding (43 characters).
Result<std::string> random_token();

// 16 random bytes in lower-case hex: MCP session identifiers.
Result<std::string> random_session_id();

std::string base64url_encode(std::string_view bytes);
std::string hex_encode(std::string_view bytes);
std::string sha256_hex(std::string_view text);

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string html_escape(std::string_view text);

// %XX and "+" decoding of one query component; nullopt on a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

// The decoded value of the first key=value pair named key in the query of a request target.
std::optional<std::string> query_param(std::string_view target, std::string_view key);

// The path of a request target (everything before "?").
std::string_view target_path(std::string_view target);

// The host of a Host header: lower-case, without port and without a trailing dot. IPv6 literals
// keep their brackets. Empty when the header is empty or malformed.
std::string normalize_host(std::string_view host_header);

// True for text made of base64url characters only (the alphabet of our tokens), 1..256 long.
bool is_token_text(std::string_view text);

// True for a single DNS label: 1..63 of a-z, 0-9 and "-", not starting or ending with "-".
bool is_dns_label(std::string_view text);

// A cookie value from a Cookie header.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

}  // namespace corvane::relay
